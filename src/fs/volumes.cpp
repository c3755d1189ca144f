#include "fs/volumes.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <mntent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "fs/blocking.h"
#include "fs/errors.h"

namespace ruvela::fs {

bool is_network_fs_type(std::string_view fs_type) {
  // "nfs4" and the smb family are the same protocols under the names the
  // kernel's mount table gives them.
  for (std::string_view t : {"afp", "cifs", "nfs", "nfs4", "smbfs", "smb2", "smb3"}) {
    if (fs_type == t) return true;
  }
  return false;
}

bool is_gvfs_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/run/user/";
  if (!path.starts_with(kPrefix)) return false;
  path.remove_prefix(kPrefix.size());
  std::size_t digits = 0;
  while (digits < path.size() && path[digits] >= '0' && path[digits] <= '9') ++digits;
  return digits > 0 && path.substr(digits).starts_with("/gvfs/");
}

std::vector<std::string> partition_fs_types() {
  std::vector<std::string> types;
  std::ifstream in("/proc/filesystems");
  std::string line;
  auto trim = [](std::string s) {
    auto not_blank = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_blank));
    s.erase(std::find_if(s.rbegin(), s.rend(), not_blank).base(), s.end());
    return s;
  };
  while (std::getline(in, line)) {
    if (line.starts_with("nodev")) {
      auto tab = line.find('\t');
      std::string type = tab == std::string::npos ? "" : trim(line.substr(tab + 1));
      if (type == "zfs" || type == "ecryptfs" || is_network_fs_type(type)) types.push_back(type);
    } else {
      std::string type = trim(line);
      if (!type.empty()) types.push_back(type);
    }
  }
  return types;
}

std::vector<MountEntry> read_mounts() {
  note_blocking_call();
  std::unique_ptr<FILE, int (*)(FILE*)> f(::setmntent("/proc/self/mounts", "re"), ::endmntent);
  if (!f) throw_os_error("Cannot read mount table", "/proc/self/mounts");
  std::vector<MountEntry> out;
  mntent ent;
  char buf[8192];
  while (::getmntent_r(f.get(), &ent, buf, sizeof buf)) {
    out.push_back({ent.mnt_fsname, ent.mnt_dir, ent.mnt_type, ent.mnt_opts});
  }
  return out;
}

std::vector<MountEntry> filter_partitions(const std::vector<MountEntry>& mounts,
                                          const std::vector<std::string>& fs_types) {
  std::vector<MountEntry> out;
  for (const auto& m : mounts) {
    if (!m.device.empty() && std::ranges::find(fs_types, m.fs_type) != fs_types.end()) out.push_back(m);
  }
  return out;
}

std::optional<std::string> fs_type_from_mounts(std::string_view path, const std::vector<MountEntry>& mounts) {
  if (path.empty()) return std::nullopt;
  auto with_slash = [](std::string_view p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return std::string(p) + "/";
  };
  const std::string target = with_slash(path);
  std::vector<const MountEntry*> sorted;
  for (const auto& m : mounts) sorted.push_back(&m);
  std::ranges::sort(sorted, [](auto* a, auto* b) { return a->mount_point > b->mount_point; });
  for (const auto* m : sorted) {
    if (target.starts_with(with_slash(m->mount_point))) return m->fs_type;
  }
  return std::nullopt;
}

namespace {

// The mounted partitions, read again only after the mount table changed: the
// kernel marks an open /proc/self/mounts with a priority event at each mount
// or unmount, and the poll that reports it also clears it. Names of every
// downloaded file are checked against their folder's type, so the table is
// not read for each of them.
class PartitionCache {
 public:
  ~PartitionCache() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::vector<MountEntry> get() {
    note_blocking_call();
    std::lock_guard lock(mutex_);
    if (fd_ < 0) fd_ = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    bool changed = !partitions_ || fd_ < 0;  // without the file, no way to know
    if (!changed) {
      pollfd p{fd_, POLLPRI, 0};
      changed = ::poll(&p, 1, 0) != 0;  // an event, or an error: read it again
    }
    if (changed) {
      partitions_.reset();  // a failed read leaves nothing stale behind
      partitions_ = filter_partitions(read_mounts(), partition_fs_types());
    }
    return *partitions_;
  }

 private:
  std::mutex mutex_;
  int fd_ = -1;
  std::optional<std::vector<MountEntry>> partitions_;
};

PartitionCache& partition_cache() {
  static PartitionCache cache;
  return cache;
}

}  // namespace

std::optional<std::string> get_fs_type(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  try {
    return fs_type_from_mounts(path.string(), partition_cache().get());
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::vector<VolumeInfo> get_volume_infos() {
  std::vector<VolumeInfo> out;
  for (const auto& m : filter_partitions(read_mounts(), partition_fs_types())) {
    auto info = get_file_info(m.mount_point);
    if (!info) continue;
    out.push_back({info->node_id.substr(0, info->node_id.find('/')), m.device, m.mount_point, m.fs_type, m.opts});
  }
  return out;
}

std::string get_filesystem_type(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  const std::string dev = std::to_string(static_cast<unsigned long long>(st.st_dev));
  try {
    for (const auto& v : get_volume_infos()) {
      if (v.device_id == dev) return v.fs_type;
    }
  } catch (const Error&) {
  }
  return "";
}

std::optional<std::string> gio_filesystem_type(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  GFileInfo* info = g_file_query_filesystem_info(file, G_FILE_ATTRIBUTE_FILESYSTEM_TYPE, nullptr, &error);
  g_object_unref(file);
  if (!info) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  std::optional<std::string> type;
  if (const char* t = g_file_info_get_attribute_string(info, G_FILE_ATTRIBUTE_FILESYSTEM_TYPE)) type = t;
  g_object_unref(info);
  return type;
}

bool is_remote(const std::filesystem::path& path) {
  // GIO reports the FUSE bridge's type for these, not the remote one.
  if (is_gvfs_path(path.string())) return true;
  if (!std::getenv("KDE_FULL_SESSION")) {
    if (auto type = gio_filesystem_type(path)) return is_network_fs_type(*type);
  }
  return is_network_fs_type(get_filesystem_type(path));
}

bool requires_polling(const std::filesystem::path& path) { return is_remote(path); }

}  // namespace ruvela::fs
