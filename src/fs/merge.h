#pragma once
// Moving a folder tree to a new place, or into a folder that is there
// already, so that a cancellation or a failure midway leaves things as they
// were: every step is recorded, and taken back in reverse order when the
// whole cannot finish. Nothing is ever overwritten or deleted for good: an
// item in the way is renamed to its free name, and the only folders removed
// are empty ones (put back on an undo).
//
// Blocking: run these on a worker thread (async::exec), never on the core
// loop. `cancelled` may be set from any thread; it is read before each entry.

#include <atomic>
#include <filesystem>
#include <functional>

namespace ruvela::fs {

// True when `path` is the top folder of its volume (a mount point, or "/"):
// such a folder can be neither renamed nor removed, only filled and emptied.
// Throws Error when it cannot be examined.
bool is_volume_root(const std::filesystem::path& path);

// True when both are regular files whose modification times differ by less
// than a second, whose sizes are equal and whose contents are equal byte for
// byte. Time and size alone are not enough: two different files of the same
// size saved within the same second would look the same.
bool is_same_file_content(const std::filesystem::path& a, const std::filesystem::path& b);

// Called with the source path of each entry before it is handled (also of
// each entry of a folder being copied); an error it throws is a failure of
// the merge, undone like any other.
using MergeObserver = std::function<void(const std::filesystem::path&)>;

// Merges the folder `source` into the existing folder `target`, entry by
// entry of `source`:
//   - nothing of that name in `target`: the entry is moved there;
//   - both folders: a non-empty target folder is merged recursively, and the
//     emptied source folder is removed (a failure other than "not empty" is
//     logged as a warning, "While removing current path"); an empty target
//     folder is removed and the source folder moved in its place;
//   - the same file at both places (is_same_file_content): the entry is
//     skipped and stays in `source`;
//   - otherwise the target's item is renamed to its free name (new_name) and
//     the entry moved in, so that both are kept.
// Where a move fails across devices (EXDEV), that entry and all that follow
// are copied instead (files with their permission bits and modification
// times, folder trees, symbolic links as links; merging into folders that
// exist), by the same rules; copied sources stay where they are.
// Gives true when done. When `cancelled` is set, every step made so far is
// taken back (moves moved back, renamed items given their names again,
// removed empty folders made again, copies removed: only what this merge
// created) and it gives false. Any other failure is undone the same way and
// then thrown (Error, with the errno as code()). A `target` inside `source`
// is refused with Error EINVAL before anything is touched.
bool merge_folder(const std::filesystem::path& source, const std::filesystem::path& target,
                  const std::atomic<bool>& cancelled, const MergeObserver& observe = {});

// Moves the folder `source` to `target`, where nothing is or an empty folder
// is (removed first, and made again on an undo): one rename, or across
// devices a copy of the tree, whose source stays where it is. Anything else
// at `target` is refused with Error (ENOTEMPTY, or ENOTDIR for a file) before
// anything is touched. Gives true when done, false when cancelled (undone);
// failures are undone and thrown, as merge_folder.
bool move_folder(const std::filesystem::path& source, const std::filesystem::path& target,
                 const std::atomic<bool>& cancelled, const MergeObserver& observe = {});

}  // namespace ruvela::fs
