/*
 * Maps Google Drive onto the sync engine's cloud interface: Drive records become engine resources,
 * and engine requests become calls on one shared client, created on the first run. Look-ups,
 * listings and changes pass through a single converter, which also gives parentless items the
 * pseudo-parents the engine expects. The change feed is read page by page, turned into engine
 * changes, and cleared of deletes that turn out not to be real; later hooks drop outdated states
 * and work out the starred updates. The live database holds the last known state of items, while
 * the sync database holds nodes, the starred set and the export option. The backup folder is found
 * either by a listing or from the feed, whichever sees it first.
 */
#include "gd/gd_cloud_service.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "cloud/account_records.h"
#include "cloud/chunked_reader.h"
#include "gd/gd_links.h"
#include "net/curl_http_client.h"
#include "sync/account_auth.h"
#include "sync/db/sync_db.h"
#include "sync/syncer.h"
#include "sync/syncer_system.h"
#include "utils/errors.h"
#include "utils/media_types.h"

namespace ruvela::gd {

using sync::Change;
using sync::SpecialNodeID;
using utils::error_as;

namespace {

// Seconds since the system clock's epoch, as a double. Upload sessions store an expiry on this
// scale, which keeps its meaning outside the running process, as a steady clock's reading would
// not.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads a boolean strictly: a missing key, null or the string "true" all give false. The library's
// own value() with a default throws when the key holds another type, so this form suits raw
// service data.
bool flag(const nlohmann::ordered_json& props, const char* key) {
  auto it = props.find(key);
  return it != props.end() && it->is_boolean() && it->get<bool>();
}

// The same strict reading for strings: anything but a string yields an empty one, so callers test
// for empty instead of for presence.
std::string text(const nlohmann::ordered_json& props, const char* key) {
  auto it = props.find(key);
  return it != props.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One Google document type with the two office formats it can be exported to. The pointers refer
// to string literals, so rows need no ownership.
struct ExportRow {
  const char* google;
  const char* ms_office;
  const char* open_document;
};
// Google types without a row here fall back to a link file in export_mime_type, whatever the
// export option says. Drawings export to SVG under both office options.
constexpr ExportRow kExports[] = {
    {"application/vnd.google-apps.document", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     "application/vnd.oasis.opendocument.text"},
    {"application/vnd.google-apps.spreadsheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     "application/x-vnd.oasis.opendocument.spreadsheet"},
    {"application/vnd.google-apps.presentation",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation",
     "application/vnd.oasis.opendocument.presentation"},
    {"application/vnd.google-apps.drawing", "image/svg+xml", "image/svg+xml"},
};

}  // namespace

// Must run before local names are built, since get_local_name asks the media type registry for an
// extension. The call_once keeps the spreadsheet type from being added again when another service
// object is constructed.
void register_gd_media_types() {
  register_link_types();
  static std::once_flag once;
  std::call_once(once, [] { utils::add_media_types({{"application/x-vnd.oasis.opendocument.spreadsheet", {"ods"}}}); });
}

// Picks the format in which a Google document appears on disk. With MS_OFFICE a Google document
// becomes the wordprocessingml type; any other option except LINK takes the open_document column.
// LINK, and types such as application/vnd.google-apps.form that have no row, end at the link type.
std::string export_mime_type(const std::string& google_mime_type, sync::ExportOption option) {
  if (option != sync::ExportOption::LINK) {
    for (const auto& row : kExports) {
      if (google_mime_type == row.google) {
        return option == sync::ExportOption::MS_OFFICE ? row.ms_office : row.open_document;
      }
    }
  }
  return link_mime_type(google_mime_type);
}

// The single conversion from a Drive record to an engine resource, so listings, feed entries and
// upload results agree on type, checksum and parents. The raw properties are kept in props,
// because later steps read fields such as version, starred, driveId and exportLinks from there.
FullCloudResource to_cl_file(const Resource& file) {
  FullCloudResource out;
  out.props = file.to_raw();
  out.cl_id = file_id(file);
  out.cl_name = file_name(file);
  out.cl_mtime = file_mtime(file);
  const auto mime = file_mime_type(file);
  if (is_folder(file)) {
    out.cl_type = CloudType::FOLDER;
  } else {
    // Google's own formats are told from ordinary files by their MIME prefix alone. The
    // distinction decides later whether a local name gets an export extension.
    out.cl_type = mime.starts_with(GOOGLE_APPS_PREFIX) ? CloudType::GOOGLE : CloudType::BLOB;
    out.cl_size = file_size(file);
    out.cl_mime_type = mime;
    // The prefix names the algorithm and matches the "md5" key in hash_algos. Without an MD5 from
    // Drive the checksum is left unset.
    if (auto md5 = file_md5(file)) out.cl_checksum = "md5:" + *md5;
  }
  out.cl_parent_ids = file_parents(file);
  // Drive gives no parent for items shared by others or for the root of a shared drive, so they
  // are placed under the pseudo-folders SHARED and TEAM. A shared drive's root is recognised by
  // its driveId being equal to its own id. An item matching neither test stays without parents.
  if (out.cl_parent_ids.empty()) {
    const auto& props = out.props;
    if (props.contains("sharedWithMeTime") || (flag(props, "shared") && !flag(props, "ownedByMe"))) {
      out.cl_parent_ids = {"SHARED"};
    } else if (!text(props, "driveId").empty() && text(props, "driveId") == out.cl_id) {
      out.cl_parent_ids = {"TEAM"};
    }
  }
  return out;
}

// The names are set first for the special folders; the last one is also what the backup folder
// searches look for, so changing it would make an existing backup folder go unrecognised.
GDCloudService::GDCloudService(sync::NoParams p) : CloudService(p) {
  base_names_ = {"My Drive", "Shared with me", "Shared drives", "Ruvela Backup"};
  register_gd_media_types();
}

GDCloudService::~GDCloudService() {
  if (client_) client_->stop();
}

// Creates the client on the first run only and reuses it on later ones, so the account callback is
// registered once too. The client is started before the base class's run begins, because that run
// relies on the requests made through it.
async::Awaitable<void> GDCloudService::_do() {
  if (!client_) {
    auto& syncer = dynamic_cast<sync::Syncer&>(group());
    auto* system = group().get_var(sync::SYSTEM);
    auto http = system->api_http_client();
    auto data = system->data_http_client();
    // Checked before the client is built, as the two pointers are dereferenced in the next
    // statement.
    if (!http || !data) throw std::logic_error("The Drive cloud service needs the syncer system's HTTP clients");
    client_ = std::make_unique<GDClient>(*http, *data, sync::make_account_auth(syncer, *http),
                                         syncer.account().read_only);
    // Signing in again stores new tokens in the account; the client must use
    // the new refresh token, or it goes on failing with the revoked one and
    // asks for a sign-in once more. (A rotated token it stored itself is
    // the one it has: nothing changes then.)
    add_var_callback<sync::Account>(sync::ACCOUNT, [this](const sync::Account& account) {
      if (client_ && client_->auth()) client_->auth()->update_key(sync::api_key_of(account));
    });
  }
  client_->start();
  auto running = CloudService::_do();
  co_await std::move(running);
}

// With no option stored in the database, Google documents are represented by link files.
sync::ExportOption GDCloudService::export_option() const {
  return sync_db().get_export_option().value_or(sync::ExportOption::LINK);
}

// Tells the main drive from a shared one by comparing with the stored MAIN node. While that node
// does not exist the answer is false, and the change feed calls then treat the id as that of a
// shared drive.
bool GDCloudService::is_main(const std::string& top_id) {
  auto main = sync_db().get_cl_node(SpecialNodeID::MAIN);
  return main && main->cl_id == top_id;
}

// ---- look-ups and listings ----

async::Awaitable<FullCloudResource> GDCloudService::get_main_folder() {
  auto fetching = client_->get_file("root");
  auto root = co_await std::move(fetching);
  if (!root) throw cloud::NotFound("The main folder of the Drive account is missing", 404);
  auto res = to_cl_file(*root);
  res.cl_type = CloudType::FOLDER;
  res.cl_parent_ids.clear();
  co_return res;
}

// Fetches a shared drive's root folder as a file and gives it the drive's name. A caller that
// already knows the name passes it and saves a request; otherwise the drive is asked, and if that
// finds nothing the file's own name stays. Missing and trashed roots give nullopt.
async::Awaitable<std::optional<FullCloudResource>> GDCloudService::drive_root(std::string drive_id,
                                                                              std::optional<std::string> name) {
  auto fetching = client_->get_file(drive_id);
  auto root = co_await std::move(fetching);
  if (!root || file_trashed(*root)) co_return std::nullopt;
  auto res = to_cl_file(*root);
  if (!name) {
    auto asking = client_->get_drive(drive_id);
    auto drive = co_await std::move(asking);
    if (drive) name = file_name(*drive);
  }
  if (name) res.cl_name = *name;
  co_return res;
}

// Trashed files count as absent, so callers see nullopt both for them and for unknown ids. For the
// root of a shared drive a second request replaces the file's name with the drive's.
async::Awaitable<std::optional<FullCloudResource>> GDCloudService::get_file(std::string cl_id) {
  auto fetching = client_->get_file(cl_id);
  auto file = co_await std::move(fetching);
  if (!file || file_trashed(*file) || flag(file->to_raw(), "explicitlyTrashed")) co_return std::nullopt;
  auto res = to_cl_file(*file);
  if (text(res.props, "driveId") == res.cl_id) {
    auto asking = client_->get_drive(res.cl_id);
    auto drive = co_await std::move(asking);
    if (drive) res.cl_name = file_name(*drive);
  }
  co_return res;
}

namespace {

std::vector<FullCloudResource> to_cl_files(const std::vector<Resource>& files) {
  std::vector<FullCloudResource> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(to_cl_file(f));
  return out;
}

}  // namespace

// The application-data flag is set by find_backup_root, so a listing made before that search does
// not ask for that space.
async::Awaitable<std::vector<FullCloudResource>> GDCloudService::list_actual_children(std::string parent_id) {
  auto listing = client_->list_active_children(parent_id, appdata_accessible_);
  co_return to_cl_files(co_await std::move(listing));
}

async::Awaitable<std::vector<FullCloudResource>> GDCloudService::list_shared_with_me_items() {
  auto listing = client_->list_shared_with_me_items();
  auto files = co_await std::move(listing);
  // An item that has a parent belongs under that folder, not under "Shared with me". Keeping only
  // parentless ones matches the SHARED placement made in to_cl_file.
  std::erase_if(files, [](const Resource& f) { return !file_parents(f).empty(); });
  co_return to_cl_files(files);
}

async::Awaitable<std::vector<FullCloudResource>> GDCloudService::list_team_roots() {
  auto listing = client_->list_team_drives();
  auto roots = roots_of(co_await std::move(listing));
  co_return co_await std::move(roots);
}

async::Awaitable<std::vector<FullCloudResource>> GDCloudService::list_actual_matching_children(std::string parent_id,
                                                                                               std::string name,
                                                                                               CloudType cl_type) {
  auto listing = client_->list_matching_children(parent_id, name, cl_type == CloudType::FOLDER);
  co_return to_cl_files(co_await std::move(listing));
}

async::Awaitable<std::vector<FullCloudResource>> GDCloudService::list_matching_shared_with_me_items(
    std::string name, CloudType cl_type) {
  auto listing = client_->list_matching_shared_with_me_items(name, cl_type == CloudType::FOLDER);
  auto files = co_await std::move(listing);
  // The same filter as in the unfiltered listing, so that a search by name cannot return an item
  // the full listing leaves out.
  std::erase_if(files, [](const Resource& f) { return !file_parents(f).empty(); });
  co_return to_cl_files(files);
}

async::Awaitable<std::vector<FullCloudResource>> GDCloudService::list_matching_team_roots(std::string name) {
  auto listing = client_->list_matching_team_drives(name);
  auto roots = roots_of(co_await std::move(listing));
  co_return co_await std::move(roots);
}

// Turns drive records into root folders one request after another, in the order given. Drives
// whose root is missing or trashed are left out, so the result can be shorter than the input.
async::Awaitable<std::vector<FullCloudResource>> GDCloudService::roots_of(std::vector<Resource> drives) {
  std::vector<FullCloudResource> out;
  for (const auto& drive : drives) {
    auto fetching = drive_root(file_id(drive), file_name(drive));
    if (auto root = co_await std::move(fetching)) out.push_back(std::move(*root));
  }
  co_return out;
}

async::Awaitable<void> GDCloudService::find_backup_root() {
  // The backup folder lives in the application-data space; a folder of that
  // name in the main drive is an ordinary folder. Reading the space tells
  // whether the account granted it.
  try {
    auto listing = client_->list_appdata_matching(base_names_.backup);
    auto found = co_await std::move(listing);
    // Set as soon as the listing succeeds and before the root is looked up, so a failure of that
    // second request still leaves the space marked readable.
    appdata_accessible_ = true;
    if (found.empty()) {
      // The feed never reports the space's root: learn its id, so that a
      // backup folder made there later is told by its parent.
      auto getting = client_->get_file("appDataFolder");
      if (auto root = co_await std::move(getting)) appdata_root_id_ = file_id(*root);
      co_return;
    }
    adopt_backup_root(to_cl_file(found.front()));
  } catch (const cloud::ClientError& e) {
    logger().debug("The application-data space is not readable: {}", e.what());
  }
}

// Makes the folder the engine's backup root: it is retyped as SPECIAL and detached from its
// parent, saved in the live database, given a BACKUP node, and that node's id is recorded. Once
// the id is known, found_backup_root_in_feed stops looking.
void GDCloudService::adopt_backup_root(FullCloudResource res) {
  res.cl_type = CloudType::SPECIAL;
  res.cl_parent_ids.clear();
  live_db().save_resource(res);
  auto node = sync_db().add_cl_node(res._asCloudItem(), std::nullopt, SpecialNodeID::BACKUP);
  record_backup_root(node.node_id);
}

// Returns true when the feed entry has been dealt with here and must not be passed on as a change,
// false when the caller should report it as usual.
bool GDCloudService::found_backup_root_in_feed(const FullCloudResource& res) {
  // Until a backup root is known, the application-data space's items are
  // kept in the live database so that the root can be told by its place:
  // the folder of that name directly in the space's root (a folder without
  // parents, which is never reported itself).
  if (sync_db().get_backup_root_node_id()) return false;
  const auto spaces = res.props.find("spaces");
  if (spaces == res.props.end() || !spaces->is_array() ||
      std::find(spaces->begin(), spaces->end(), "appDataFolder") == spaces->end()) {
    return false;
  }
  auto& ldb = live_db();
  ldb.save_resource(res);
  // The space's root came in. If its backup child was reported earlier and saved, it can be
  // adopted now; if not, the root just saved lets the child be recognised when it arrives. So
  // either order of the two entries works.
  if (res.cl_parent_ids.empty()) {
    if (auto child = ldb.get_child_with_name(res.cl_id, base_names_.backup)) {
      if (auto full = ldb.get_full_resource(child->cl_id)) adopt_backup_root(std::move(*full));
    }
    return true;
  }
  if (res.cl_name != base_names_.backup || res.cl_type != CloudType::FOLDER) return false;
  // The id learned by find_backup_root settles the matter without needing the root in the live
  // database. Only when it is unknown is the parent looked up there and judged by being a folder
  // without parents.
  if (!appdata_root_id_.empty() && res.cl_parent_ids.front() == appdata_root_id_) {
    adopt_backup_root(res);
    return true;
  }
  auto parent = ldb.get_full_resource(res.cl_parent_ids.front());
  if (!parent || parent->cl_type != CloudType::FOLDER || !parent->cl_parent_ids.empty()) return false;
  adopt_backup_root(res);
  return true;
}

// ---- changes ----

async::Awaitable<FullCloudResource> GDCloudService::add_dir(std::string parent_id, std::string name, fs::FileInfo info,
                                                            nlohmann::ordered_json properties) {
  std::optional<nlohmann::json> props;
  if (properties.is_object() && !properties.empty()) props = nlohmann::json::parse(properties.dump());
  auto inserting = client_->insert_folder(parent_id, name, info.mtime, props);
  co_return to_cl_file(co_await std::move(inserting));
}

// Opens a session for a new file, with the MIME type derived from its name. Size and modification
// time are stored with the session, recording which state of the local file it was opened for.
async::Awaitable<UploadSession> GDCloudService::create_add_upload_session(std::string parent_id, std::string name,
                                                                          fs::FileInfo info) {
  auto opening = client_->init_insert_file(parent_id, name, info.mtime, info.size, utils::get_mime_type(name));
  UploadSession session;
  session.upload_uri = co_await std::move(opening);
  session.expiration_time = wall_now() + kUploadSessionLifetime;
  session.fs_size = info.size;
  session.fs_mtime = info.mtime;
  session.parent_id = parent_id;
  session.name = name;
  co_return session;
}

async::Awaitable<std::optional<UploadSession>> GDCloudService::create_modify_upload_session(
    std::string cl_id, fs::FileInfo info, std::optional<std::string> mime_type) {
  // nullopt means that no session was opened: a link file's bytes describe a Drive document and
  // must not be uploaded over it.
  if (mime_type && is_link_mime_type(*mime_type)) co_return std::nullopt;
  auto opening = client_->init_modify_file(cl_id, info.mtime, info.size, mime_type);
  UploadSession session;
  session.upload_uri = co_await std::move(opening);
  session.expiration_time = wall_now() + kUploadSessionLifetime;
  session.fs_size = info.size;
  session.fs_mtime = info.mtime;
  session.cl_id = cl_id;
  co_return session;
}

// Sends the content to an open session and returns the finished file. Space is checked first. A
// session that is not new may already hold part of the data, so its status is asked: with 400 of
// 1000 bytes received, next_byte is 400 and sending starts there; if it has finished, the file is
// returned without sending anything.
async::Awaitable<FullCloudResource> GDCloudService::upload_reg(UploadSession session,
                                                               std::shared_ptr<cloud::ChunkedReader> reader,
                                                               bool is_new) {
  auto checking = has_sufficient_space(reader->size());
  co_await std::move(checking);
  std::int64_t start = 0;
  if (!is_new) {
    // Failures to read the status are turned into an expired session, so that the caller learns
    // this session cannot be resumed. Quota and expiry errors keep their own type and are caught
    // ahead of the general cloud::Error for that reason.
    std::exception_ptr lost;
    try {
      auto asking = client_->get_upload_status(session.upload_uri);
      auto status = co_await std::move(asking);
      if (status.finished) co_return to_cl_file(*status.file);
      start = status.next_byte;
    } catch (const GDStorageQuotaExceeded&) {
      throw;
    } catch (const cloud::UploadSessionExpired&) {
      throw;
    } catch (const cloud::Error&) {
      lost = std::current_exception();
    }
    if (lost) throw cloud::UploadSessionExpired(async::describe(lost));
  }
  auto sending = client_->upload(session.upload_uri, reader, start);
  auto status = co_await std::move(sending);
  // The client can return without an error while the server still waits for bytes. Dereferencing
  // the file would then be invalid, so this state is raised as an error.
  if (!status.finished) {
    throw cloud::MiscServerError(
        fmt::format("The upload stopped at byte {} of {}", status.next_byte, reader->size()), 308);
  }
  co_return to_cl_file(*status.file);
}

async::Awaitable<void> GDCloudService::delete_upload_session(std::string upload_uri) {
  // Drive forgets unfinished sessions by itself after a week.
  (void)upload_uri;
  co_return;
}

std::optional<cloud::ParentMove> GDCloudService::parent_move(const std::optional<std::string>& old_parent_id,
                                                             const std::string& new_parent_id) {
  // Leaving "Shared with me" for a folder only adds the folder as a parent.
  if (old_parent_id == "SHARED" && new_parent_id != "TEAM") return cloud::ParentMove{std::nullopt, new_parent_id};
  return CloudService::parent_move(old_parent_id, new_parent_id);
}

// Renames, moves or does both in one update. If Drive refuses the added parent, the file is read
// again and the move repeated from its present place. For example, a local move from A to B is
// refused because the file now sits in C; the retry adds B and removes C.
async::Awaitable<FullCloudResource> GDCloudService::move_file(std::string cl_id, std::optional<cloud::ParentMove> move,
                                                              std::optional<std::string> name) {
  FileUpdate update;
  update.name = std::move(name);
  if (move) {
    update.add_parents = {move->new_parent_id};
    if (move->old_parent_id) update.remove_parents = {*move->old_parent_id};
  }
  try {
    // Passed without std::move because the retry below needs the same update, including the new
    // name.
    auto updating = client_->update_file(cl_id, update);
    co_return to_cl_file(co_await std::move(updating));
  } catch (const cloud::InsufficientPermissions& e) {
    // Drive keeps one parent a file: refused, the parent to remove is no
    // longer the file's (it was moved in the cloud, not yet heard of), and
    // adding the new one would give it two.
    if (!move || e.reason() != "cannotAddParent") throw;
  }
  // The local move is made from where the file is now; the cloud's earlier
  // move, heard of later, is older than this one's result.
  auto fetching = client_->get_file(cl_id);
  const auto now = co_await std::move(fetching);
  if (!now) throw cloud::NotFound(fmt::format("{} is gone", cl_id), 404);
  update.remove_parents = file_parents(*now);
  // If the file is already in the target folder, that folder must not be listed for removal as
  // well as for adding.
  std::erase(update.remove_parents, move->new_parent_id);
  logger().info("{} was moved in the cloud meanwhile: moving it from where it is now", cl_id);
  auto again = client_->update_file(cl_id, std::move(update));
  co_return to_cl_file(co_await std::move(again));
}

async::Awaitable<FullCloudResource> GDCloudService::copy_file(std::string cl_id, double mtime,
                                                              std::optional<std::string> parent_id,
                                                              std::optional<std::string> name) {
  // The original is read only when the parent or the name was not given. The copy then goes into
  // the original's first parent, and an original without one cannot supply a target.
  if (!parent_id || !name) {
    auto fetching = client_->get_file(cl_id);
    auto original = co_await std::move(fetching);
    if (!original) throw cloud::NotFound(fmt::format("{} is gone", cl_id), 404);
    if (!parent_id) {
      auto parents = file_parents(*original);
      if (parents.empty()) throw cloud::BadRequest("The copied file has no parent to copy into", 400);
      parent_id = parents.front();
    }
    if (!name) name = file_name(*original);
  }
  auto copying = client_->copy_file(*name, cl_id, *parent_id, mtime);
  co_return to_cl_file(co_await std::move(copying));
}

// Deletes the file outright, where trash_file leaves it in Drive's trash.
async::Awaitable<void> GDCloudService::remove_test_file(std::string cl_id) {
  auto deleting = client_->delete_file(cl_id);
  co_await std::move(deleting);
}

// Trashes the item unless its stored state says the account may not, in which case it is only
// taken out of the given folder. Without a parent id there is no folder to take it out of, so
// trashing is tried directly.
async::Awaitable<void> GDCloudService::trash_file(std::string cl_id, std::optional<std::string> parent_id) {
  if (parent_id) {
    auto stored = live_db().get_full_resource(cl_id);
    // Trashing is assumed to be allowed unless the stored capabilities deny it: an unknown item,
    // missing capabilities or a missing canTrash all count as true.
    const bool can_trash = !stored || !stored->props.contains("capabilities") ||
                           !stored->props["capabilities"].is_object() ||
                           stored->props["capabilities"].value("canTrash", true);
    if (!can_trash) {
      // Someone else's item: only this folder lets go of it.
      FileUpdate update;
      update.remove_parents = {*parent_id};
      auto updating = client_->update_file(cl_id, std::move(update));
      try {
        co_await std::move(updating);
      } catch (const cloud::NotFound&) {
      }
      co_return;
    }
  }
  auto trashing = client_->trash_file(cl_id);
  co_await std::move(trashing);
}

// ---- content ----

sync::CloudService::Download GDCloudService::stream_of(gd::Download d, std::int64_t start_byte) {
  Download out;
  out.length = d.length;
  // Only a 206 answers the asked range; a 200 is the whole content.
  out.start = d.status == 206 ? start_byte : 0;
  auto stream = d.stream;
  // Both closures hold the stream, so it lives as long as either of them. A lambda coroutine keeps
  // its captures in the closure and not in its own frame, so the read function must outlive a read
  // in progress.
  out.read = [stream]() -> async::Awaitable<std::string> {
    auto reading = stream->read(kChunkSize);
    co_return co_await std::move(reading);
  };
  out.close = [stream] { stream->close(); };
  return out;
}

// Tries a plain download first. Only a refusal recognised as the malware or spam warning, by
// exception type or by its text, leads to a second request that acknowledges it; other permission
// errors are passed on.
async::Awaitable<sync::CloudService::Download> GDCloudService::download(std::string cl_id, std::int64_t start_byte) {
  // The exception is kept for use after the handler, because co_await is not allowed inside a
  // catch block.
  std::exception_ptr refused;
  try {
    auto downloading = client_->download(cl_id, start_byte);
    co_return stream_of(co_await std::move(downloading), start_byte);
  } catch (const cloud::InsufficientPermissions& e) {
    if (std::string(e.what()).find("malware or spam") == std::string::npos &&
        !dynamic_cast<const GDDownloadAbusiveFile*>(&e)) {
      throw;
    }
    refused = std::current_exception();
  }
  logger().info("Downloading {} with the abuse warning acknowledged: {}", cl_id, async::describe(refused));
  auto downloading = client_->download(cl_id, start_byte, std::nullopt, true);
  co_return stream_of(co_await std::move(downloading), start_byte);
}

// Builds the link file locally, with no content fetched from Drive. The link comes from the stored
// webViewLink, or is made from the id when that is absent.
sync::CloudService::Download GDCloudService::export_gd_link(const FullCloudResource& res) {
  std::string url = text(res.props, "webViewLink");
  if (url.empty()) url = "https://drive.google.com/open?id=" + res.cl_id;
  auto content = std::make_shared<std::optional<std::string>>(
      link_content({res.cl_id, url, group().get_var(sync::ACCOUNT).email}));
  Download out;
  out.length = static_cast<std::int64_t>((*content)->size());
  // The first read hands over the whole text and leaves the optional empty; later reads return an
  // empty string, which marks the end. The state is shared, so copies of this function do not
  // deliver the text twice.
  out.read = [content]() -> async::Awaitable<std::string> { co_return std::exchange(*content, std::nullopt).value_or(""); };
  out.close = [] {};
  return out;
}

// Uses the stored state where there is one and asks Drive otherwise. A link type is answered
// locally; other types use the address in exportLinks when it lists the type, and the client's
// export by MIME type when it does not.
async::Awaitable<sync::CloudService::Download> GDCloudService::export_file(std::string cl_id, std::string export_type) {
  auto stored = live_db().get_full_resource(cl_id);
  if (!stored) {
    auto fetching = get_file(cl_id);
    stored = co_await std::move(fetching);
    if (!stored) throw cloud::NotFound(fmt::format("{} is gone", cl_id), 404);
  }
  if (is_link_mime_type(export_type)) co_return export_gd_link(*stored);
  const auto links = stored->props.find("exportLinks");
  if (links != stored->props.end() && links->is_object() && links->contains(export_type) &&
      (*links)[export_type].is_string()) {
    auto downloading = client_->download_by_uri((*links)[export_type].get<std::string>());
    co_return stream_of(co_await std::move(downloading));
  }
  auto downloading = client_->download(cl_id, 0, export_type);
  co_return stream_of(co_await std::move(downloading));
}

// ---- the change feed ----

async::Awaitable<std::string> GDCloudService::get_latest_change_token(std::string top_id) {
  auto asking = client_->get_start_page_token(is_main(top_id) ? std::nullopt : std::optional<std::string>(top_id));
  co_return co_await std::move(asking);
}

// Reads one page of the feed. A refused token gives an empty set with a fresh token and
// resync_required; otherwise the entries become deletes or changes, and the new token points to
// the next page or to the next poll.
async::Awaitable<ChangeSet> GDCloudService::get_changes(std::string top_id, std::string token) {
  const bool main = is_main(top_id);
  const std::optional<std::string> drive = main ? std::nullopt : std::optional<std::string>(top_id);
  // Remains empty when the token is refused, which moves the recovery out of the handler, where
  // co_await is not allowed.
  std::optional<Resource> page;
  try {
    auto reading = client_->get_changes(drive, token, GDClient::kChangesPageSize, main && appdata_accessible_);
    page = co_await std::move(reading);
  } catch (const GDInvalidPageToken& e) {
    logger().warn("The change feed of {:?} refused its token; starting over: {}", top_id, e.what());
  }
  if (!page) {
    // A refused token never becomes valid again: start from now and resync.
    auto asking = client_->get_start_page_token(drive);
    ChangeSet resync;
    resync.new_change_token = co_await std::move(asking);
    resync.resync_required = true;
    co_return resync;
  }
  ChangeSet out;
  const auto entries = page->value("changes");
  for (const auto& entry : entries.is_array() ? entries : nlohmann::ordered_json::array()) {
    if (!entry.is_object()) continue;
    const auto type = entry.value("changeType", std::string());
    if (type != "file" && type != "drive") continue;
    // The drive id serves as a fallback, as entries about a shared drive itself may have no file
    // id.
    const auto file_or_drive_id = entry.value("fileId", entry.value("driveId", std::string()));
    if (entry.value("removed", false)) {
      if (!file_or_drive_id.empty()) out.changes.push_back(Change::resource_delete(file_or_drive_id));
      continue;
    }
    std::optional<FullCloudResource> res;
    if (type == "drive") {
      std::optional<std::string> name;
      if (entry.contains("drive") && entry["drive"].is_object()) name = entry["drive"].value("name", std::string());
      auto fetching = drive_root(entry.value("driveId", std::string()), name);
      res = co_await std::move(fetching);
      // A drive whose root cannot be read or is trashed yields no change, not a delete.
      if (!res) continue;
    } else if (entry.contains("file") && entry["file"].is_object()) {
      res = to_cl_file(Resource::from_raw(FileRes, entry["file"]));
    } else {
      continue;
    }
    if (flag(res->props, "trashed")) {
      // Trashing counts as deletion for the engine. The properties go along because the check
      // below needs the driveId from them.
      out.changes.push_back(Change::resource_delete(res->cl_id, res->props));
    } else if (!found_backup_root_in_feed(*res)) {
      // Entries used up by the search for the backup root are not reported here, since adoption
      // has already stored them.
      out.changes.push_back(Change::resource_change(std::move(*res)));
    }
  }
  // A shared drive reports a file as removed when it only moved where the
  // feed does not follow: check synced ones.
  std::vector<Change> kept;
  for (auto& change : out.changes) {
    // The extra request is made only for items on a shared drive that have a node in the sync
    // database. If the file still exists untrashed, the delete is dropped, which keeps the local
    // copy from being removed.
    if (change.kind == Change::Kind::ResourceDelete && change.props && !text(*change.props, "driveId").empty() &&
        !sync_db().get_cl_node_choices(change.cl_id).empty()) {
      auto fetching = client_->get_file(change.cl_id);
      auto still = co_await std::move(fetching);
      if (still && !file_trashed(*still)) {
        logger().info("Shared Drive item wasn't actually trashed or removed: td_id = {:?}, change_res = {:?}", top_id,
                      change.cl_id);
        continue;
      }
    }
    kept.push_back(std::move(change));
  }
  out.changes = std::move(kept);
  auto next = page->value("nextPageToken");
  // A nextPageToken means more pages are waiting, and has_next tells the caller to go on reading.
  // The last page carries newStartPageToken instead, from which the next poll starts.
  if (next.is_string()) {
    out.new_change_token = next.get<std::string>();
    out.has_next = true;
  } else if (auto fresh = page->value("newStartPageToken"); fresh.is_string()) {
    out.new_change_token = fresh.get<std::string>();
  }
  co_return out;
}

namespace {

// Drive's number of the file's last change ("version", an int64 as text).
std::optional<std::int64_t> file_version(const nlohmann::ordered_json& props) {
  const auto it = props.find("version");
  if (it == props.end() || !it->is_string()) return std::nullopt;
  try {
    std::size_t used = 0;
    const std::int64_t v = std::stoll(it->get<std::string>(), &used);
    // The whole text must be a number: for "12a" stoll stops after two characters, 2 differs from
    // the length 3, and the version counts as unknown.
    if (used == it->get<std::string>().size()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// A page of the change log read while the engine changed a file itself (the
// request left before the change, the reply came after) holds the file as it
// was: applied, it would undo the engine's change (a local move followed in
// the cloud would be moved back on the disk). The stored state then carries
// a later version, and the older one is dropped.
void GDCloudService::_preprocess_changes(std::vector<sync::Change>& changes) {
  std::erase_if(changes, [this](const sync::Change& change) {
    if (change.kind != sync::Change::Kind::ResourceChange || !change.full_cl_res) return false;
    const auto incoming = file_version(change.full_cl_res->props);
    if (!incoming) return false;
    const auto stored = live_db().get_full_resource(change.cl_id);
    if (!stored) return false;
    const auto known = file_version(stored->props);
    // With 57 stored, an incoming 41 is dropped, while 57 or 60 passes. Equal versions are let
    // through, and an unknown version on either side keeps the change, so nothing is dropped
    // without proof that it is older.
    if (!known || *incoming >= *known) return false;
    logger().debug("Dropping an older state of {:?} from the change log: version {} < {}", change.cl_id, *incoming,
                   *known);
    return true;
  });
}

// ---- starred items ----

std::function<void()> GDCloudService::_before_processing(const std::vector<sync::Change>& changes) {
  if (skip_starred_hook_) return {};
  auto& sdb = sync_db();
  std::set<sync::NodeID> starred;
  for (const auto& choice : sdb.get_starred_cl_node_choices()) starred.insert(choice.node_id);
  StarredUpdates out;
  for (const auto& change : changes) {
    if (change.kind == sync::Change::Kind::ResourceDelete) {
      for (auto& choice : sdb.get_cl_node_choices(change.cl_id)) {
        // erase returns 0 for a node that was not starred, which then needs no update. Removing it
        // from the set also prevents a second removal if the batch deletes the same item twice.
        if (!starred.erase(choice.node_id)) continue;
        sdb.remove_from_starred(choice.node_id);
        out.push_back({StarredUpdateKind::StarredNodeRemove, std::move(choice), std::nullopt, kCauseStarredRemoved});
      }
      continue;
    }
    auto choices = sdb.get_cl_node_choices(change.cl_id);
    // An item without a node cannot be starred yet, so it is skipped here.
    if (choices.empty()) continue;
    auto& choice = choices.front();
    const bool was = starred.count(choice.node_id) > 0;
    if (flag(change.full_cl_res->props, "starred")) {
      if (!was) {
        sdb.add_to_starred(choice.node_id);
        // The set follows the batch: if the same new item appears twice, the first entry is an add
        // and the second an update.
        starred.insert(choice.node_id);
      }
      out.push_back({was ? StarredUpdateKind::StarredNodeUpdate : StarredUpdateKind::StarredNodeAdd, std::move(choice),
                     change.full_cl_res->_asCloudResource(), std::nullopt});
    } else if (was) {
      sdb.remove_from_starred(choice.node_id);
      starred.erase(choice.node_id);
      out.push_back({StarredUpdateKind::StarredNodeRemove, std::move(choice), std::nullopt, kCauseUnstarred});
    }
  }
  if (out.empty()) return {};
  return [this, out = std::move(out)]() mutable { starred_.publish(std::move(out)); };
}

// At most one refresh runs at a time. A call made while one is running is ignored, not queued.
void GDCloudService::refresh_starred_items() {
  if (starred_refresh_ && !starred_refresh_->done()) return;
  starred_refresh_ = spawn_held("starred-refresh", do_refresh_starred_items());
}

// Brings the starred set in line with Drive's full list. Each item's ancestors are processed
// first, then the item itself, so that a node exists to be starred; nodes missing from the list
// lose their star. The updates go out together, ending with a marker that the refresh is complete.
async::Awaitable<void> GDCloudService::do_refresh_starred_items() {
  auto listing = client_->list_starred_items();
  const auto files = co_await std::move(listing);
  auto& sdb = sync_db();
  std::set<sync::NodeID> listed;
  StarredUpdates out;
  std::set<sync::NodeID> starred;
  for (const auto& choice : sdb.get_starred_cl_node_choices()) starred.insert(choice.node_id);
  for (const auto& file : files) {
    auto res = to_cl_file(file);
    auto retrieving = retrieve_ancestor_folders(res);
    co_await std::move(retrieving);
    // Processed without the batch hook: the node may only now be made, and
    // the set is compared here.
    skip_starred_hook_ = true;
    publish_and_process({sync::Change::resource_change(res)});
    skip_starred_hook_ = false;
    auto choices = sdb.get_cl_node_choices(res.cl_id);
    if (choices.empty()) continue;
    auto& choice = choices.front();
    listed.insert(choice.node_id);
    // insert reports whether the node was new to the set, so a false second means it was starred
    // before.
    const bool was = !starred.insert(choice.node_id).second;
    if (!was) sdb.add_to_starred(choice.node_id);
    out.push_back({was ? StarredUpdateKind::StarredNodeUpdate : StarredUpdateKind::StarredNodeAdd, std::move(choice),
                   res._asCloudResource(), std::nullopt});
  }
  // Read again from the database, which now includes the items added above; those are in listed
  // and so are kept.
  for (auto& choice : sdb.get_starred_cl_node_choices()) {
    if (listed.count(choice.node_id)) continue;
    sdb.remove_from_starred(choice.node_id);
    out.push_back({StarredUpdateKind::StarredNodeRemove, std::move(choice), std::nullopt, kCauseUnstarred});
  }
  StarredUpdate done;
  done.kind = StarredUpdateKind::StarredItemsRefresh;
  out.push_back(std::move(done));
  starred_.publish(std::move(out));
}

// Makes sure an item's folders have nodes before the item is processed. It climbs from the first
// parent until it meets a folder already known, a missing one, a repeat or the limit.
async::Awaitable<void> GDCloudService::retrieve_ancestor_folders(FullCloudResource res) {
  std::vector<FullCloudResource> chain;
  std::set<std::string> seen{res.cl_id};
  auto parent = res.cl_parent_ids.empty() ? std::string() : res.cl_parent_ids.front();
  // Bounded: a cycle in what the service answers must not loop for ever.
  while (!parent.empty() && seen.insert(parent).second && chain.size() < 256 &&
         sync_db().get_cl_node_choices(parent).empty()) {
    auto fetching = get_file(parent);
    auto folder = co_await std::move(fetching);
    if (!folder) break;
    parent = folder->cl_parent_ids.empty() ? std::string() : folder->cl_parent_ids.front();
    chain.push_back(std::move(*folder));
  }
  // The chain was collected from the bottom up and is published from the top down. For an item in
  // C, inside B, inside a known A, the chain is C, B, and B is processed before C, so each folder
  // finds its parent.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) publish_and_process({sync::Change::resource_change(*it)});
}

async::Awaitable<sync::StorageInfo> GDCloudService::get_backup_storage_info() {
  auto asking = client_->get_about();
  auto about = co_await std::move(asking);
  sync::StorageInfo info;
  // Without quota data, or with a number missing, the corresponding field keeps its default value.
  if (auto quota = about.nested("storageQuota")) {
    auto usage = quota->value("usage");
    if (usage.is_number_integer()) info.used_bytes = usage.get<std::int64_t>();
    auto limit = quota->value("limit");
    if (limit.is_number_integer()) info.limit_bytes = limit.get<std::int64_t>();
  }
  co_return info;
}

// ---- names ----

std::string GDCloudService::get_local_name(const CloudItem& item) const {
  if (item.cl_type != CloudType::GOOGLE) return CloudService::get_local_name(item);
  const auto type = export_mime_type(item.cl_mime_type.value_or(""), export_option());
  const auto extensions = utils::extensions_for(type);
  if (extensions.empty()) return local_entry_name(item.cl_name);
  return local_entry_name(item.cl_name + "." + extensions.front());
}

// The reverse of get_local_name for Google documents: only the last extension is removed, so
// "Notes.v2.docx" gives "Notes.v2". A name whose only dot comes first, such as ".docx", is kept,
// as cutting it would leave nothing. Other items keep their local name unchanged.
std::string GDCloudService::get_cloud_name(const std::string& local_name, const std::optional<CloudItem>& item) const {
  if (item && item->cl_type == CloudType::GOOGLE) {
    const auto dot = local_name.rfind('.');
    if (dot != std::string::npos && dot > 0) return local_name.substr(0, dot);
  }
  return local_name;
}

// Local files with a link file's name are kept out of the sync by name alone, without looking at
// their content.
bool GDCloudService::is_excluded(const std::string& local_name) const { return is_link_name(local_name); }

const sync::HashAlgos& GDCloudService::hash_algos() const {
  // Built once and returned by reference, so the reference stays valid after the call. The key has
  // to agree with the checksum prefix written by to_cl_file, or local and cloud hashes could not
  // be matched.
  static const sync::HashAlgos md5{{"md5", sync::make_md5_hasher}};
  return md5;
}

}  // namespace ruvela::gd
