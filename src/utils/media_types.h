#pragma once
// The media-type registry: file extensions to media types and back.
//
// It is built from one compiled-in table in the "mime.types" format: a small
// table of common defaults, then Debian's media-types table, then the system's
// own additions, a later line for an extension replacing the earlier mapping.
// No media-type file of the machine is read. The registry is filled with that
// table on first use; init_media_types() and add_media_types() change it.
// Extensions are stored without a leading "." and compared case-insensitively
// (ASCII); media types are returned as registered and compared
// case-insensitively in extensions_for(). All functions are thread-safe.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvela::utils {

// Resets the registry to the compiled-in table, dropping what
// add_media_types() added.
void init_media_types();

// Registers each media type for its extensions (a leading "." is ignored); an
// extension already registered moves to the new type.
void add_media_types(const std::map<std::string, std::vector<std::string>>& type_to_extensions);

// Registers the mappings of a text in the "mime.types" format: per line a media
// type followed by its extensions, separated by blanks; a word starting with
// "#" ends the line (so lines starting with "#" are comments).
void add_media_types_text(std::string_view mime_types_text);

// The media type of a file name (or path), from the extension after the last
// "." of its last component, or absent: when there is no extension (no ".", a
// trailing ".", or only a leading one as in ".profile") or it is not registered.
std::optional<std::string> get_mime_type(std::string_view name);

// Every extension currently mapped to the media type, in registration order;
// empty for an unknown type.
std::vector<std::string> extensions_for(std::string_view media_type);

}  // namespace ruvela::utils
