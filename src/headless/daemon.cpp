#include "headless/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/environment.h"
#include "headless/linux_platform.h"

namespace ruvela::headless {
namespace {

// The original process: waits for the daemon's report on `fd` and ends.
[[noreturn]] void await_report(int fd, const std::string& out_txt) {
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartReportTimeout);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "Ruvela has not reported its start within %d seconds; see %s\n", kStartReportTimeout,
                   out_txt.c_str());
      std::_Exit(1);
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  if (report == "OK") std::_Exit(0);
  if (report.rfind("ERR ", 0) == 0) {
    std::fprintf(stderr, "Ruvela could not start: %s\n", report.c_str() + 4);
  } else {
    std::fprintf(stderr, "Ruvela ended before it was ready; see %s\n", out_txt.c_str());
  }
  std::_Exit(1);
}

void fork_or_exit(int n, int report_read_end, int report_write_end, const std::string& out_txt) {
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    std::fprintf(stderr, "fork #%d failed\" (%d) %s\n", n, e, std::strerror(e));
    std::_Exit(1);
  }
  if (pid > 0) {
    if (report_read_end >= 0) {
      // Only the daemon may hold the write end: its end (or exit) is the end of the report.
      if (report_write_end >= 0) ::close(report_write_end);
      await_report(report_read_end, out_txt);
    }
    std::_Exit(0);
  }
}

}  // namespace

int become_daemon(const std::optional<std::string>& profile) {
  std::string suffix = (!profile || *profile == "prod") ? "" : "-" + *profile;
  const std::string dir = home_dir() + "/.config/Ruvela" + suffix;
  const std::string out_txt = dir + "/out.txt";
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
  std::fflush(nullptr);
  fork_or_exit(1, report[0], report[1], out_txt);
  if (report[0] >= 0) ::close(report[0]);
  setsid();
  fork_or_exit(2, -1, -1, out_txt);
  core::set_detached(true);

  try {
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0700);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Never through a link planted at the name.
    int out = open(out_txt.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (in < 0 || out < 0) {
      const int e = errno;
      if (in >= 0) close(in);
      if (out >= 0) close(out);
      throw std::runtime_error("cannot open the daemon's streams (" + out_txt + "): " + std::strerror(e));
    }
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
  return report[1];
}

}  // namespace ruvela::headless
