#include "fs/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fs/blocking.h"
#include "fs/errors.h"
#include "fs/file_info.h"
#include "fs/naming.h"
#include "utils/log.h"

namespace ruvela::fs {
namespace fsys = std::filesystem;

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-assignment would close the descriptor and then keep its stale
  // number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

bool exists(const fsys::path& path) {
  note_blocking_call();
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool create_dir(const fsys::path& path, bool recursive, mode_t mode) {
  note_blocking_call();
  if (fs::exists(path)) return false;
  // The parent of "/" is "/" itself, so the inequality ends the recursion at the root.
  if (recursive && path.has_parent_path() && path.parent_path() != path) {
    fsys::path parent = path.parent_path();
    struct stat st;
    // stat follows links, so a parent that is a link to a folder counts as present. For "/a/b/c"
    // with only "/a" there, the call for "/a/b" finds "/a" and makes "b", then "c" is made below.
    if (::stat(parent.c_str(), &st) != 0) create_dir(parent, true, mode);
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Something else may create the path after the check above; that counts as already existing,
    // not as a failure.
    if (errno == EEXIST) return false;
    throw_os_error("Cannot create folder", path.string());
  }
  return true;
}

bool is_empty_dir(const fsys::path& path, bool ignore_excluded_children) {
  for (const auto& [name, info] : list_dir(path)) {
    if (!ignore_excluded_children || !is_excluded(name)) return false;
  }
  return true;
}

void make_removable(const fsys::path& path) {
  // A bare name such as "x" has no parent part, so its entry lives in the current folder.
  fsys::path parent = path.has_parent_path() ? path.parent_path() : fsys::path(".");
  add_modes(parent, S_IWUSR);
}

void add_modes(const fsys::path& path, mode_t bits) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw_os_error("Cannot examine", path.string());
  if (S_ISLNK(st.st_mode)) return;  // Linux keeps no modes on links
  mode_t mode = st.st_mode & 07777;
  if ((mode | bits) == mode) return;
  if (::chmod(path.c_str(), mode | bits) != 0) throw_os_error("Cannot change modes of", path.string());
}

void delete_dir(const fsys::path& path) {
  note_blocking_call();
  RLOG_INFO("Permanently deleting dir: {}", path.string());
  make_removable(path);
  if (::rmdir(path.c_str()) != 0) throw_os_error("Cannot delete folder", path.string());
}

void delete_reg(const fsys::path& path) {
  note_blocking_call();
  RLOG_INFO("Permanently deleting: {}", path.string());
  make_removable(path);
  if (::unlink(path.c_str()) != 0) throw_os_error("Cannot delete", path.string());
}

namespace {
// rename(2); 0 or the errno.
int rename_errno(const fsys::path& from, const fsys::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void prepare_move(const fsys::path& old_path, const fsys::path& new_path) {
  make_removable(old_path);
  make_removable(new_path);
}
}  // namespace

void move(const fsys::path& old_path, const fsys::path& new_path) {
  note_blocking_call();
  prepare_move(old_path, new_path);
  rename_noreplace(old_path, new_path);
}

void rename_noreplace(const fsys::path& old_path, const fsys::path& new_path) {
  note_blocking_call();
  const std::string what = "Cannot move " + old_path.string() + " to";
  // The kernel checks the target and renames in one step, so no other process can slip an item in
  // between. A taken name gives EEXIST, which is thrown below and never reaches the fall-back.
  if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0) return;
  const int e = errno;
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) throw_os_error(what, new_path.string(), e);
  // EINVAL also means "a folder into itself": only a file system that cannot
  // take the flag gets the fall-back, and only for a regular file.
  struct stat st;
  if (::lstat(old_path.c_str(), &st) != 0) throw_os_error(what, new_path.string());
  if (!S_ISREG(st.st_mode)) {
    if (e == EINVAL && S_ISDIR(st.st_mode)) {
      // From "/a/b" to "/a/b/c" the relative path is "c", so the folder would move into itself and
      // EINVAL is the true cause. To "/a/bc" it is "../bc", so the refusal is put down to the file
      // system.
      const auto rel = new_path.lexically_relative(old_path);
      if (!rel.empty() && *rel.begin() != "..") throw_os_error(what, new_path.string(), EINVAL);
    }
    throw Error(what + " " + new_path.string() +
                    ": the file system cannot rename without the risk of replacing what is there",
                ENOTSUP);
  }
  rename_by_link(old_path, new_path);
}

