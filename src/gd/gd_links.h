#pragma once
// Link files: how a Google-format document that is not exported stands on
// the local disk. A small JSON file {"url", "file_id", "account_email"} named
// "<name>.gd<subtype>" with the media type
// "application/vnd.ruvela.link.drive.<subtype>". Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace ruvela::gd {

inline constexpr const char* LINK_PREFIX = "application/vnd.ruvela.link.drive.";

// The link subtype of a Google media type ("doc", "sheet", …; "link" for
// types without one of their own).
std::string link_subtype(std::string_view google_mime_type);
// LINK_PREFIX + subtype.
std::string link_mime_type(std::string_view google_mime_type);
bool is_link_mime_type(std::string_view mime_type);
// Registers the link types and extensions in the media-type registry (once).
void register_link_types();
// Whether the name's extension is a link extension.
bool is_link_name(std::string_view name);

struct LinkFile {
  std::string file_id;
  std::string url;
  std::string account_email;
};
// The content of a link file (UTF-8 JSON).
std::string link_content(const LinkFile& link);
// Reads a link file's content: absent when it is not JSON of that shape or
// its file id is not a Drive id (the id goes into addresses later).
std::optional<LinkFile> read_link(std::string_view content);

}  // namespace ruvela::gd
