#pragma once
// Child processes, always started with an argument vector (never through a
// shell), with the default signal mask and dispositions restored. Blocking:
// call it from a worker thread, never on the core loop.

#include <optional>
#include <string>
#include <vector>

namespace ruvela::utils {

struct ProcessResult {
  int exit_code;             // -1 when the process could not be started or was killed
  std::string output;        // its standard output
  std::string error_output;  // its standard error
  int start_error = 0;       // the error number when it could not be started (ENOENT: no such program)
};

struct ProcessOptions {
  // Replaces the environment when given ("NAME=value" entries).
  std::optional<std::vector<std::string>> environment;
  // Start it and return at once, without waiting or reading its output
  // (exit_code 0 when it started). Its streams go to /dev/null.
  bool detach = false;
};

// Runs argv[0] (looked up on PATH) with the arguments.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace ruvela::utils