void rename_by_link(const fsys::path& old_path, const fsys::path& new_path) {
  const std::string what = "Cannot move " + old_path.string() + " to";
  // link fails with EEXIST when the new name is taken, which keeps the no-replace rule without the
  // rename flag. Until the unlink below, the file has both names.
  if (::link(old_path.c_str(), new_path.c_str()) != 0) {
    const int le = errno;
    // These three describe the paths themselves and keep their own errno; other failures are
    // reported as ENOTSUP with the link error in the text.
    if (le == EEXIST || le == ENOENT || le == ENOTDIR) throw_os_error(what, new_path.string(), le);
    throw Error(what + " " + new_path.string() + ": the file system can neither rename without replacing nor link (" +
                    std::strerror(le) + ")",
                ENOTSUP);
  }
  if (::unlink(old_path.c_str()) != 0) {
    const int ue = errno;
    ::unlink(new_path.c_str());  // the new link only; the file stays at its old name
    throw_os_error("Cannot remove the old name " + old_path.string() + " after linking", new_path.string(), ue);
  }
}

void move_reg(const fsys::path& old_path, const fsys::path& new_path) {
  prepare_move(old_path, new_path);
  int e = rename_errno(old_path, new_path);
  if (e == 0) return;
  if (e == EXDEV) {
    replace_file(old_path, new_path);
    return;
  }
  if (e == EEXIST) {
    RLOG_INFO("Deleting to rename ({}): {}", old_path.string(), new_path.string());
    // Between this deletion and the second rename nothing is at new_path. The second result
    // replaces e, so a further failure reports the later error.
    delete_reg(new_path);
    e = rename_errno(old_path, new_path);
    if (e == 0) return;
  }
  throw_os_error("Cannot move " + old_path.string() + " to", new_path.string(), e);
}

void replace_file(const fsys::path& source, const fsys::path& dest) {
  // Any failure here leads to the copy, not only EXDEV; the copy's own steps then report what is
  // wrong.
  if (rename_errno(source, dest) == 0) return;
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) throw_os_error("Cannot open", source.string());
  struct stat st;
  if (::fstat(in.get(), &st) != 0) throw_os_error("Cannot examine", source.string());
  if (!S_ISREG(st.st_mode)) throw Error("Cannot copy " + source.string() + ": not a regular file", EINVAL);

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The temporary file shares the folder of dest so that the final rename stays within one file
  // system and replaces dest in one step.
  const fsys::path parent = dest.has_parent_path() ? dest.parent_path() : fsys::path(".");
  UniqueFd out;
  fsys::path tmp;
  // O_EXCL makes a name already in use fail with EEXIST, which draws another number; any other
  // error ends the search at once.
  for (int i = 0; i < 100 && !out; ++i) {
    tmp = parent / (".ruvela-" + std::to_string(rng() % 1000000000ULL) + ".tmp");
    out = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
    if (!out && errno != EEXIST) throw_os_error("Cannot create", tmp.string());
  }
  if (!out) throw Error("Cannot create a temporary file in " + parent.string(), EEXIST);
  // Once the temporary file exists, failures up to the rename go through here so that it is not
  // left behind; dest and source are still untouched then.
  auto fail = [&](const std::string& what, int e) {
    ::unlink(tmp.c_str());
    throw_os_error(what, dest.string(), e);
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Cannot read " + source.string() + " for", errno);
    if (n == 0) break;
    // write may take less than asked: if 40000 of 65536 bytes go out, the next round writes the
    // remaining 25536 from offset 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail("Cannot write", errno);
      off += w;
    }
  }
  // Set after the last write, since writing would move the modification time to now again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  // The data must reach the disk before the rename, or a crash could leave dest naming a file
  // without its contents.
  if (::fsync(out.get()) != 0) fail("Cannot flush", errno);
  // release gives up ownership first, so the destructor cannot close the same number a second
  // time.
  if (::close(out.release()) != 0) fail("Cannot close", errno);
  if (int e = rename_errno(tmp, dest)) fail("Cannot rename " + tmp.string() + " to", e);
  // The source goes last: if this fails, dest is already complete and both copies remain.
  if (::unlink(source.c_str()) != 0) throw_os_error("Cannot delete", source.string());
}

