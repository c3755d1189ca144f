#include <unistd.h>

#include "core/environment.h"
#include "headless/cli/cli.h"
#include "utils/memory.h"

int main(int argc, char** argv) {
  ruvela::utils::tune_allocator();
  ruvela::core::record_stderr_is_terminal(isatty(STDERR_FILENO) == 1);
  return ruvela::headless::cli::main(argc, argv);
}
