#pragma once

#include <optional>
#include <string>

namespace ruvela::headless {

// How long a detached `start` waits for the daemon to report its start.
inline constexpr int kStartReportTimeout = 300;

// Detaches the process from its terminal: fork, new session, fork again, then
// standard input from /dev/null and standard output and error appended,
// unbuffered, to out.txt in ~/.config/Ruvela[-<profile>].
//
// The original process does not end at once: it waits until the daemon
// reports its start on a pipe (at most kStartReportTimeout seconds), then ends
// with status 0 when the daemon serves its socket, or prints the reason on
// standard error and ends with status 1. Returns, in the daemon, the pipe's
// write end for run() (close-on-exec). A failed fork ends the process with
// status 1; other errors are printed to standard error and start-up goes on.
int become_daemon(const std::optional<std::string>& profile);

}  // namespace ruvela::headless