void set_mtime(const fsys::path& path, double mtime) {
  // Rounding down keeps the nanoseconds non-negative for times before the epoch: -0.25 becomes -1
  // second plus 750000000 ns.
  double whole = std::floor(mtime);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(whole);
  // A fraction such as 0.9999999996 rounds to 1000000000, which utimensat refuses, hence the upper
  // bound.
  times[1].tv_nsec = std::min(999999999L, static_cast<long>(std::llround((mtime - whole) * 1e9)));
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw_os_error("Cannot set the modification time of", path.string());
}

UniqueFd open_reg(const fsys::path& path, int flags, mode_t mode) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is cleared again below.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!fd) {
    int e = errno;
    if (e == ENAMETOOLONG || e == EINVAL)
      throw InvalidFilenameError("Invalid file name " + path.string() + ": " + std::strerror(e), e);
    throw_os_error("Cannot open", path.string(), e);
  }
  struct stat st;
  // Examining the descriptor and not the path makes sure the checked item is the opened one, even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) throw_os_error("Cannot examine", path.string());
  if (!S_ISREG(st.st_mode)) throw_os_error("Cannot open", path.string(), S_ISDIR(st.st_mode) ? EISDIR : ENXIO);
  // The flag stays when the caller asked for it.
  if (!(flags & O_NONBLOCK)) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void rmtree(const fsys::path& path, bool ignore_errors, RmtreeErrorHandler onerror) {
  // ignore_errors takes precedence over onerror. One handler is then used for the whole tree,
  // which lets the recursion keep the chosen behaviour.
  RmtreeErrorHandler handler;
  if (ignore_errors) handler = [](std::string_view, const fsys::path&, std::exception_ptr) {};
  else if (onerror) handler = std::move(onerror);
  else handler = [](std::string_view, const fsys::path&, std::exception_ptr e) { std::rethrow_exception(e); };

  // A handler that returns lets the deletion go on with the next step; one that throws, as the
  // default does, ends it. Exceptions other than Error pass straight through.
  auto guarded = [&](std::string_view step, const fsys::path& p, auto&& f) {
    try {
      f();
    } catch (const Error&) {
      handler(step, p, std::current_exception());
    }
  };

  guarded("chmod", path, [&] { make_removable(path); });
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw_os_error("Cannot delete tree", path.string());
  if (S_ISLNK(st.st_mode)) {
    guarded("unlink", path, [&] {
      if (::unlink(path.c_str()) != 0) throw_os_error("Cannot delete", path.string());
    });
    return;
  }
  std::vector<std::pair<std::string, std::optional<FileInfo>>> entries;
  // If the listing fails and the handler returns, entries stays empty and the rmdir below is still
  // tried.
  guarded("listdir", path, [&] { entries = list_dir(path); });
  for (const auto& [name, info] : entries) {
    const fsys::path child = path / name;
    // A link to a folder has type LINK and is unlinked, never entered. An entry that could not be
    // examined is also tried with unlink.
    if (info && info->type == FileType::DIR) {
      rmtree(child, false, handler);
    } else {
      guarded("unlink", child, [&] {
        make_removable(child);
        if (::unlink(child.c_str()) != 0) throw_os_error("Cannot delete", child.string());
      });
    }
  }
  guarded("rmdir", path, [&] {
    if (::rmdir(path.c_str()) != 0) throw_os_error("Cannot delete folder", path.string());
  });
}

std::string new_name(const fsys::path& parent, std::string_view requested, const std::optional<std::string>& node_id) {
  const std::string name = sanitize_name(requested, parent);
  for (int attempt = 1; attempt <= 1023; ++attempt) {
    std::string candidate = counted_name(name, attempt);
    auto info = get_file_info(join_name(parent, candidate));
    if (!info || (node_id && info->node_id == *node_id)) return candidate;
  }
  throw Error("Can't use '" + std::string(requested) + "' under '" + parent.string() + "'.");
}

fsys::path get_temp_path() { return fsys::temp_directory_path(); }

}  // namespace ruvela::fs
