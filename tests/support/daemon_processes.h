#pragma once
// The daemon processes started for one control socket: live processes (not
// zombies) whose command line holds "start" and whose environment names the
// socket in RUVELA_SOCKET_PATH.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ruvela::testing {

inline std::vector<pid_t> daemon_pids(const std::string& socket) {
  const std::string mark = "RUVELA_SOCKET_PATH=" + socket;
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    const std::string command((std::istreambuf_iterator<char>(cmdline)), {});
    if (command.find(std::string("start") + '\0') == std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    for (std::string e; std::getline(environ, e, '\0');) {
      if (e == mark) pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

}  // namespace ruvela::testing
