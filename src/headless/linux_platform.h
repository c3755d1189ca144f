#pragma once
// Headless Linux adapters. The application and interface adapters keep a way
// to ask the LinuxApp to quit.

#include <functional>

#include "core/platform.h"

namespace ruvela::headless {

using QuitFn = std::function<void()>;

class LinuxAppPlatform final : public core::AppPlatform {
 public:
  explicit LinuxAppPlatform(QuitFn quit) : quit_(std::move(quit)) {}
  std::string get_app_version() override;
  void quit() override { quit_(); }
  bool get_startup_setting() override;
  void set_startup_setting(bool is_auto_start) override;

 private:
  QuitFn quit_;
};

class LinuxEnvPlatform final : public core::EnvPlatform {
 public:
  std::string get_platform_string() override;
  std::string get_user_agent_platform() override;
  std::pair<std::string, std::string> get_platform_pair() override;
  std::string get_machine_name() override;
  std::vector<core::StorageDevice> get_storages(bool include_remote = false, bool allow_duplicates = false) override;
  std::vector<std::pair<std::string, fs::FileInfo>> get_prominent_folders(
      const std::vector<std::string>& mount_points) override;
  std::string get_app_data_path() override;
  std::string get_default_folder_path() override;
  std::string get_default_team_drives_location() override;
  bool is_process_running(const std::string& name) override;
};

class LinuxUIPlatform final : public core::UIPlatform {
 public:
  explicit LinuxUIPlatform(QuitFn quit) : quit_(std::move(quit)) {}
  // Printed to standard output, and only when that is a terminal.
  void display_notification(const std::string& message, const std::string& action, bool important) override;
  void quit() override { quit_(); }
  // The interface's actions: "quit" quits.
  void do_action(const std::string& action) {
    if (action == "quit") quit_();
  }

 private:
  QuitFn quit_;
};

// The user's home folder ($HOME, else the password database).
std::string home_dir();

// The version text of the build; an unbuilt placeholder becomes "0.0.0." and
// the local time as YYYYmmddHHMMSS.
std::string version_text(const std::string& built);

// Each word's first letter upper-cased, the rest lower-cased ("my-HOST box" ->
// "My-host Box").
std::string title_case(const std::string& text);

}  // namespace ruvela::headless
