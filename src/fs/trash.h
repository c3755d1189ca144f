#pragma once
// Moving items to the user's trash as the freedesktop.org Trash standard
// defines: the home trash ($XDG_DATA_HOME/Trash) for items on its device, else
// the trash of the item's volume ($topdir/.Trash/$uid when $topdir/.Trash is a
// real folder with the sticky bit, else $topdir/.Trash-$uid). Every function
// here is blocking: call it on a worker thread (async_fs.h), never on the core
// loop.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ruvela::fs {

// A trash folder (holding files/ and info/).
struct TrashDir {
  std::filesystem::path path;
  // The volume's top directory for a volume trash, whose .trashinfo paths are
  // relative to it; absent for the home trash, whose paths are absolute.
  std::optional<std::filesystem::path> topdir;
  bool operator==(const TrashDir&) const = default;
};

// Where one trashed item went.
struct TrashedItem {
  std::filesystem::path files_path;  // the item inside files/
  std::filesystem::path info_path;   // its .trashinfo inside info/
};

// $XDG_DATA_HOME/Trash when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/Trash (HOME from the environment or the password
// database). Throws TrashError when neither is known.
std::filesystem::path home_trash_dir();

// The trash folder of the volume whose top directory is `topdir`, created
// (mode 0700) when missing: `topdir/.Trash/<uid>` when `topdir/.Trash` is a
// folder, not a symbolic link, with the sticky bit; otherwise, or when that
// cannot be used, `topdir/.Trash-<uid>`. A folder is used only when it is a real
// folder (not a symbolic link) owned by `uid`. Throws TrashError when neither
// can be used.
TrashDir volume_trash_dir(const std::filesystem::path& topdir, uid_t uid);

// The trash folder for an item on device `item_dev` whose volume's top
// directory is `topdir`: `home_trash` (created when missing) when it lies on
// that device, else volume_trash_dir(topdir, uid). Throws TrashError.
TrashDir choose_trash_dir(dev_t item_dev, const std::filesystem::path& topdir,
                          const std::filesystem::path& home_trash, uid_t uid);

// The highest folder above `path` (inclusive) that is still on `path`'s device:
// the mount point of its volume. Throws Error when `path` cannot be examined.
std::filesystem::path find_topdir(const std::filesystem::path& path);

// A path as the .trashinfo "Path" key holds it: every byte except letters,
// digits, "-", "_", ".", "~" and "/" becomes "%XX" (upper-case hex).
std::string percent_encode_path(std::string_view path);

// The local time of `t` as "YYYY-MM-DDThh:mm:ss".
std::string format_deletion_date(std::time_t t);

// The text of a .trashinfo file for the (already relative or absolute) path.
std::string trashinfo_text(std::string_view path, std::time_t deleted_at);

struct TrashOptions {
  // The home trash to use; home_trash_dir() when absent.
  std::optional<std::filesystem::path> home_trash;
};

// Logs "Moving to trash: <path>" and moves the item (not following a final
// symbolic link; a folder with its whole tree) into the trash chosen by
// choose_trash_dir. The .trashinfo is created first, exclusively, under the
// first free name of "name", "name.2", "name.3", … (a name too long to carry
// the ".trashinfo" suffix is shortened), written and flushed to disk; then the
// item is renamed into files/ without replacing anything there. A crash leaves
// at worst an orphan .trashinfo, never an orphan item; a failed move removes
// the .trashinfo again. When the home trash shares the item's device but not
// its mount (a bind mount, so the rename fails with EXDEV), the volume's own
// trash takes the item instead.
// Throws Error when the item cannot be examined or moved (code() is the errno;
// ENOENT for a missing item), TrashError when no trash folder can take it.
TrashedItem move_to_trash(const std::filesystem::path& path, const TrashOptions& options = {});

}  // namespace ruvela::fs
