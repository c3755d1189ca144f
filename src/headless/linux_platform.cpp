#include "headless/linux_platform.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "headless/linux_system.h"
#include "utils/log.h"

namespace ruvela::headless {
namespace {

std::string machine_type() {
  utsname u{};
  return uname(&u) == 0 ? u.machine : "";
}

}  // namespace

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string version_text(const std::string& built) {
  if (built != "$version$") return built;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return std::string("0.0.0.") + buf;
}

std::string title_case(const std::string& text) {
  std::string out = text;
  bool start = true;
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
      start = false;
    } else {
      start = true;
    }
  }
  return out;
}

std::string LinuxAppPlatform::get_app_version() { return version_text(RUVELA_VERSION); }

bool LinuxAppPlatform::get_startup_setting() { return get_autostart(); }

void LinuxAppPlatform::set_startup_setting(bool is_auto_start) { set_autostart(is_auto_start); }

std::string LinuxEnvPlatform::get_platform_string() {
  auto d = read_distribution();
  return "Linux-" + machine_type() + "-" + d.id + "/" + d.version;
}

std::string LinuxEnvPlatform::get_user_agent_platform() {
  auto d = read_distribution();
  return "Linux " + d.id + "/" + d.version + " " + machine_type();
}

std::pair<std::string, std::string> LinuxEnvPlatform::get_platform_pair() {
  auto d = read_distribution();
  return {"linux", d.id + " " + d.version};
}

std::string LinuxEnvPlatform::get_machine_name() {
  if (const char* c = std::getenv("COMPUTERNAME"); c && *c) return title_case(c);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return title_case(host);
}

std::vector<core::StorageDevice> LinuxEnvPlatform::get_storages(bool, bool allow_duplicates) {
  return build_storages(probe_storages(), allow_duplicates);
}

std::vector<std::pair<std::string, fs::FileInfo>> LinuxEnvPlatform::get_prominent_folders(
    const std::vector<std::string>& mount_points) {
  return prominent_folders(mount_points, home_dir());
}

std::string LinuxEnvPlatform::get_app_data_path() { return home_dir() + "/.config"; }

std::string LinuxEnvPlatform::get_default_folder_path() { return home_dir(); }

std::string LinuxEnvPlatform::get_default_team_drives_location() { return home_dir() + "/Team Drives"; }

bool LinuxEnvPlatform::is_process_running(const std::string& name) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = it->path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::ifstream comm(it->path() / "comm");
    std::string process_name;
    if (!comm || !std::getline(comm, process_name)) {
      RLOG_DEBUG("Access denied getting process name {}", pid);
      continue;
    }
    if (process_name == name) return true;
  }
  return false;
}

void LinuxUIPlatform::display_notification(const std::string& message, const std::string&, bool) {
  if (isatty(STDOUT_FILENO)) {
    std::printf("%s\n", message.c_str());
    std::fflush(stdout);
  }
}

}  // namespace ruvela::headless
