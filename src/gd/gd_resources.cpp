#include "gd/gd_resources.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

namespace ruvela::gd {

using cloud::JsonType;

namespace {

const JsonType kTime = JsonType::cloud_time();
const JsonType kLong = JsonType::long_int();

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// One fixed instant per run: the modification time of a file whose answer
// has none.
const double kLoadTime =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

std::string text_of(const Resource& r, std::string_view name) {
  const auto v = r.value(name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

const ResourceKind UserRes{"UserRes", {}};
const ResourceKind StorageQuota{
    "StorageQuota", {{"limit", kLong}, {"usage", kLong}, {"usageInDrive", kLong}, {"usageInDriveTrash", kLong}}};
const ResourceKind AboutRes{"AboutRes", {{"user", JsonType::of(UserRes)}, {"storageQuota", JsonType::of(StorageQuota)}}};
const ResourceKind FileRes{"FileRes",
                           {{"createdTime", kTime},
                            {"modifiedTime", kTime},
                            {"modifiedByMeTime", kTime},
                            {"viewedByMeTime", kTime},
                            {"sharedWithMeTime", kTime},
                            {"size", kLong},
                            {"quotaBytesUsed", kLong}}};
const ResourceKind FileListRes{"FileListRes", {{"files", JsonType::list_of(FileRes)}}};
const ResourceKind TeamDriveRes{"TeamDriveRes", {{"createdTime", kTime}}};
const ResourceKind TeamDriveListRes{"TeamDriveListRes", {{"drives", JsonType::list_of(TeamDriveRes)}}};
const ResourceKind ChangeRes{"ChangeRes", {{"file", JsonType::of(FileRes)}, {"drive", JsonType::of(TeamDriveRes)}}};
const ResourceKind ChangeListRes{"ChangeListRes", {{"changes", JsonType::list_of(ChangeRes)}}};
const ResourceKind RevisionRes{"RevisionRes", {{"modifiedTime", kTime}, {"size", kLong}}};
const ResourceKind PermissionDetailRes{"PermissionDetailRes", {}};
const ResourceKind PermissionRes{
    "PermissionRes",
    {{"expirationTime", kTime}, {"permissionDetails", JsonType::list_of(PermissionDetailRes)}}};
const ResourceKind PermissionListRes{"PermissionListRes", {{"permissions", JsonType::list_of(PermissionRes)}}};

namespace fields {
const std::string kFile =
    "id,name,mimeType,parents,size,md5Checksum,modifiedTime,createdTime,modifiedByMeTime,viewedByMeTime,"
    "sharedWithMeTime,quotaBytesUsed,trashed,explicitlyTrashed,appProperties,shared,ownedByMe,driveId,"
    "headRevisionId,version,exportLinks,starred,webViewLink,spaces,capabilities(canTrash,canDownload,canEdit)";
const std::string kFileList = fmt::format("nextPageToken,incompleteSearch,files({})", kFile);
const std::string kDrive = "id,name,createdTime,hidden";
const std::string kChangeList = fmt::format(
    "nextPageToken,newStartPageToken,changes(changeType,time,removed,fileId,driveId,file({}),drive({}))", kFile,
    kDrive);
const std::string kAbout =
    "user(displayName,emailAddress,permissionId,photoLink),storageQuota(limit,usage,usageInDrive,usageInDriveTrash)";
const std::string kDriveList = fmt::format("nextPageToken,drives({})", kDrive);
const std::string kRevision = "id,modifiedTime,md5Checksum,size";
const std::string kPermission =
    "id,type,role,emailAddress,domain,displayName,photoLink,expirationTime,allowFileDiscovery,permissionDetails";
const std::string kPermissionList = fmt::format("nextPageToken,permissions({})", kPermission);
}  // namespace fields

std::string file_id(const Resource& file) { return text_of(file, "id"); }
std::string file_name(const Resource& file) { return text_of(file, "name"); }
std::string file_mime_type(const Resource& file) { return text_of(file, "mimeType"); }
bool is_folder(const Resource& file) { return file_mime_type(file) == FOLDER_MIMETYPE; }
bool is_google_doc(const Resource& file) {
  return !is_folder(file) && file_mime_type(file).starts_with(GOOGLE_APPS_PREFIX);
}

std::vector<std::string> file_parents(const Resource& file) {
  std::vector<std::string> out;
  const auto v = file.value("parents");
  if (!v.is_array()) return out;
  for (const auto& p : v) {
    if (p.is_string()) out.push_back(p.get<std::string>());
  }
  return out;
}

std::optional<std::int64_t> file_size(const Resource& file) {
  const auto v = file.value("size");
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> file_md5(const Resource& file) {
  const auto v = file.value("md5Checksum");
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

bool file_trashed(const Resource& file) {
  const auto v = file.value("trashed");
  return v.is_boolean() && v.get<bool>();
}

double file_mtime(const Resource& file) {
  const auto v = file.value("modifiedTime");
  return v.is_number() ? v.get<double>() : kLoadTime;
}

std::pair<std::string, std::string> read_permission(const Resource& permission) {
  std::string role = upper(text_of(permission, "role"));
  std::string type = upper(text_of(permission, "type"));
  const auto discoverable = permission.value("allowFileDiscovery");
  if (!(discoverable.is_boolean() && discoverable.get<bool>())) {
    if (type == "ANYONE") {
      type = "ANYONE_LINK";
    } else if (type == "DOMAIN") {
      type = "DOMAIN_LINK";
    } else {
      type = "PRIVATE";
    }
  }
  return {role, type};
}

nlohmann::json write_permission(std::string_view role, std::string_view type) {
  nlohmann::json out = nlohmann::json::object();
  out["role"] = upper(role) == "FILEORGANIZER" ? std::string("fileOrganizer") : lower(role);
  std::string t(type);
  if (t == "ANYONE_LINK" || t == "DOMAIN_LINK") {
    t = t.substr(0, t.size() - 5);
    out["allowFileDiscovery"] = false;
  } else if (t == "PRIVATE") {
    t = "user";
  } else {
    out["allowFileDiscovery"] = true;
  }
  out["type"] = lower(t);
  return out;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& filetype_mimetypes() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> map{
      {"documents",
       {"application/vnd.google-apps.document",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
        "application/vnd.oasis.opendocument.text"}},
      {"spreadsheets",
       {"application/vnd.google-apps.spreadsheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
        "application/x-vnd.oasis.opendocument.spreadsheet"}},
      {"presentations",
       {"application/vnd.google-apps.presentation",
        "application/vnd.openxmlformats-officedocument.presentationml.presentation",
        "application/vnd.oasis.opendocument.presentation"}},
      {"forms", {"application/vnd.google-apps.form"}},
      {"images", {"image/"}},
      {"pdfs", {"application/pdf"}},
      {"videos", {"video/"}},
      {"shortcuts", {"application/vnd.google-apps.shortcut"}},
      {"folders", {"application/vnd.google-apps.folder"}},
      {"sites", {"application/vnd.google-apps.site"}},
      {"audio", {"audio/"}},
      {"drawings", {"application/vnd.google-apps.drawing"}},
      {"archives", {"application/zip", "application/x-rar-compressed", "application/gzip"}},
  };
  return map;
}

}  // namespace ruvela::gd
