#pragma once
// The three adapters through which the core reaches the operating system:
// AppPlatform (version, quitting, start at boot, opening files), EnvPlatform
// (platform strings, machine name, storage devices, folders) and UIPlatform
// (notifications, shortcuts, icons, windows). Their headless Linux
// implementations live in headless/. They are called from the worker pool or
// the start-up thread; quit() may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/desktop_records.h"
#include "fs/file_info.h"

namespace ruvela::core {

using api::StorageDevice;
using api::StorageType;

class AppPlatform {
 public:
  virtual ~AppPlatform() = default;
  virtual std::string get_app_version() = 0;
  // Asks the application to quit; any thread, never waits.
  virtual void quit() = 0;
  virtual void update_app(const std::string& version, const std::string& updater_module,
                          const std::string& updater_dir_path) {}
  // Whether the daemon starts at boot; throws when it cannot be told.
  virtual bool get_startup_setting() = 0;
  // Adds or removes the start-at-boot entry; throws and changes nothing on failure.
  virtual void set_startup_setting(bool is_auto_start) = 0;
  virtual std::optional<std::vector<std::string>> get_applications_for_file(const std::string&) { return {}; }
  virtual void open_file_with_application(const std::string&, const std::string&) {}
  virtual void open_file_with_default_application(const std::string&) {}
  virtual void open_file_preview(const std::string&) {}
};

class EnvPlatform {
 public:
  virtual ~EnvPlatform() = default;
  virtual std::string get_platform_string() = 0;
  virtual std::string get_user_agent_platform() = 0;
  virtual std::pair<std::string, std::string> get_platform_pair() = 0;
  virtual std::string get_machine_name() = 0;
  virtual std::vector<StorageDevice> get_storages(bool include_remote = false, bool allow_duplicates = false) = 0;
  virtual std::optional<StorageDevice> get_storage(const std::string& storage_id, bool include_remote = false) {
    for (auto& s : get_storages(include_remote)) {
      if (s.id == storage_id) return s;
    }
    return std::nullopt;
  }
  // Folders worth offering on the given mount points: system mounts dropped,
  // "/" standing for the home folder; hidden and excluded names left out.
  virtual std::vector<std::pair<std::string, fs::FileInfo>> get_prominent_folders(
      const std::vector<std::string>& mount_points) = 0;
  // The base of the app data folder ("~/.config", expanded).
  virtual std::string get_app_data_path() = 0;
  virtual std::string get_default_folder_path() = 0;
  virtual std::string get_default_team_drives_location() = 0;
  virtual bool is_drive_running() { return false; }
  virtual bool is_process_running(const std::string& name) = 0;
  virtual std::optional<std::string> get_drive_config_db_path() { return std::nullopt; }
};

class UIPlatform {
 public:
  virtual ~UIPlatform() = default;
  // Loop thread only (the flag is bound to the "show_notifications" setting).
  void set_notification_setting(bool enabled) { notification_enabled_ = enabled; }
  bool notification_enabled() const { return notification_enabled_; }
  virtual void display_notification(const std::string& message, const std::string& action, bool important) = 0;
  virtual void add_shortcut_item(const std::string&, const std::string&) {}
  virtual void retarget_shortcut_item(const std::string&, const std::string&, const std::string&) {}
  virtual void remove_shortcut_item(const std::string&, const std::string&) {}
  virtual void set_ruvela_folder_icon(const std::string&) {}
  virtual void set_shared_folder_icon(const std::string&) {}
  virtual void unset_folder_icon(const std::string&) {}
  virtual void select_file(const std::string&, bool) {}
  virtual void open_url(const std::string&) {}
  virtual void copy_string_to_clipboard(const std::string&) {}
  virtual void refresh_paths(const std::vector<std::string>&) {}
  virtual void refresh_all_icons() {}
  // Asks the application to quit (the interface's "quit" action).
  virtual void quit() = 0;

 private:
  bool notification_enabled_ = true;
};

}  // namespace ruvela::core
