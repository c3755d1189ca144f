#pragma once

#include <optional>
#include <string>

namespace ruvela::headless {

// Detaches the process from its terminal: fork (the parent exits 0), new
// session, fork again, then standard input from /dev/null and standard output
// and error appended, unbuffered, to out.txt in ~/.config/Ruvela[-<profile>].
// A failed fork ends the process with status 1; other errors are printed to
// standard error and start-up goes on.
void become_daemon(const std::optional<std::string>& profile);

}  // namespace ruvela::headless
