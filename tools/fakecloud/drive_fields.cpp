#include "fakecloud/drive_fields.h"

#include <cctype>
#include <initializer_list>
#include <utility>

#include "fakecloud/drive_store.h"

namespace ruvela::fakecloud {

using nlohmann::json;

namespace {

using Nested = std::initializer_list<std::pair<const char*, const FieldSchema*>>;

FieldSchema object(std::initializer_list<const char*> plain, Nested nested = {}) {
  FieldSchema s;
  for (const char* name : plain) s.props.emplace(name, nullptr);
  for (const auto& [name, schema] : nested) s.props.emplace(name, schema);
  return s;
}

FieldSchema open_map() {
  FieldSchema s;
  s.open = true;
  return s;
}

// The names of the Drive v3 reference (REST resources File, FileList, About,
// Change, ChangeList, StartPageToken, Drive, DriveList, Revision and the types
// they nest), deprecated names included: the service still accepts them.
struct Schemas {
  FieldSchema map = open_map();
  FieldSchema user = object({"displayName", "emailAddress", "kind", "me", "permissionId", "photoLink"});
  FieldSchema download_restriction = object({"restrictedForReaders", "restrictedForWriters"});
  FieldSchema download_restrictions = object(
      {}, {{"effectiveDownloadRestrictionWithContext", &download_restriction},
           {"itemDownloadRestriction", &download_restriction}});
  FieldSchema content_restriction = object(
      {"ownerRestricted", "readOnly", "reason", "restrictionTime", "systemRestricted", "type"},
      {{"restrictingUser", &user}});
  FieldSchema permission_detail = object({"inherited", "inheritedFrom", "permissionType", "role"});
  FieldSchema team_drive_permission_detail =
      object({"inherited", "inheritedFrom", "role", "teamDrivePermissionType"});
  FieldSchema permission = object(
      {"allowFileDiscovery", "deleted", "displayName", "domain", "emailAddress", "expirationTime", "id",
       "inheritedPermissionsDisabled", "kind", "pendingOwner", "photoLink", "role", "type", "view"},
      {{"permissionDetails", &permission_detail}, {"teamDrivePermissionDetails", &team_drive_permission_detail}});
  FieldSchema file_capabilities = object(
      {"canAcceptOwnership", "canAddChildren", "canAddFolderFromAnotherDrive", "canAddMyDriveParent",
       "canChangeCopyRequiresWriterPermission", "canChangeItemDownloadRestriction", "canChangeSecurityUpdateEnabled",
       "canChangeViewersCanCopyContent", "canComment", "canCopy", "canDelete", "canDeleteChildren",
       "canDisableInheritedPermissions", "canDownload", "canEdit", "canEnableInheritedPermissions", "canListChildren",
       "canModifyContent", "canModifyContentRestriction", "canModifyEditorContentRestriction", "canModifyLabels",
       "canModifyOwnerContentRestriction", "canMoveChildrenOutOfDrive", "canMoveChildrenOutOfTeamDrive",
       "canMoveChildrenWithinDrive", "canMoveChildrenWithinTeamDrive", "canMoveItemIntoTeamDrive",
       "canMoveItemOutOfDrive", "canMoveItemOutOfTeamDrive", "canMoveItemWithinDrive", "canMoveItemWithinTeamDrive",
       "canMoveTeamDriveItem", "canReadDrive", "canReadLabels", "canReadRevisions", "canReadTeamDrive",
       "canRemoveChildren", "canRemoveContentRestriction", "canRemoveMyDriveParent", "canRename", "canShare",
       "canTrash", "canTrashChildren", "canUntrash"});
  FieldSchema thumbnail = object({"image", "mimeType"});
  FieldSchema content_hints = object({"indexableText"}, {{"thumbnail", &thumbnail}});
  FieldSchema location = object({"altitude", "latitude", "longitude"});
  FieldSchema image_media = object(
      {"aperture", "cameraMake", "cameraModel", "colorSpace", "exposureBias", "exposureMode", "exposureTime",
       "flashUsed", "focalLength", "height", "isoSpeed", "lens", "maxApertureValue", "meteringMode", "rotation",
       "sensor", "subjectDistance", "time", "whiteBalance", "width"},
      {{"location", &location}});
  FieldSchema video_media = object({"durationMillis", "height", "width"});
  FieldSchema label = object({"id", "kind", "revisionId"}, {{"fields", &map}});
  FieldSchema label_info = object({}, {{"labels", &label}});
  FieldSchema link_share = object({"securityUpdateEligible", "securityUpdateEnabled"});
  FieldSchema shortcut = object({"targetId", "targetMimeType", "targetResourceKey"});
  FieldSchema file = object(
      {"copyRequiresWriterPermission", "createdTime", "description", "driveId", "explicitlyTrashed",
       "fileExtension", "folderColorRgb", "fullFileExtension", "hasAugmentedPermissions", "hasThumbnail",
       "headRevisionId", "iconLink", "id", "inheritedPermissionsDisabled", "isAppAuthorized", "kind", "md5Checksum",
       "mimeType", "modifiedByMe", "modifiedByMeTime", "modifiedTime", "name", "originalFilename", "ownedByMe",
       "parents", "permissionIds", "quotaBytesUsed", "resourceKey", "sha1Checksum", "sha256Checksum", "shared",
       "sharedWithMeTime", "size", "spaces", "starred", "teamDriveId", "thumbnailLink", "thumbnailVersion", "trashed",
       "trashedTime", "version", "viewedByMe", "viewedByMeTime", "viewersCanCopyContent", "webContentLink",
       "webViewLink", "writersCanShare"},
      {{"appProperties", &map},
       {"capabilities", &file_capabilities},
       {"contentHints", &content_hints},
       {"contentRestrictions", &content_restriction},
       {"downloadRestrictions", &download_restrictions},
       {"exportLinks", &map},
       {"imageMediaMetadata", &image_media},
       {"labelInfo", &label_info},
       {"lastModifyingUser", &user},
       {"linkShareMetadata", &link_share},
       {"owners", &user},
       {"permissions", &permission},
       {"properties", &map},
       {"sharingUser", &user},
       {"shortcutDetails", &shortcut},
       {"trashingUser", &user},
       {"videoMediaMetadata", &video_media}});
  FieldSchema file_list = object({"incompleteSearch", "kind", "nextPageToken"}, {{"files", &file}});
  FieldSchema quota = object({"limit", "usage", "usageInDrive", "usageInDriveTrash"});
  FieldSchema theme = object({"backgroundImageLink", "colorRgb", "id"});
  FieldSchema about = object(
      {"appInstalled", "canCreateDrives", "canCreateTeamDrives", "folderColorPalette", "kind", "maxUploadSize"},
      {{"driveThemes", &theme},
       {"exportFormats", &map},
       {"importFormats", &map},
       {"maxImportSizes", &map},
       {"storageQuota", &quota},
       {"teamDriveThemes", &theme},
       {"user", &user}});
  FieldSchema background_image = object({"id", "width", "xCoordinate", "yCoordinate"});
  FieldSchema drive_capabilities = object(
      {"canAddChildren", "canChangeCopyRequiresWriterPermissionRestriction", "canChangeDomainUsersOnlyRestriction",
       "canChangeDownloadRestriction", "canChangeDriveBackground", "canChangeDriveMembersOnlyRestriction",
       "canChangeSharingFoldersRequiresOrganizerPermissionRestriction", "canComment", "canCopy",
       "canDeleteChildren", "canDeleteDrive", "canDownload", "canEdit", "canListChildren", "canManageMembers",
       "canReadRevisions", "canRename", "canRenameDrive", "canResetDriveRestrictions", "canShare",
       "canTrashChildren"});
  FieldSchema restrictions = object(
      {"adminManagedRestrictions", "copyRequiresWriterPermission", "domainUsersOnly", "driveMembersOnly",
       "sharingFoldersRequiresOrganizerPermission"},
      {{"downloadRestriction", &download_restriction}});
  FieldSchema drive = object({"backgroundImageLink", "colorRgb", "createdTime", "hidden", "id", "kind", "name",
                              "orgUnitId", "themeId"},
                             {{"backgroundImageFile", &background_image},
                              {"capabilities", &drive_capabilities},
                              {"restrictions", &restrictions}});
  FieldSchema drive_list = object({"kind", "nextPageToken"}, {{"drives", &drive}});
  // The deprecated Team Drive form is never sent; its names are not checked.
  FieldSchema change = object({"changeType", "driveId", "fileId", "kind", "removed", "teamDriveId", "time", "type"},
                              {{"drive", &drive}, {"file", &file}, {"teamDrive", &map}});
  FieldSchema change_list = object({"kind", "newStartPageToken", "nextPageToken"}, {{"changes", &change}});
  FieldSchema start_page_token = object({"kind", "startPageToken"});
  FieldSchema revision = object({"id", "keepForever", "kind", "md5Checksum", "mimeType", "modifiedTime",
                                 "originalFilename", "publishAuto", "published", "publishedLink",
                                 "publishedOutsideDomain", "size"},
                                {{"exportLinks", &map}, {"lastModifyingUser", &user}});
};

const Schemas& schemas() {
  static const Schemas s;
  return s;
}

[[noreturn]] void invalid_selection(std::string_view what) {
  throw DriveError(400, "invalidParameter", "Invalid field selection " + std::string(what), "fields");
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A recursive-descent reader of the selection grammar in the header.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  FieldMask read(const FieldSchema& schema) {
    FieldMask mask;
    read_list(mask, &schema, /*nested=*/false);
    skip_blanks();
    if (pos_ != text_.size()) invalid_selection(text_);
    return mask;
  }

 private:
  void skip_blanks() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  std::string_view read_name() {
    skip_blanks();
    std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '*') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    }
    if (pos_ == start) invalid_selection(text_);
    return text_.substr(start, pos_ - start);
  }

