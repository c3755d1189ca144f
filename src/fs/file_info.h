#pragma once
// What an item on the local disk is: its type, modification time, size and
// identity. All functions here are blocking system calls: call them on a worker
// thread (see async_fs.h for the loop's awaitable forms), never on the core loop.

#include <sys/types.h>

#include <boost/describe/class.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/string_enum.h"

namespace ruvela::fs {

// The codes are what FileInfo::type and the sync database's fs_type hold.
enum class FileType { REG, DIR, LINK, UNKNOWN };
RUVELA_ENUM_TEXTS(FileType, {FileType::REG, "R"}, {FileType::DIR, "D"}, {FileType::LINK, "L"},
                  {FileType::UNKNOWN, "?"})

struct FileInfo {
  FileType type = FileType::UNKNOWN;
  double mtime = 0;      // seconds since the epoch, truncated to whole milliseconds
  std::int64_t size = 0;  // bytes
  std::string node_id;    // "<device>/<inode>", both decimal

  bool is_dir() const { return type == FileType::DIR; }
  const std::string& ino() const { return node_id; }
  bool operator==(const FileInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileInfo, (), (type, mtime, size, node_id))

// A mounted volume.
struct VolumeInfo {
  std::string device_id;    // the device number as text: the first half of a node_id
  std::string device;       // device path, e.g. "/dev/sda1"
  std::string mount_point;
  std::string fs_type;      // e.g. "ext4"
  std::string opts;         // mount options text
  bool operator==(const VolumeInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(VolumeInfo, (), (device_id, device, mount_point, fs_type, opts))

// "<dev>/<ino>" in decimal.
std::string make_node_id(dev_t dev, ino_t ino);

// Modification time of a stat result, truncated to whole milliseconds.
double mtime_of(const struct timespec& ts);

// Examines `path` without following a final symbolic link. Absent on any
// operating-system error, a missing item included; never throws.
std::optional<FileInfo> get_file_info(const std::filesystem::path& path);

// The entries of a folder ("." and ".." left out), in the order the operating
// system gives, each with its FileInfo (absent when the entry vanished or
// cannot be examined). Entries are examined relative to the opened folder, so a
// folder renamed during the listing cannot mix two trees.
// Throws Error when the folder cannot be opened or read.
std::vector<std::pair<std::string, std::optional<FileInfo>>> list_dir(const std::filesystem::path& dir_path);

}  // namespace ruvela::fs
