#pragma once
// Child processes, always started with an argument vector (never through a
// shell), with the default signal mask and dispositions restored.

#include <optional>
#include <string>
#include <vector>

namespace ruvela::utils {

struct ProcessResult {
  int exit_code;       // -1 when the process could not be started or was killed
  std::string output;  // its standard output
};

// Runs argv[0] (looked up on PATH) with the arguments and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv);

}  // namespace ruvela::utils
