#include "headless/linux_platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ruvela::headless {

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string LinuxAppPlatform::get_app_version() { return RUVELA_VERSION; }

std::string LinuxEnvPlatform::get_app_data_path() { return home_dir() + "/.config"; }

std::string LinuxEnvPlatform::get_default_folder_path() { return home_dir(); }

void LinuxUIPlatform::display_notification(const std::string& message, const std::string&, bool) {
  if (isatty(STDOUT_FILENO)) {
    std::printf("%s\n", message.c_str());
    std::fflush(stdout);
  }
}

}  // namespace ruvela::headless
