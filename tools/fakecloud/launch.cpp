#include "fakecloud/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ruvela::fakecloud {

nlohmann::json endpoints_json(const std::string& base_url) {
  return {{"gd",
           {{"api_base", base_url + "/drive/v3"},
            {"upload_base", base_url + "/upload/drive/v3"},
            {"auth_uri", base_url + "/o/oauth2/auth"},
            {"token_uri", base_url + "/o/oauth2/token"},
            {"userinfo_uri", base_url + "/oauth2/v1/userinfo"},
            {"client_id", "fakecloud-client-id"},
            {"client_secret", "fakecloud-client-secret"}}}};
}

void write_endpoints_file(const std::string& path, const std::string& base_url) {
  std::ofstream out(path, std::ios::trunc);
  out << endpoints_json(base_url).dump();
  if (!out) throw std::runtime_error("cannot write " + path);
}

EmulatorProcess::EmulatorProcess(const std::string& program, const std::string& out_path,
                                 std::vector<std::string> args) {
  std::vector<std::string> argv = {program, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + program);
  // The first line it prints is the address; a process start is real time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(out_path);
    std::string line;
    if (std::getline(in, line) && !in.eof()) {
      base_ = line;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  throw std::runtime_error("the emulator did not start: " + program);
}

EmulatorProcess::~EmulatorProcess() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

}  // namespace ruvela::fakecloud
