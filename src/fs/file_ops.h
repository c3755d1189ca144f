#pragma once
// Creating, moving and deleting items on the local disk, and choosing free
// names. Every function here is blocking: call it on a worker thread
// (async_fs.h), never on the core loop. Errors are Error (code() holds the
// errno) unless stated otherwise.

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ruvela::fs {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  int get() const { return fd_; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when anything is at `path`, a dangling symbolic link included.
// Call it qualified (fs::exists): argument-dependent lookup also finds
// std::filesystem::exists, which follows links.
bool exists(const std::filesystem::path& path);

// Creates the folder (with its missing parents when `recursive`); true when
// created, false when something already existed at the path (nothing changes).
bool create_dir(const std::filesystem::path& path, bool recursive = false, mode_t mode = 0777);

// True when the folder has no entries, or, with `ignore_excluded_children`,
// when every entry's name is excluded (is_excluded). Throws Error when it cannot
// be listed.
bool is_empty_dir(const std::filesystem::path& path, bool ignore_excluded_children = false);

// Logs "Permanently deleting dir: <path>", makes it removable and removes the
// (empty) folder.
void delete_dir(const std::filesystem::path& path);

// Logs "Permanently deleting: <path>", makes it removable and removes the file.
void delete_reg(const std::filesystem::path& path);

// Makes the old item removable, adds the owner-write bit to the new parent
// folder, and renames without ever replacing what is at `new_path`
// (rename_noreplace). Every move and rename the sync engine makes goes here.
void move(const std::filesystem::path& old_path, const std::filesystem::path& new_path);

// Renames `old_path` to `new_path` only when nothing is at `new_path`, in one
// step (renameat2 with RENAME_NOREPLACE): an item created there by someone
// else at any moment before is never overwritten; it fails with Error code
// EEXIST instead. Where the file system refuses the flag, a regular file is
// renamed by linking it at the new name (which also fails when the name is
// taken) and unlinking the old one; anything else fails with Error code
// ENOTSUP naming the file system's refusal.
void rename_noreplace(const std::filesystem::path& old_path, const std::filesystem::path& new_path);
// The fall-back of rename_noreplace for a regular file: link, then unlink.
void rename_by_link(const std::filesystem::path& old_path, const std::filesystem::path& new_path);

// A replacing move for the daemon's own files (logs): across devices copies
// and deletes instead (replace_file); when the target exists (EEXIST) logs "Deleting to rename (<old>): <new>", deletes the
// target and renames again.
void move_reg(const std::filesystem::path& old_path, const std::filesystem::path& new_path);

// A move of a regular file that also works across devices: the copy is written
// beside `dest` under a temporary excluded name, flushed, and renamed over
// `dest` before `source` is deleted, so an interruption never leaves `dest`
// half written.
void replace_file(const std::filesystem::path& source, const std::filesystem::path& dest);

// Sets the modification time (seconds since the epoch) and the access time to
// now. A symbolic link's own times are set, never its target's.
void set_mtime(const std::filesystem::path& path, double mtime);

// Opens a regular file with open(2) `flags` and `mode` (O_CLOEXEC and
// O_NOFOLLOW are added). Throws InvalidFilenameError for ENAMETOOLONG and
// EINVAL, Error for other failures; an item that is not a regular file (a
// symbolic link, folder, FIFO or device) is refused with Error without
// blocking (code ELOOP for a link, EISDIR for a folder, ENXIO for others).
UniqueFd open_reg(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// Adds the owner-write bit to the item's parent folder.
void make_removable(const std::filesystem::path& path);

// ORs `bits` into the item's permission bits (examined without following a
// link; a symbolic link is left as it is); changes the item only when the
// result differs.
void add_modes(const std::filesystem::path& path, mode_t bits);

// What rmtree reports to its handler: the failed step ("listdir", "unlink",
// "rmdir"), the path, and the error.
using RmtreeErrorHandler = std::function<void(std::string_view step, const std::filesystem::path&, std::exception_ptr)>;

// Deletes a folder tree without following symbolic links (a link is deleted
// itself). Failures go to `onerror`; with `ignore_errors` they are ignored;
// without either they are thrown. A path that cannot be examined throws Error.
void rmtree(const std::filesystem::path& path, bool ignore_errors = false, RmtreeErrorHandler onerror = {});

// A free name under `parent` for `requested` (sanitised for the parent's
// volume and shortened): "report.pdf", then "report (2).pdf" … "report
// (1023).pdf"; a name is free when nothing is there, or when the item there has
// `node_id` (the item may keep its own name). Throws Error "Can't use 'name'
// under 'parent'." when all are taken.
std::string new_name(const std::filesystem::path& parent, std::string_view requested,
                     const std::optional<std::string>& node_id = {});

// The system's temporary folder.
std::filesystem::path get_temp_path();

}  // namespace ruvela::fs
