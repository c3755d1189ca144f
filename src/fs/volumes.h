#pragma once
// Volumes, file-system types and network detection. Functions that read the
// mount table or query the disk are blocking: call them on a worker thread
// (async_fs.h), never on the core loop. The pure helpers take the mount table
// as an argument so that the rules can be checked without real mounts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/file_info.h"

namespace ruvela::fs {

// One line of the mount table.
struct MountEntry {
  std::string device;
  std::string mount_point;
  std::string fs_type;
  std::string opts;
  bool operator==(const MountEntry&) const = default;
};

// File-system types counted as network file systems.
bool is_network_fs_type(std::string_view fs_type);

// True for paths of the desktop's virtual file-system mounts: "/run/user/<digits>/gvfs/…".
bool is_gvfs_path(std::string_view path);

// The types of /proc/filesystems that belong to real partitions: lines not
// marked "nodev", plus the "nodev" types zfs, ecryptfs and the network types.
// Blocking. Empty when the file cannot be read.
std::vector<std::string> partition_fs_types();

// The mount table (/proc/self/mounts, escapes decoded). Blocking; throws
// Error when the table cannot be read.
std::vector<MountEntry> read_mounts();

// The mounts with a non-empty device whose type is one of `fs_types`.
std::vector<MountEntry> filter_partitions(const std::vector<MountEntry>& mounts,
                                          const std::vector<std::string>& fs_types);

// The type of the deepest mount point of `mounts` that holds `path` (compared
// as texts with a "/" appended, so "/mnt/a" does not hold "/mnt/ab"). Absent
// for an empty path or when no mount holds it. Pure.
std::optional<std::string> fs_type_from_mounts(std::string_view path, const std::vector<MountEntry>& mounts);

// fs_type_from_mounts over the mounted partitions of physical devices.
// Blocking; absent when the type cannot be found.
std::optional<std::string> get_fs_type(const std::filesystem::path& path);

// The mounted partitions (all mounts with a device and a partition type) whose
// mount point can be examined. Blocking.
std::vector<VolumeInfo> get_volume_infos();

// The type of the volume whose device number is the path's; "" when the path
// cannot be examined or no volume matches. Blocking.
std::string get_filesystem_type(const std::filesystem::path& path);

// The type GIO reports for `path` ("filesystem::type"), absent when the query
// fails. Blocking.
std::optional<std::string> gio_filesystem_type(const std::filesystem::path& path);

// True when `path` lies on a network file system: a path of the desktop's
// virtual file-system mounts always is; otherwise, unless KDE_FULL_SESSION is
// set, the type GIO reports decides; when GIO cannot answer, the type of the
// volume in the mount table. Blocking.
bool is_remote(const std::filesystem::path& path);

// Whether changes under `path` must be found by polling (inotify sees no remote
// changes): the same as is_remote. Blocking.
bool requires_polling(const std::filesystem::path& path);

}  // namespace ruvela::fs
