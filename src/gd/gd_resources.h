#pragma once
// Drive's resources (files, changes, drives, revisions, permissions, about)
// as declarative resource kinds, the fields every request asks for, and
// readers of the values the engine relies on. Drive answers only the fields
// a request names, so each request names what its readers use: a field read
// here must appear in the matching field list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/resource.h"

namespace ruvela::gd {

using cloud::Resource;
using cloud::ResourceKind;

inline constexpr const char* FOLDER_MIMETYPE = "application/vnd.google-apps.folder";
inline constexpr const char* GOOGLE_APPS_PREFIX = "application/vnd.google-apps.";

extern const ResourceKind UserRes;
extern const ResourceKind StorageQuota;
extern const ResourceKind AboutRes;
extern const ResourceKind FileRes;
extern const ResourceKind FileListRes;
extern const ResourceKind TeamDriveRes;
extern const ResourceKind TeamDriveListRes;
extern const ResourceKind ChangeRes;
extern const ResourceKind ChangeListRes;
extern const ResourceKind RevisionRes;
extern const ResourceKind PermissionDetailRes;
extern const ResourceKind PermissionRes;
extern const ResourceKind PermissionListRes;

// The "fields" of each request.
namespace fields {
extern const std::string kFile;         // one file
extern const std::string kFileList;     // a page of files
extern const std::string kChangeList;   // a page of the change feed
extern const std::string kAbout;
extern const std::string kDrive;
extern const std::string kDriveList;
extern const std::string kRevision;
extern const std::string kPermissionList;
extern const std::string kPermission;
}  // namespace fields

// Readers of a FileRes with Drive's defaults.
std::string file_id(const Resource& file);
std::string file_name(const Resource& file);
std::string file_mime_type(const Resource& file);
bool is_folder(const Resource& file);
// A Google-format document (no content of its own: exported to download).
bool is_google_doc(const Resource& file);
std::vector<std::string> file_parents(const Resource& file);  // empty when absent
std::optional<std::int64_t> file_size(const Resource& file);
std::optional<std::string> file_md5(const Resource& file);
bool file_trashed(const Resource& file);
// The modification time in seconds; absent in the answer, one fixed instant
// per run (the moment this code was loaded).
double file_mtime(const Resource& file);

// The sharing feature's values of a permission: role and type upper-cased,
// link-only types told apart ("ANYONE_LINK", "DOMAIN_LINK", "PRIVATE").
std::pair<std::string, std::string> read_permission(const Resource& permission);  // role, type
// Drive's JSON for a role and type: {"role", "type", "allowFileDiscovery"}.
nlohmann::json write_permission(std::string_view role, std::string_view type);

// Search filters by file type: a filter matches a media type containing one
// of its texts.
const std::vector<std::pair<std::string, std::vector<std::string>>>& filetype_mimetypes();

}  // namespace ruvela::gd
