#pragma once
// Naming rules of the local disk: which names are never synced, how names from
// the cloud are made safe for a file-system type, and how a path is joined
// from an outside name without leaving its parent. Pure functions, callable
// from any thread, except those marked blocking.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/file_info.h"

namespace ruvela::fs {

// Names never synced, compared after lower-casing (see is_excluded).
inline constexpr std::array<std::string_view, 17> kExcludedNames = {
    "thumbs.db",        "icon\r",      ".ds_store",    ".appledouble",          "desktop.ini",
    "..namedfork",      ".ruvela",     ".ruvela-trash", "$recycle.bin",          ".fseventsd",
    ".spotlight-v100",  ".trashes",    ".documentrevisions-v100", ".temporaryitems", ".dropbox",
    ".dropbox.attr",    ".dropbox.cache"};

// Longest name, in bytes of UTF-8, that sanitising and new_name produce (below
// 255 so that suffixes such as " (12)" or a temporary name still fit).
inline constexpr std::size_t kMaxNameBytes = 241;

// True for bookkeeping names of this and other programs that are never synced:
// the names of kExcludedNames, and (after ASCII lower-casing) names that
//   end with ".ruveladl", ".tmp", "___jb_tmp___", "___jb_old___", ".swp", "~",
//   ".asta.bak" or ".idlk"; start with ".~lock", "~$", ".~$", "._" or ".trash-";
//   contain "(autosaved)"; or start and end with "#".
bool is_excluded(std::string_view name);

// True for the names the desktop gives new items: a folder whose name starts
// with "Untitled Folder", anything else starting with "Untitled Document".
bool is_default_temporary_name(FileType type, std::string_view name);

// The characters that a file-system type refuses in names ("/" for ext4, apfs
// and unknown types; the NTFS set for fuseblk, exfat, vfat and ntfs: backslash,
// "/", ":", "*", "?", '"', "<", ">", "|" and codes 0 to 31).
std::string_view invalid_name_chars(std::string_view fs_type);

// Makes a name from outside usable as one entry on a volume of `fs_type`
// (empty: unknown type):
//   1. trailing blanks are removed;
//   2. every character of invalid_name_chars(fs_type), and NUL on every type,
//      becomes "_";
//   3. a name longer than kMaxNameBytes is shortened (shorten_name);
//   4. "" becomes "_", "." becomes "_" and ".." becomes "__".
// The result is never "", "." or "..", never holds "/" or NUL, and is never
// longer than kMaxNameBytes. Sanitising a sanitised name changes nothing.
std::string sanitize_name_for_type(std::string_view name, std::string_view fs_type);

// sanitize_name_for_type with the type of the volume that holds `dir_path`
// (get_fs_type; the default rules when absent). Blocking: reads the mount table
// when a folder is given and the name is not one that every type keeps as it is.
std::string sanitize_name(std::string_view name, const std::optional<std::filesystem::path>& dir_path = {});

// A name whose UTF-8 form is longer than kMaxNameBytes becomes the first n
// characters, "..." and the last n characters, with n starting at 119 and
// falling until it fits; the extension thus survives in the tail. Characters
// are UTF-8 sequences (a stray byte counts as one character, and a sequence is
// never cut). Shorter names are returned unchanged.
std::string shorten_name(std::string_view name);

// The name with counter `n` (from 2) before its extension, as the engine
// names a second item of one name: "a.txt", 2 -> "a (2).txt"; a leading dot
// starts no extension (".profile" -> ".profile (2)"). n = 1 gives the name.
std::string counted_name(std::string_view name, int n);

// True when `name` can be one entry directly under a folder: not empty, not
// "." or "..", and without "/" or NUL.
bool is_single_component(std::string_view name);

// `parent / name` for a name from outside. Throws UnsafePathError when the
// name is not a single component (is_single_component), so the result always
// lies directly under `parent`.
std::filesystem::path join_name(const std::filesystem::path& parent, std::string_view name);

// `base / relative` for a relative path from outside, made of components that
// each pass is_single_component (empty components from doubled or trailing
// slashes are skipped). Throws UnsafePathError for an absolute path, a "." or
// ".." component, a NUL, or an empty result, so the result always lies strictly
// under `base` (lexically; symbolic links inside `base` are not resolved).
std::filesystem::path join_relative(const std::filesystem::path& base, std::string_view relative);

// True when `path` is `base` or lies under it, comparing normalised paths
// component by component (so "/a/bc" is not under "/a/b").
bool is_under(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace ruvela::fs
