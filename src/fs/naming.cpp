#include "fs/naming.h"

#include <algorithm>
#include <vector>

#include "fs/errors.h"
#include "fs/volumes.h"

namespace ruvela::fs {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::string_view kDefaultInvalidChars = "/";
// Backslash, slash, : * ? " < > | and every code from 0 to 31 (line feed included).
constexpr char kNtfsInvalidCharsData[] =
    "\\/:*?\"<>|"
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f";
constexpr std::string_view kNtfsInvalidChars(kNtfsInvalidCharsData, sizeof kNtfsInvalidCharsData - 1);

// Byte length of the UTF-8 sequence starting at s[i]; a stray or truncated
// sequence counts as one byte.
std::size_t char_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

bool is_excluded(std::string_view name) {
  const std::string lower = ascii_lower(name);
  const std::string_view n = lower;
  if (std::ranges::find(kExcludedNames, n) != kExcludedNames.end()) return true;
  for (std::string_view suffix :
       {".ruveladl", ".tmp", "___jb_tmp___", "___jb_old___", ".swp", "~", ".asta.bak", ".idlk"}) {
    if (n.ends_with(suffix)) return true;
  }
  for (std::string_view prefix : {".~lock", "~$", ".~$", "._", ".trash-"}) {
    if (n.starts_with(prefix)) return true;
  }
  if (n.find("(autosaved)") != std::string_view::npos) return true;
  return n.size() >= 2 && n.front() == '#' && n.back() == '#';
}

bool is_default_temporary_name(FileType type, std::string_view name) {
  return name.starts_with(type == FileType::DIR ? "Untitled Folder" : "Untitled Document");
}

std::string_view invalid_name_chars(std::string_view fs_type) {
  if (fs_type == "fuseblk" || fs_type == "exfat" || fs_type == "vfat" || fs_type == "ntfs") return kNtfsInvalidChars;
  return kDefaultInvalidChars;
}

std::string counted_name(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

std::string shorten_name(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t i = 0; i < name.size(); i += char_len(name, i)) starts.push_back(i);
  const std::size_t count = starts.size();
  for (std::size_t n = 119; n > 0; --n) {
    std::size_t head_end = n < count ? starts[n] : name.size();
    std::size_t tail_start = n < count ? starts[count - n] : 0;
    std::string out;
    out.reserve(head_end + 3 + (name.size() - tail_start));
    out.append(name.substr(0, head_end)).append("...").append(name.substr(tail_start));
    if (out.size() <= kMaxNameBytes) return out;
  }
  // One character of at most 4 bytes on each side always fits; not reached.
  return std::string(name.substr(0, starts.size() > 1 ? starts[1] : name.size())) + "...";
}

std::string sanitize_name_for_type(std::string_view name, std::string_view fs_type) {
  std::string out(name);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  const std::string_view invalid = invalid_name_chars(fs_type);
  for (char& c : out) {
    if (c == '\0' || invalid.find(c) != std::string_view::npos) c = '_';
  }
  out = shorten_name(out);
  if (out.empty() || out == ".") return "_";
  if (out == "..") return "__";
  return out;
}

std::string sanitize_name(std::string_view name, const std::optional<std::filesystem::path>& dir_path) {
  // The strictest rules (NTFS's) forbid all that any other type forbids: a
  // name they keep as it is stays the same on every type, and the mount
  // table is not read (every downloaded file's name comes through here).
  std::string strict = sanitize_name_for_type(name, "ntfs");
  if (strict == name) return strict;
  std::optional<std::string> fs_type;
  if (dir_path) fs_type = get_fs_type(*dir_path);
  return sanitize_name_for_type(name, fs_type.value_or(""));
}

bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

namespace {
std::string printable(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::filesystem::path join_name(const std::filesystem::path& parent, std::string_view name) {
  if (!is_single_component(name)) {
    throw UnsafePathError("Unsafe name '" + printable(name) + "' under " + parent.string() +
                          ": not a single entry of the folder");
  }
  return parent / std::string(name);
}

std::filesystem::path join_relative(const std::filesystem::path& base, std::string_view relative) {
  auto refuse = [&](const char* why) -> std::filesystem::path {
    throw UnsafePathError("Unsafe path '" + printable(relative) + "' under " + base.string() + ": " + why);
  };
  if (relative.find('\0') != std::string_view::npos) return refuse("holds NUL");
  if (relative.starts_with('/')) return refuse("absolute");
  std::filesystem::path out = base;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(pos, end - pos);
    if (!part.empty()) {
      if (!is_single_component(part)) return refuse("holds a '.' or '..' component");
      out /= std::string(part);
      any = true;
    }
    pos = end + 1;
  }
  if (!any) return refuse("empty");
  return out;
}

bool is_under(const std::filesystem::path& base, const std::filesystem::path& path) {
  auto b = base.lexically_normal();
  auto p = path.lexically_normal();
  auto bi = b.begin();
  auto pi = p.begin();
  for (; bi != b.end(); ++bi, ++pi) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // trailing slash of base
    if (pi == p.end() || *bi != *pi) return false;
  }
  return true;
}

}  // namespace ruvela::fs
