/*
 * Describes items on disk from stat results, one path at a time or a whole folder. Both routes end
 * in info_of, so a lookup and a listing give the same fields for the same item. Failing to examine
 * one item yields an absent value, while failing to open or read a folder is thrown through
 * throw_os_error.
 */
#include "fs/file_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "fs/blocking.h"
#include "fs/errors.h"

namespace ruvela::fs {

void throw_os_error(const std::string& what, const std::string& path, int code) {
  throw Error(what + " " + path + ": " + std::strerror(code), code);
}

std::string make_node_id(dev_t dev, ino_t ino) {
  return std::to_string(static_cast<unsigned long long>(dev)) + "/" +
         std::to_string(static_cast<unsigned long long>(ino));
}

// For tv_sec -1 and tv_nsec 500600000 (-0.4994 s) the sum is -1000 + 500 = -500 ms, so the result
// is -0.5.
double mtime_of(const struct timespec& ts) {
  // tv_nsec is never negative, so this truncates toward the past for times
  // before the epoch too.
  std::int64_t ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return static_cast<double>(ms) / 1000.0;
}

namespace {

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) info.type = FileType::REG;
  else if (S_ISDIR(st.st_mode)) info.type = FileType::DIR;
  else if (S_ISLNK(st.st_mode)) info.type = FileType::LINK;
  else info.type = FileType::UNKNOWN;
  info.mtime = mtime_of(st.st_mtim);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.node_id = make_node_id(st.st_dev, st.st_ino);
  return info;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

std::optional<FileInfo> get_file_info(const std::filesystem::path& path) {
  note_blocking_call();
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return info_of(st);
}

std::vector<std::pair<std::string, std::optional<FileInfo>>> list_dir(const std::filesystem::path& dir_path) {
  note_blocking_call();
  int fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error("Cannot list", dir_path.string());
  // On success the stream owns fd and closedir closes it, so fd is closed by hand only when
  // fdopendir fails.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int e = errno;
    ::close(fd);
    throw_os_error("Cannot list", dir_path.string(), e);
  }
  std::vector<std::pair<std::string, std::optional<FileInfo>>> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // clearing it first tells the two apart.
    errno = 0;
    dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0) throw_os_error("Cannot list", dir_path.string());
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    std::optional<FileInfo> info;
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) info = info_of(st);
    out.emplace_back(std::move(name), std::move(info));
  }
  return out;
}

}  // namespace ruvela::fs
