#pragma once
// Starting the emulator for a client under test, in one place for tests,
// benches and demos: the endpoints document that points the daemon's Drive
// client at an emulator, and the emulator program run as a child process.

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ruvela::fakecloud {

// The endpoints document (the daemon's --endpoints-file, RUVELA_ENDPOINTS_FILE)
// for an emulator serving at `base_url`, with the emulator's default client.
nlohmann::json endpoints_json(const std::string& base_url);
// Writes endpoints_json(base_url) to `path`.
void write_endpoints_file(const std::string& path, const std::string& base_url);

// The `fakecloud` program as a child process on a free loopback port. The
// constructor starts it with `args` added to "--port 0", sends its standard
// output to `out_path` and waits (at most 30 s) for the base address it
// prints first; throws std::runtime_error when it does not come. The
// destructor stops it (SIGTERM) and reaps it.
class EmulatorProcess {
 public:
  EmulatorProcess(const std::string& program, const std::string& out_path, std::vector<std::string> args = {});
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  const std::string& base_url() const { return base_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string base_;
};

}  // namespace ruvela::fakecloud
