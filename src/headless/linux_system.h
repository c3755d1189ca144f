#pragma once
// Small Linux utilities behind the headless adapters: distribution, CA choice,
// start at boot through the user's crontab, opening files, access times,
// folder listing and storage devices. All blocking: worker pool or start-up
// thread, never the core loop.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform.h"

namespace ruvela::headless {

// The operating system's release identification (/etc/os-release).
struct Distribution {
  std::string id;       // lower case, e.g. "debian"
  std::string version;  // e.g. "12"
};
Distribution parse_os_release(const std::string& text);
Distribution read_distribution();

// CA folder / bundle for the HTTP clients; absent leaves the client's default.
// `exists` answers whether a folder (or file) is there.
std::optional<std::string> choose_ca_path(const Distribution& d, const std::function<bool(const std::string&)>& exists);
std::optional<std::string> choose_ca_bundle(const Distribution& d, const std::function<bool(const std::string&)>& exists);
std::optional<std::string> get_ca_path();
std::optional<std::string> get_ca_bundle();

// Start at boot. The crontab is read with `crontab -l` and installed with
// `crontab <file>`, both with an argument vector.
inline constexpr const char* kAutostartMarker = "@reboot ruvela-headless start";
inline constexpr const char* kAutostartLine = "@reboot ruvela-headless start >/dev/null 2>&1";
// The crontab text after enabling or disabling (every other line kept as it is).
std::string edit_crontab(const std::string& current, bool enable);
// What the log and the settings say when the crontab program is missing.
inline constexpr const char* kNoCrontabText =
    "start at boot needs the crontab program, which is not installed: install cron (on Debian: sudo apt-get "
    "install cron), then turn the setting run_on_startup on again";
// The user's crontab text (empty when the user has none). Throws
// std::runtime_error when it cannot be read, so that nothing is overwritten,
// and CrontabMissingError when there is no crontab program.
class CrontabMissingError : public std::runtime_error {
 public:
  CrontabMissingError() : std::runtime_error(kNoCrontabText) {}
};
std::string read_crontab();
// False without a crontab program; the log says once per process what is
// missing and what to do.
bool get_autostart();
// Without a crontab program: turning it off does nothing, turning it on
// throws CrontabMissingError (and the log needs no second note).
void set_autostart(bool enable);

// Starts `xdg-open path` without waiting, without LD_LIBRARY_PATH,
// QT_PLUGIN_PATH and QML2_IMPORT_PATH in its environment.
void xdg_open(const std::string& path);
// Sets the access time to now and keeps the modification time.
void update_access_time(const std::string& path);
// The path of each entry of the folder; nothing when it cannot be listed.
std::vector<std::string> listdir(const std::string& path);

// The mount points worth looking in: those under system folders dropped, "/"
// replaced by `home`, repetitions removed (first occurrence kept).
std::vector<std::string> prominent_mount_points(const std::vector<std::string>& mount_points, const std::string& home);
// The folders directly inside those mount points whose names do not start with
// "." and are not excluded from sync; a mount point that cannot be listed is skipped.
std::vector<std::pair<std::string, fs::FileInfo>> prominent_folders(const std::vector<std::string>& mount_points,
                                                                    const std::string& home);

// What get_storages reads from the system, gathered so that the rules can be
// applied (and tested) apart from it.
struct StorageProbe {
  struct DiskEntry {
    std::string name;    // entry of /dev/disk/by-id
    std::string device;  // its resolved device path
  };
  struct Mount {
    std::string device;        // as mounted
    std::string resolved;      // the device with symbolic links resolved
    std::string mount_point;
    bool is_mount_point = true;
    std::uint64_t total = 0;
    std::uint64_t free = 0;
  };
  std::vector<DiskEntry> disks;                      // sorted by name
  std::map<std::string, std::string> labels;         // device -> label
  std::map<std::string, std::uint64_t> partitions;   // device -> size in bytes
  std::vector<Mount> mounts;
};
StorageProbe probe_storages();
std::vector<core::StorageDevice> build_storages(const StorageProbe& probe, bool allow_duplicates);
// "\x20" escapes of /dev/disk/by-label names decoded.
std::string decode_label(const std::string& name);

}  // namespace ruvela::headless