  // selection ("," selection)*, up to the end or (when nested) a ")".
  void read_list(FieldMask& into, const FieldSchema* schema, bool nested) {
    // The open maps accept any depth; a selection deeper than any reply is refused.
    if (++depth_ > kMaxDepth) invalid_selection(text_);
    while (true) {
      read_selection(into, schema);
      skip_blanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (nested) {
        if (pos_ >= text_.size() || text_[pos_] != ')') invalid_selection(text_);
        ++pos_;
      }
      --depth_;
      return;
    }
  }

  void read_selection(FieldMask& into, const FieldSchema* schema) {
    FieldMask* at = &into;
    while (true) {
      std::string_view name = read_name();
      if (name == "*") {
        at->all = true;
        skip_blanks();
        // Nothing can follow a wildcard but the end of its selection.
        if (pos_ < text_.size() && (text_[pos_] == '/' || text_[pos_] == '(')) invalid_selection(text_);
        return;
      }
      const FieldSchema* next = nullptr;
      if (schema == nullptr) invalid_selection(name);  // below a plain value
      if (!schema->open) {
        auto it = schema->props.find(name);
        if (it == schema->props.end()) invalid_selection(name);
        next = it->second;
      } else {
        next = schema;  // an open map stays open at any depth
      }
      at = &at->members[std::string(name)];
      schema = next;
      skip_blanks();
      if (pos_ < text_.size() && text_[pos_] == '/') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '(') {
        ++pos_;
        read_list(*at, schema, /*nested=*/true);
        return;
      }
      at->all = true;  // a name alone selects all of its value
      return;
    }
  }

  static constexpr int kMaxDepth = 16;
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

namespace drive_schema {
const FieldSchema& file() { return schemas().file; }
const FieldSchema& file_list() { return schemas().file_list; }
const FieldSchema& about() { return schemas().about; }
const FieldSchema& change_list() { return schemas().change_list; }
const FieldSchema& start_page_token() { return schemas().start_page_token; }
const FieldSchema& drive() { return schemas().drive; }
const FieldSchema& drive_list() { return schemas().drive_list; }
const FieldSchema& revision() { return schemas().revision; }
}  // namespace drive_schema

FieldMask FieldMask::parse(std::string_view text, const FieldSchema& schema) { return Parser(text).read(schema); }

FieldMask FieldMask::everything() {
  FieldMask m;
  m.all = true;
  return m;
}

json FieldMask::apply(const json& value) const {
  if (all) return value;
  if (value.is_array()) {
    json out = json::array();
    for (const auto& element : value) out.push_back(apply(element));
    return out;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  for (const auto& [name, sub] : members) {
    auto it = value.find(name);
    if (it != value.end()) out[name] = sub.apply(*it);
  }
  return out;
}

}  // namespace ruvela::fakecloud
