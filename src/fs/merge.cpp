/*
 * Moves or merges one folder tree into another so that the whole operation either ends or is taken
 * back. A run hands its body to TreeMerge, which walks the source, renames entries into the target
 * and appends one Step for each change made on disk. Once a rename fails because the two places
 * are on different devices, that entry and the later ones are copied instead, and their sources
 * stay. Cancellation travels as a private exception, and it and real failures both lead to an undo
 * that replays the steps backwards. Nothing already in the target is overwritten: a clashing item
 * takes a free name first.
 */
#include "fs/merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fs/blocking.h"
#include "fs/errors.h"
#include "fs/file_info.h"
#include "fs/file_ops.h"
#include "fs/naming.h"
#include "utils/log.h"

namespace ruvela::fs {
namespace fsys = std::filesystem;

// Compares the device and inode of the folder with those of its ".." entry. A folder on device 5
// whose parent is on device 2 is a root, as the device changes at a mount point. Throws when
// either cannot be examined.
bool is_volume_root(const fsys::path& path) {
  note_blocking_call();
  struct stat st, up;
  if (::stat(path.c_str(), &st) != 0) throw_os_error("Cannot examine", path.string());
  const fsys::path parent = path / "..";
  if (::stat(parent.c_str(), &up) != 0) throw_os_error("Cannot examine", parent.string());
  // "/" is its own parent.
  return st.st_dev != up.st_dev || st.st_ino == up.st_ino;
}

namespace {

// Reads until `size` bytes or the end of the file; the count read.
std::size_t read_full(int fd, char* buf, std::size_t size, const fsys::path& path) {
  // A single read may return fewer bytes than asked for, so the loop goes on until the buffer is
  // full. Callers can then take a count below size as the end of the file.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error("Cannot read", path.string());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Writes everything, resuming after partial writes and signals. With size 0 it makes no system
// call, which happens on the last round for a file whose length is an exact multiple of kChunk.
void write_full(int fd, const char* buf, std::size_t size, const fsys::path& path) {
  for (std::size_t off = 0; off < size;) {
    const ssize_t w = ::write(fd, buf + off, size - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw_os_error("Cannot write", path.string());
    off += static_cast<std::size_t>(w);
  }
}

// Examines the item itself, so a link yields its own mode and times.
struct stat lstat_of(const fsys::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw_os_error("Cannot examine", path.string());
  return st;
}

// Modification time (and access time) of an item, never of a link's target.
void set_times(const fsys::path& path, const struct stat& st) {
  // The call takes the access time first and the modification time second.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

constexpr std::size_t kChunk = 1 << 16;

}  // namespace

// True only for two regular files of equal size, with modification times less than one second
// apart and equal bytes. The cheap checks come first, so files whose times are 10.0 and 11.0 count
// as different without being opened.
bool is_same_file_content(const fsys::path& a, const fsys::path& b) {
  note_blocking_call();
  const auto ia = get_file_info(a);
  const auto ib = get_file_info(b);
  if (!ia || !ib || ia->type != FileType::REG || ib->type != FileType::REG) return false;
  if (ia->size != ib->size || std::fabs(ia->mtime - ib->mtime) >= 1.0) return false;
  UniqueFd fa = open_reg(a, O_RDONLY);
  UniqueFd fb = open_reg(b, O_RDONLY);
  std::vector<char> ba(kChunk), bb(kChunk);
  for (;;) {
    const std::size_t na = read_full(fa.get(), ba.data(), kChunk, a);
    const std::size_t nb = read_full(fb.get(), bb.data(), kChunk, b);
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    // A short chunk is the end of both files, since na equals nb here. For 65536 bytes the first
    // round fills the buffer and the second reads 0 and ends the loop.
    if (na < kChunk) return true;
  }
}

namespace {

// Thrown inside a merge when it is cancelled; caught where it started.
struct Stopped {};

// One step of a merge, and how it is taken back.
struct Step {
  enum class Kind {
    MOVED,          // `from` was moved to `to`: moved back
    RENAMED_ASIDE,  // the item at `from` was renamed to its free name `to`: renamed back
    REMOVED_DIR,    // the empty folder `from` was removed: made again with `st`'s modes and times
    CREATED,        // `to` was created by a copy: removed
  };
  Kind kind;
  fsys::path from;
  fsys::path to;
  // Recorded modes and times. For CREATED, undo uses only the file type, to choose between rmdir
  // and unlink; a copied regular file leaves this zeroed, which is not a folder and so means
  // unlink.
  struct stat st {};
};

// Holds the state of one merge or move. The methods that change the disk belong inside run,
// because only run catches Stopped and undoes the recorded steps.
class TreeMerge {
 public:
  TreeMerge(const std::atomic<bool>& cancelled, const MergeObserver& observe)
      : cancelled_(cancelled), observe_(observe) {}

  // Runs `body`; true when it ended, false when it was cancelled. Undone
  // when it did not end; a failure is thrown after the undo.
  template <class F>
  bool run(F body) {
    try {
      body();
      return true;
    } catch (const Stopped&) {
      RLOG_INFO("Cancelled: undoing {} step(s)", steps_.size());
      undo();
      return false;
    } catch (...) {
      RLOG_WARNING("Failed: undoing {} step(s)", steps_.size());
      undo();
      throw;
    }
  }

  // Ends the run by throwing, so cancellation unwinds through any depth of recursion.
  void check() const {
    if (cancelled_.load()) throw Stopped{};
  }

  // Before each entry.
  void next(const fsys::path& from) const {
    // The observer is called before the flag is read, so a cancellation it sets itself takes
    // effect before this entry is touched.
    if (observe_) observe_(from);
    check();
  }

  // Moves the entries of source into target, recursing where both sides have a folder. The top
  // source folder itself is not removed here.
  void merge(const fsys::path& source, const fsys::path& target) {
    for (const auto& [name, info] : list_dir(source)) {
      if (!info) continue;  // gone meanwhile
      const fsys::path from = join_name(source, name);
      next(from);
      const fsys::path to = join_name(target, name);
      const auto there = get_file_info(to);
      if (!there) {
        move_or_copy(from, to, *info);
        continue;
      }
      if (info->is_dir() && there->is_dir()) {
        // An empty folder in the way is removed so that the whole source folder can go over in one
        // rename. When copying there is no such gain, so the existing folder is filled instead.
        if (!copying_ && is_empty_dir(to)) {
          remove_empty_dir(to);
          move_or_copy(from, to, *info);
        } else {
          // Read before the recursion, because moving entries out changes the folder's
          // modification time and undo must restore the earlier one.
          const struct stat kept = lstat_of(from);
          merge(from, to);
          remove_emptied_dir(from, kept);
        }
        continue;
      }
      if (is_same_file_content(from, to)) {
        RLOG_INFO("The same file is at both places; left with the previous folder: {}", from.string());
        continue;
      }
      // Both are kept: the one there takes its free name.
      const fsys::path aside = join_name(target, new_name(target, name));
      RLOG_INFO("Keeping both: {} is renamed to {}", to.string(), aside.filename().string());
      move(to, aside);
      // Recorded before the new item takes the name. Undo, going backwards, thus frees the name
      // first and then gives it back to the item set aside.
      steps_.push_back({Step::Kind::RENAMED_ASIDE, to, aside});
      move_or_copy(from, to, *info);
    }
  }

  // `to`: nothing is there.
  void move_or_copy(const fsys::path& from, const fsys::path& to, const FileInfo& info) {
    check();
    if (!copying_) {
      try {
        move(from, to);
        steps_.push_back({Step::Kind::MOVED, from, to});
        return;
      } catch (const Error& e) {
        // Only a change of device leads to copying; other errors end the run. The failed rename
        // recorded no step, so there is nothing to take back for it.
        if (e.code() != EXDEV) throw;
      }
      RLOG_INFO("{} and {} are on different devices: copying from here on", from.string(), to.string());
      copying_ = true;
    }
    copy_entry(from, to, info);
  }

  void remove_empty_dir(const fsys::path& dir) {
    // Taken before make_removable, so that undo restores the modes the folder had on entry.
    const struct stat st = lstat_of(dir);
    make_removable(dir);
    if (::rmdir(dir.c_str()) != 0) throw_os_error("Cannot delete folder", dir.string());
    steps_.push_back({Step::Kind::REMOVED_DIR, dir, {}, st});
  }

 private:
  // A source folder whose entries were moved out; what was skipped or
  // copied keeps it.
  void remove_emptied_dir(const fsys::path& dir, const struct stat& kept) {
    if (::rmdir(dir.c_str()) == 0) {
      steps_.push_back({Step::Kind::REMOVED_DIR, dir, {}, kept});
      return;
    }
    const int e = errno;
    // Either code can report a folder that still has entries, which is the normal outcome when
    // something was skipped or copied.
    if (e == ENOTEMPTY || e == EEXIST) return;
    RLOG_WARNING("While removing current path {}: {}", dir.string(), std::strerror(e));
  }

  // Copies one entry and leaves the source in place. Folders recurse through here directly,
  // calling next for each child.
  void copy_entry(const fsys::path& from, const fsys::path& to, const FileInfo& info) {
    check();
    switch (info.type) {
      case FileType::REG:
        copy_reg(from, to);
        steps_.push_back({Step::Kind::CREATED, {}, to});
        break;
      case FileType::DIR: {
        const struct stat st = lstat_of(from);
        // Writable by us while it fills; its own modes once full.
        if (::mkdir(to.c_str(), 0700) != 0) throw_os_error("Cannot create folder", to.string());
        // Recorded before the children, so a copy that stops halfway can be undone: backwards, the
        // children are removed first and rmdir then finds the folder empty.
        steps_.push_back({Step::Kind::CREATED, {}, to, st});
        for (const auto& [name, child] : list_dir(from)) {
          if (!child) continue;
          const fsys::path child_from = join_name(from, name);
          next(child_from);
          copy_entry(child_from, join_name(to, name), *child);
        }
        ::chmod(to.c_str(), st.st_mode & 07777);
        // Set after filling, since each new child changes the folder's modification time.
        set_times(to, st);
        break;
      }
      case FileType::LINK: {
        const struct stat st = lstat_of(from);
        // Some file systems report size 0 for a link, hence the PATH_MAX fallback. readlink adds
        // no terminator, so the string is cut to the returned length.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0) throw_os_error("Cannot read link", from.string());
        target.resize(static_cast<std::size_t>(n));
        if (::symlink(target.c_str(), to.c_str()) != 0) throw_os_error("Cannot create link", to.string());
        steps_.push_back({Step::Kind::CREATED, {}, to, st});
        set_times(to, st);
        break;
      }
      default:
        // A device or pipe stays with the previous folder.
        RLOG_WARNING("Not copied (neither file, folder nor link): {}", from.string());
    }
  }

  // Written beside `to` under an excluded temporary name and renamed into
  // place without replacing anything, so `to` is never seen half written.
  void copy_reg(const fsys::path& from, const fsys::path& to) {
    UniqueFd in = open_reg(from, O_RDONLY);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) throw_os_error("Cannot examine", from.string());
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const fsys::path parent = to.parent_path();
    UniqueFd out;
    fsys::path tmp;
    for (int i = 0; i < 100 && !out; ++i) {
      tmp = parent / (".ruvela-" + std::to_string(rng() % 1000000000ULL) + ".tmp");
      out = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      // A name already taken leads to another draw, up to 100 times; any other error is final.
      if (!out && errno != EEXIST) throw_os_error("Cannot create", tmp.string());
    }
    if (!out) throw Error("Cannot create a temporary file in " + parent.string(), EEXIST);
    try {
      std::vector<char> buf(kChunk);
      for (;;) {
        // Checked for each chunk of 64 KiB, so cancelling does not wait for a large file to
        // finish.
        check();
        const std::size_t n = read_full(in.get(), buf.data(), kChunk, from);
        write_full(out.get(), buf.data(), n, tmp);
        if (n < kChunk) break;
      }
      ::fchmod(out.get(), st.st_mode & 07777);
      // Applied after the last write, which would otherwise change the modification time. Keeping
      // the source's time also lets is_same_file_content recognise the copy in a later merge.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::futimens(out.get(), times);
      // The data is flushed before the rename, so the final name does not appear ahead of its
      // contents.
      if (::fsync(out.get()) != 0) throw_os_error("Cannot flush", tmp.string());
      // release gives up ownership first, so the descriptor is not closed a second time by the
      // destructor.
      if (::close(out.release()) != 0) throw_os_error("Cannot close", tmp.string());
      rename_noreplace(tmp, to);
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }

  void undo() noexcept {
    // Folders made again get their modes and times last: entries move back
    // into them first, which needs them writable and changes their times.
    std::vector<std::pair<fsys::path, struct stat>> remade;
    // Newest first, because later steps rely on earlier ones. A step that fails is logged and the
    // rest are still tried.
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      try {
        switch (it->kind) {
          case Step::Kind::MOVED:
          case Step::Kind::RENAMED_ASIDE:
            rename_noreplace(it->to, it->from);
            break;
          case Step::Kind::REMOVED_DIR:
            if (::mkdir(it->from.c_str(), 0700) != 0) throw_os_error("Cannot create folder", it->from.string());
            remade.emplace_back(it->from, it->st);
            break;
          case Step::Kind::CREATED: {
            make_removable(it->to);
            const bool dir = S_ISDIR(it->st.st_mode);
            if ((dir ? ::rmdir(it->to.c_str()) : ::unlink(it->to.c_str())) != 0) {
              throw_os_error("Cannot remove the copy", it->to.string());
            }
            break;
          }
        }
      } catch (const std::exception& e) {
        RLOG_ERROR("While undoing a merge: {}", e.what());
      }
    }
    for (const auto& [dir, st] : remade) {
      ::chmod(dir.c_str(), st.st_mode & 07777);
      set_times(dir, st);
    }
    steps_.clear();
  }

  const std::atomic<bool>& cancelled_;
  const MergeObserver& observe_;
  // Set at the first change of device and kept for the rest of the run.
  bool copying_ = false;
  // Appended to only after a change has succeeded, so undo does not reverse something that never
  // happened.
  std::vector<Step> steps_;
};

// Called before anything changes. Without it, a copy could descend into the folder it is creating.
void refuse_nested(const fsys::path& source, const fsys::path& target) {
  if (is_under(source, target)) {
    throw Error("Cannot move " + source.string() + " into a folder inside it: " + target.string(), EINVAL);
  }
}

}  // namespace

// Returns true when merged, false when cancelled and undone; failures are thrown.
bool merge_folder(const fsys::path& source, const fsys::path& target, const std::atomic<bool>& cancelled,
                  const MergeObserver& observe) {
  note_blocking_call();
  refuse_nested(source, target);
  TreeMerge merge(cancelled, observe);
  return merge.run([&] { merge.merge(source, target); });
}

// Unlike merge_folder, needs the target to be missing or an empty folder, and moves source as a
// single entry. If that needs a copy, source remains.
bool move_folder(const fsys::path& source, const fsys::path& target, const std::atomic<bool>& cancelled,
                 const MergeObserver& observe) {
  note_blocking_call();
  refuse_nested(source, target);
  const auto info = get_file_info(source);
  // The error code is passed explicitly, as the empty result stands for a missing source.
  if (!info) throw_os_error("Cannot examine", source.string(), ENOENT);
  const auto there = get_file_info(target);
  if (there && !there->is_dir()) {
    throw Error("Cannot move " + source.string() + " to " + target.string() + ": a file is there", ENOTDIR);
  }
  if (there && !is_empty_dir(target)) {
    throw Error("Cannot move " + source.string() + " to " + target.string() + ": the folder there is not empty",
                ENOTEMPTY);
  }
  TreeMerge merge(cancelled, observe);
  return merge.run([&] {
    merge.next(source);
    if (there) merge.remove_empty_dir(target);
    merge.move_or_copy(source, target, *info);
  });
}

}  // namespace ruvela::fs
