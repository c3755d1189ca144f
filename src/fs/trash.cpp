#include "fs/trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fs/errors.h"
#include "fs/file_ops.h"
#include "fs/naming.h"
#include "utils/log.h"

namespace ruvela::fs {
namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
constexpr std::size_t kMaxNameLen = 255;
// Room for ".<n>" on a colliding name.
constexpr std::size_t kCounterRoom = 8;
constexpr int kMaxNameTries = 100000;

[[noreturn]] void trash_error(const std::string& message, int code = 0) {
  if (code) throw TrashError(message + ": " + std::strerror(code), code);
  throw TrashError(message, 0);
}

// True when `p` is a real folder (not a symbolic link) owned by `uid`.
bool is_owned_real_dir(const fsys::path& p, uid_t uid) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// Creates `p` (mode 0700) when missing; true when it then is a folder of ours.
bool ensure_private_dir(const fsys::path& p, uid_t uid) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return is_owned_real_dir(p, uid);
}

// Creates `p` and its missing parents; the ones created get mode 0700.
bool ensure_private_dirs(const fsys::path& p, uid_t uid) {
  std::vector<fsys::path> missing;
  fsys::path cur = p;
  struct stat st;
  while (!cur.empty() && ::lstat(cur.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    missing.push_back(cur);
    if (cur == cur.parent_path()) break;
    cur = cur.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return is_owned_real_dir(p, uid);
}

// Device of `p`, or of its nearest existing ancestor.
std::optional<dev_t> device_of_nearest(fsys::path p) {
  struct stat st;
  for (;;) {
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    if (p == p.parent_path() || p.empty()) return std::nullopt;
    p = p.parent_path();
  }
}

// Opens a sub-folder (files/ or info/) of a trash folder, creating it, refusing
// a symbolic link in its place.
UniqueFd open_trash_subdir(const fsys::path& trash, const char* name, uid_t uid) {
  fsys::path p = trash / name;
  if (!ensure_private_dir(p, uid)) trash_error("Cannot use trash folder " + p.string(), errno);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) trash_error("Cannot open trash folder " + p.string(), errno);
  return fd;
}

// The name of the item in files/, cut (at a character boundary) so that the
// name, a counter and ".trashinfo" fit one file name.
std::string trash_base_name(const std::string& name) {
  const std::size_t limit = kMaxNameLen - kInfoSuffix.size() - kCounterRoom;
  if (name.size() <= limit) return name;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Renames without replacing; EEXIST when the target exists.
int rename_noreplace(const fsys::path& from, int dir_fd, const std::string& name) {
  if (::renameat2(AT_FDCWD, from.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // The file system cannot rename exclusively: check, then rename.
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(AT_FDCWD, from.c_str(), dir_fd, name.c_str()) == 0) return 0;
  return errno;
}

}  // namespace

fsys::path home_trash_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fsys::path(xdg) / "Trash";
  const char* home = std::getenv("HOME");
  std::string home_dir = home && home[0] == '/' ? home : "";
  if (home_dir.empty()) {
    passwd pw;
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      home_dir = found->pw_dir;
  }
  if (home_dir.empty()) trash_error("Cannot find the home trash: no home folder");
  return fsys::path(home_dir) / ".local" / "share" / "Trash";
}

TrashDir volume_trash_dir(const fsys::path& topdir, uid_t uid) {
  const std::string uid_text = std::to_string(uid);
  const fsys::path shared = topdir / ".Trash";
  struct stat st;
  if (::lstat(shared.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
      fsys::path own = shared / uid_text;
      if (ensure_private_dir(own, uid)) return {own, topdir};
      RLOG_WARNING("Trash folder {} cannot be used; trying {}", own.string(), (topdir / (".Trash-" + uid_text)).string());
    } else {
      RLOG_WARNING("Trash folder {} is ignored: it is a symbolic link or lacks the sticky bit", shared.string());
    }
  }
  fsys::path own = topdir / (".Trash-" + uid_text);
  if (!ensure_private_dir(own, uid))
    trash_error("No usable trash folder on the volume of " + topdir.string() + " (" + own.string() + ")");
  return {own, topdir};
}

TrashDir choose_trash_dir(dev_t item_dev, const fsys::path& topdir, const fsys::path& home_trash, uid_t uid) {
  const bool home_ok = ensure_private_dirs(home_trash, uid);
  auto home_dev = device_of_nearest(home_trash);
  if (home_dev && *home_dev == item_dev) {
    if (!home_ok) trash_error("Cannot use the home trash " + home_trash.string(), errno);
    return {home_trash, std::nullopt};
  }
  return volume_trash_dir(topdir, uid);
}

fsys::path find_topdir(const fsys::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_os_error("Cannot examine", path.string());
  const dev_t dev = st.st_dev;
  fsys::path cur = path;
  while (cur != cur.parent_path()) {
    fsys::path up = cur.parent_path();
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    cur = up;
  }
  return cur;
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string format_deletion_date(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string trashinfo_text(std::string_view path, std::time_t deleted_at) {
  return "[Trash Info]\nPath=" + percent_encode_path(path) + "\nDeletionDate=" + format_deletion_date(deleted_at) +
         "\n";
}

namespace {

struct TrashAttempt {
  TrashedItem item;
  int error = 0;  // errno of a failed move; nothing was moved then
};

// Moves `item` into `trash`; see move_to_trash. Throws TrashError when the
// trash folder cannot take it.
TrashAttempt trash_into(const fsys::path& item, const std::string& name, const TrashDir& trash, uid_t uid) {
  if (is_under(item, trash.path))
    trash_error("Cannot move " + item.string() + " to the trash: it holds the trash folder " + trash.path.string());

  const std::string info_path_text = trash.topdir ? item.lexically_relative(*trash.topdir).string() : item.string();
  UniqueFd info_dir = open_trash_subdir(trash.path, "info", uid);
  UniqueFd files_dir = open_trash_subdir(trash.path, "files", uid);
  const std::string base = trash_base_name(name);
  const std::string content = trashinfo_text(info_path_text, std::time(nullptr));

  for (int i = 1; i <= kMaxNameTries; ++i) {
    const std::string candidate = i == 1 ? base : base + "." + std::to_string(i);
    const std::string info_name = candidate + std::string(kInfoSuffix);
    UniqueFd info(::openat(info_dir.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (info.get() < 0) {
      if (errno == EEXIST) continue;
      trash_error("Cannot create " + (trash.path / "info" / info_name).string(), errno);
    }
    const bool written = write_all(info.get(), content) && ::fsync(info.get()) == 0;
    int err = written ? 0 : errno;
    if (::close(info.release()) != 0 && written) err = errno;
    if (err == 0) {
      // The directory entry of the .trashinfo must reach the disk before the item moves.
      ::fsync(info_dir.get());
      err = rename_noreplace(item, files_dir.get(), candidate);
    }
    if (err == 0) {
      ::fsync(files_dir.get());
      return {{trash.path / "files" / candidate, trash.path / "info" / info_name}, 0};
    }
    ::unlinkat(info_dir.get(), info_name.c_str(), 0);
    if (err == EEXIST || err == ENOTEMPTY) continue;  // files/ holds an item of that name without a .trashinfo
    return {{}, err};
  }
  trash_error("Cannot move " + item.string() + " to the trash: no free name for " + base);
}

}  // namespace

TrashedItem move_to_trash(const fsys::path& path, const TrashOptions& options) {
  RLOG_INFO("Moving to trash: {}", path.string());
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fsys::path given(text);
  const std::string name = given.filename().string();
  if (name.empty() || name == "." || name == ".." || text == "/")
    trash_error("Cannot move " + path.string() + " to the trash: not an item of a folder");

  struct stat st;
  if (::lstat(given.c_str(), &st) != 0) throw_os_error("Cannot move to trash", path.string());
  const dev_t item_dev = st.st_dev;

  // The item's real location: its parent resolved, its own name kept (a
  // symbolic link is trashed as a link).
  fsys::path parent = given.has_parent_path() ? given.parent_path() : fsys::path(".");
  char* resolved = ::realpath(parent.c_str(), nullptr);
  if (!resolved) throw_os_error("Cannot move to trash", path.string());
  const fsys::path real_parent(resolved);
  std::free(resolved);
  const fsys::path item = real_parent / name;

  struct stat parent_st;
  if (::stat(real_parent.c_str(), &parent_st) != 0) throw_os_error("Cannot move to trash", path.string());
  if (parent_st.st_dev != item_dev) trash_error("Cannot move " + item.string() + " to the trash: it is a mount point");

  const uid_t uid = ::getuid();
  const fsys::path home_trash = options.home_trash ? *options.home_trash : home_trash_dir();
  const fsys::path topdir = find_topdir(real_parent);
  TrashDir trash = choose_trash_dir(item_dev, topdir, home_trash, uid);
  TrashAttempt attempt = trash_into(item, name, trash, uid);
  if (attempt.error == EXDEV && !trash.topdir) {
    // The home trash shares the item's device but not its mount (a bind mount):
    // the volume's own trash can take it.
    RLOG_INFO("Home trash {} is on another mount than {}; using the volume's trash", home_trash.string(), item.string());
    trash = volume_trash_dir(topdir, uid);
    attempt = trash_into(item, name, trash, uid);
  }
  if (attempt.error) throw_os_error("Cannot move to trash", item.string(), attempt.error);
  return attempt.item;
}

}  // namespace ruvela::fs
