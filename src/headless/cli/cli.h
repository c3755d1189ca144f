#pragma once
// The command-line tool: `start` runs the daemon, every other command talks to
// it over the control socket. Returns the process's exit status.

namespace ruvela::headless::cli {

int main(int argc, char** argv);

}  // namespace ruvela::headless::cli
