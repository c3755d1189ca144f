#include "headless/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/environment.h"
#include "headless/linux_platform.h"

namespace ruvela::headless {
namespace {

void fork_or_exit(int n) {
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    std::fprintf(stderr, "fork #%d failed\" (%d) %s\n", n, e, std::strerror(e));
    std::_Exit(1);
  }
  if (pid > 0) std::_Exit(0);
}

}  // namespace

void become_daemon(const std::optional<std::string>& profile) {
  std::string suffix = (!profile || *profile == "prod") ? "" : "-" + *profile;
  std::fflush(nullptr);
  fork_or_exit(1);
  setsid();
  fork_or_exit(2);
  core::set_detached(true);

  try {
    std::string dir = home_dir() + "/.config/Ruvela" + suffix;
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0700);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) throw std::runtime_error(std::string("cannot open the daemon's streams: ") + std::strerror(errno));
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    close(in);
    close(out);
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

}  // namespace ruvela::headless
