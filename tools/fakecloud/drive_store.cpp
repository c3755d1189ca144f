#include "fakecloud/drive_store.h"

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "fakecloud/crypto.h"
#include "fakecloud/drive_query.h"

namespace ruvela::fakecloud {

using nlohmann::json;

nlohmann::json error_body(int status, const std::string& reason, const std::string& message,
                          const std::string& location) {
  json entry = {{"domain", "global"}, {"reason", reason}, {"message", message}};
  if (!location.empty()) {
    entry["locationType"] = "parameter";
    entry["location"] = location;
  }
  return json{{"error", {{"code", status}, {"message", message}, {"errors", json::array({entry})}}}};
}

std::string to_cloud_time(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  if (ms < 0) ms = 0;
  std::time_t secs = ms / 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

namespace {

using Content = std::shared_ptr<const std::string>;

const Content& empty_content() {
  static const Content empty = std::make_shared<const std::string>();
  return empty;
}

struct File {
  json meta;
  // Null for folders; for a Google-format document, the text its exports
  // hold (none of the document's metadata tells its size).
  Content content;
  // The contents of the file's earlier revisions, oldest first: Drive keeps
  // a file's previous revisions when new content is uploaded.
  std::vector<Content> earlier;
  // The time of the head revision: the file's modification time when its
  // content was last set. Setting "modifiedTime" alone makes no revision.
  // Empty: the file's modification time (a snapshot without it).
  std::string revision_time;
};

struct Change {
  std::uint64_t seq;
  std::string id;     // the file's id, or the drive's for a drive change
  bool drive_change;  // "changeType": "drive"
  bool shared_drive;  // about an item of a shared drive (hidden from the user's feed unless asked)
  bool removed;
  json resource;      // the file (or drive) right after the change; null when removed
  std::string time;
};

struct Feed {
  std::vector<Change> log;  // exactly the seqs first_valid_seq .. next_seq - 1, in order
  std::uint64_t next_seq = 1;
  std::uint64_t first_valid_seq = 1;
};

struct UploadSession {
  std::optional<std::string> file_id;
  json meta;
  std::optional<std::int64_t> total;
  std::string mime_type;
  std::string fields;
  std::string data;
  std::int64_t received = 0;
  bool finishing = false;  // the last bytes arrived; the file is being written
  bool done = false;
  bool created = false;
  json file;
};

// Metadata fields a client may set; everything else is the service's.
const std::set<std::string> kWritableFields = {"name",        "mimeType", "modifiedTime", "appProperties",
                                               "properties",  "starred",  "description",  "trashed",
                                               "writersCanShare", "copyRequiresWriterPermission"};

bool is_google_type(const std::string& mime) { return mime.rfind("application/vnd.google-apps.", 0) == 0; }

// "appDataFolder" for the application-data space's items, else "drive".
std::string space_of(const json& meta) {
  const auto it = meta.find("spaces");
  if (it != meta.end() && it->is_array()) {
    for (const auto& s : *it) {
      if (s == "appDataFolder") return "appDataFolder";
    }
  }
  return "drive";
}

// The spaces a request names ("drive" when none); 400 for an unknown one.
std::set<std::string> parse_spaces(const std::string& text) {
  std::set<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (item == "drive" || item == "appDataFolder") {
      out.insert(item);
    } else if (!item.empty()) {
      throw DriveError(400, "invalid", "Invalid Value", "spaces");
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (out.empty()) out.insert("drive");
  return out;
}

std::vector<std::string> parents_of(const json& meta) {
  return meta.value("parents", std::vector<std::string>());
}

DriveError invalid_page_token() { return DriveError(400, "invalid", "Invalid Value", "pageToken"); }

json file_capabilities(bool folder, bool shared_drive, bool root) {
  json c = {{"canEdit", !root},        {"canRename", !root},     {"canShare", !root},
            {"canTrash", !root},       {"canUntrash", !root},    {"canDelete", !root},
            {"canCopy", !folder},      {"canDownload", true},    {"canComment", true},
            {"canReadRevisions", true}, {"canModifyContent", true}, {"canAddChildren", folder},
            {"canListChildren", folder}, {"canRemoveChildren", folder},
            {"canMoveItemWithinDrive", !root}, {"canMoveItemOutOfDrive", !root}};
  if (shared_drive) {
    c["canReadDrive"] = true;
    c["canTrashChildren"] = folder;
    c["canDeleteChildren"] = folder;
    c["canMoveChildrenWithinDrive"] = folder;
    c["canMoveChildrenOutOfDrive"] = folder;
  } else {
    c["canAddMyDriveParent"] = false;
    c["canRemoveMyDriveParent"] = !root;
  }
  return c;
}

}  // namespace

struct DriveStore::State {
  DriveStoreOptions options;
  Clock clock;
  std::string secret = random_token(32);  // binds list page tokens to this run
  std::string root_id;
  // The root of the application-data space ("appDataFolder"): its items are
  // listed and reported only when a request names that space.
  std::string appdata_id;
  std::map<std::string, File> files;  // ids sort in creation order (counter prefix)
  // Parent id -> child ids (creation order), kept with every change of
  // "parents": a listing by parent reads its children only.
  std::map<std::string, std::set<std::string>> children;
  std::map<std::string, json> drives;  // shared drives by id
  std::uint64_t id_counter = 0;
  std::map<std::string, Feed> feeds;  // "" = the user's feed; otherwise a shared drive's
  std::map<std::string, UploadSession> uploads;

  std::string now() const { return to_cloud_time(clock()); }

  std::string new_id() { return fmt::format("1F{:08}{}", ++id_counter, random_token(10)); }

  std::string resolve(const std::string& id) const {
    if (id == "root") return root_id;
    if (id == "appDataFolder") return appdata_id;
    return id;
  }

  void make_appdata_root() {
    appdata_id = new_id();
    std::string stamp = now();
    files[appdata_id].meta = {
        {"kind", "drive#file"},   {"id", appdata_id},  {"name", "Application Data"},
        {"mimeType", kFolderMimeType}, {"parents", json::array()}, {"trashed", false},
        {"explicitlyTrashed", false}, {"starred", false}, {"createdTime", stamp},
        {"modifiedTime", stamp}, {"ownedByMe", true}, {"spaces", json::array({"appDataFolder"})},
        {"capabilities", file_capabilities(true, false, true)}};
  }

  File& find(const std::string& id) {
    auto it = files.find(resolve(id));
    if (it == files.end()) throw DriveError(404, "notFound", "File not found: " + id + ".", "fileId");
    return it->second;
  }

  const File& find(const std::string& id) const { return const_cast<State*>(this)->find(id); }

  json& find_drive(const std::string& id) {
    auto it = drives.find(id);
    if (it == drives.end()) throw DriveError(404, "notFound", "Shared drive not found: " + id, "driveId");
    return it->second;
  }

  Feed& feed_of(const std::string& drive_id) {
    if (!drive_id.empty()) find_drive(drive_id);
    return feeds[drive_id];
  }

  static void push(Feed& feed, Change c) {
    c.seq = feed.next_seq++;
    feed.log.push_back(std::move(c));
  }

  // Records a change of a file in the log of the corpus it is in: the
  // user's for My Drive, the shared drive's own for a file of a shared drive
  // (Drive keeps one change log per user and per shared drive; the user's
  // carries the shared drives themselves, not their files). `was_in` is the
  // drive the file was in before (a removal, a move): a move out of a drive
  // shows in that drive's log as a removal, and a move from My Drive into a
  // drive shows in the user's as one.
  void record(const std::string& id, bool removed, std::optional<std::string> was_in = std::nullopt) {
    std::string time = now();
    json resource = removed ? json(nullptr) : files.at(id).meta;
    std::string in_drive = removed ? was_in.value_or("") : resource.value("driveId", std::string());
    if (in_drive.empty()) {
      push(feeds[""], Change{0, id, false, false, removed, resource, time});
    } else {
      push(feeds[in_drive], Change{0, id, false, true, removed, resource, time});
      if (!removed && was_in && was_in->empty()) push(feeds[""], Change{0, id, false, false, true, nullptr, time});
    }
    if (!removed && was_in && !was_in->empty() && *was_in != in_drive && drives.count(*was_in)) {
      push(feeds[*was_in], Change{0, id, false, true, true, nullptr, time});  // moved out of that drive
    }
  }

  void record_drive(const std::string& id, bool removed) {
    json resource = removed ? json(nullptr) : drives.at(id);
    push(feeds[""], Change{0, id, true, true, removed, resource, now()});
  }

  // Bytes of My Drive's files: summed once, then kept current by
  // set_content; whatever else changes it (a deletion, a move between
  // drives) drops the sum so that the next call sums again. Loading a tree
  // of n files thus costs O(n), not O(n²).
  std::int64_t usage() const {
    if (usage_sum) return *usage_sum;
    std::int64_t total = 0;
    for (const auto& [id, f] : files) {
      if (f.content && !f.meta.contains("driveId") && !is_google_type(f.meta.value("mimeType", ""))) total += static_cast<std::int64_t>(f.content->size());
    }
    usage_sum = total;
    return total;
  }
  mutable std::optional<std::int64_t> usage_sum;

  void check_quota(std::int64_t old_size, std::int64_t new_size) const {
    if (usage() - old_size + new_size > options.quota_limit) {
      throw DriveError(403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.");
    }
  }

  std::vector<std::string> resolve_parents(const json& parents) {
    std::vector<std::string> out;
    if (!parents.is_array()) throw DriveError(400, "badRequest", "parents must be a list");
    for (const auto& p : parents) {
      if (!p.is_string()) throw DriveError(400, "badRequest", "parents must be a list of ids");
      std::string id = resolve(p.get<std::string>());
      const File& parent = find(id);
      if (parent.meta.value("mimeType", "") != kFolderMimeType) {
        throw DriveError(400, "badRequest", "Parent is not a folder: " + id + ".");
      }
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
  }

  // The shared drive that `parents` put an item in ("" for My Drive); every
  // parent must be in the same one, and an item of a shared drive has exactly one.
  std::string drive_of_parents(const std::vector<std::string>& parents) const {
    std::set<std::string> ids;
    for (const auto& p : parents) ids.insert(files.at(p).meta.value("driveId", ""));
    if (ids.size() > 1) {
      throw DriveError(403, "teamDrivesParentLimit", "A shared drive item must have exactly one parent.");
    }
    std::string drive = ids.empty() ? "" : *ids.begin();
    if (!drive.empty() && parents.size() != 1) {
      throw DriveError(403, "teamDrivesParentLimit", "A shared drive item must have exactly one parent.");
    }
    return drive;
  }

  // Puts a file's ownership fields in line with the drive it is in.
  void place_in_drive(json& meta, const std::string& drive) {
    bool folder = meta.value("mimeType", "") == kFolderMimeType;
    if (drive.empty()) {
      meta.erase("driveId");
      meta.erase("trashingUser");
      meta["ownedByMe"] = true;
      meta["shared"] = meta.value("shared", false);
      meta["owners"] = json::array({user_json()});
    } else {
      meta["driveId"] = drive;
      meta.erase("ownedByMe");
      meta.erase("shared");
      meta.erase("owners");
    }
    meta["capabilities"] = file_capabilities(folder, !drive.empty(), false);
  }

  json user_json() const {
    return {{"kind", "drive#user"},
            {"displayName", options.user_name},
            {"emailAddress", options.user_email},
            {"me", true},
            {"permissionId", "00000000000000000001"}};
  }

  void apply_fields(json& meta, const json& patch) {
    if (!patch.is_object()) throw DriveError(400, "badRequest", "The metadata must be a JSON object.");
    for (const auto& [key, value] : patch.items()) {
      if (!kWritableFields.count(key)) continue;
      if ((key == "appProperties" || key == "properties") && value.is_object()) {
        // Drive merges property maps; a null value removes the key.
        json& props = meta[key];
        if (!props.is_object()) props = json::object();
        for (const auto& [k, v] : value.items()) {
          if (v.is_null()) props.erase(k); else props[k] = v;
        }
      } else if (key == "trashed") {
        if (!value.is_boolean()) throw DriveError(400, "badRequest", "trashed must be a boolean");
        bool trashed = value.get<bool>();
        meta["trashed"] = trashed;
        meta["explicitlyTrashed"] = trashed;
        // Drive gives the time and the user of a trashing only for items of shared drives.
        if (trashed && meta.contains("driveId")) {
          meta["trashedTime"] = now();
          meta["trashingUser"] = user_json();
        } else {
          meta.erase("trashedTime");
          meta.erase("trashingUser");
        }
      } else {
        meta[key] = value;
      }
    }
  }

  void set_content(File& f, Content content, std::optional<std::string> md5 = std::nullopt) {
    std::int64_t old_size = f.content ? static_cast<std::int64_t>(f.content->size()) : 0;
    if (!f.meta.contains("driveId")) {
      check_quota(old_size, static_cast<std::int64_t>(content->size()));
      // The file is counted from now on (a new one is stored right after).
      if (usage_sum) *usage_sum += static_cast<std::int64_t>(content->size()) - old_size;
    }
    f.meta["size"] = std::to_string(content->size());
    f.meta["quotaBytesUsed"] = std::to_string(content->size());
    f.meta["md5Checksum"] = md5 ? *md5 : md5_hex(*content);
    f.meta["headRevisionId"] = random_token(12);
    if (f.content) f.earlier.push_back(std::move(f.content));
    f.content = std::move(content);
  }

  void index_add(const std::string& id, const std::vector<std::string>& parents) {
    for (const auto& p : parents) children[p].insert(id);
  }
  void index_remove(const std::string& id, const std::vector<std::string>& parents) {
    for (const auto& p : parents) {
      auto it = children.find(p);
      if (it == children.end()) continue;
      it->second.erase(id);
      if (it->second.empty()) children.erase(it);
    }
  }
  void rebuild_index() {
    children.clear();
    for (const auto& [id, f] : files) index_add(id, parents_of(f.meta));
  }
  // The children of `id` (a copy: callers change the files).
  std::vector<std::string> children_of(const std::string& id) const {
    auto it = children.find(id);
    if (it == children.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

  bool any_parent_trashed(const json& meta) const {
    for (const auto& p : parents_of(meta)) {
      auto it = files.find(p);
      if (it != files.end() && it->second.meta.value("trashed", false)) return true;
    }
    return false;
  }

  // After `start` was trashed, untrashed or moved (it was `was_trashed`
  // before): brings "trashed" of it and of its descendants in line (an item is
  // trashed when it was trashed explicitly or a parent is trashed), answering
  // the descendants that changed.
  std::vector<std::string> settle_trash(const std::string& start, bool was_trashed) {
    File& f = files.at(start);
    bool trashed = f.meta.value("explicitlyTrashed", false) || any_parent_trashed(f.meta);
    f.meta["trashed"] = trashed;
    std::vector<std::string> changed;
    if (trashed == was_trashed || f.meta.value("mimeType", "") != kFolderMimeType) return changed;
    std::vector<std::string> queue{start};
    for (std::size_t i = 0; i < queue.size(); ++i) {
      for (const auto& cid : children_of(queue[i])) {
        File& child = files.at(cid);
        bool trashed = child.meta.value("explicitlyTrashed", false) || any_parent_trashed(child.meta);
        if (trashed == child.meta.value("trashed", false)) continue;
        child.meta["trashed"] = trashed;
        bump(child);
        changed.push_back(cid);
        queue.push_back(cid);
      }
    }
    return changed;
  }

  json create(const json& meta, std::optional<Content> content, std::optional<std::string> md5 = std::nullopt) {
    if (!meta.is_object()) throw DriveError(400, "badRequest", "The metadata must be a JSON object.");
    std::vector<std::string> parents = resolve_parents(meta.value("parents", json::array({root_id})));
    std::string drive = drive_of_parents(parents);
    std::string id = new_id();
    std::string stamp = now();
    File f;
    f.meta = {{"kind", "drive#file"},      {"id", id},
              {"name", "Untitled"},        {"mimeType", "application/octet-stream"},
              {"parents", parents},        {"trashed", false},
              {"explicitlyTrashed", false}, {"starred", false},
              {"createdTime", stamp},      {"modifiedTime", stamp},
              {"modifiedByMeTime", stamp}, {"spaces", json::array({"drive"})},
              {"version", "1"},            {"webViewLink", "https://drive.example/file/d/" + id + "/view"}};
    if (drive.empty()) f.meta["shared"] = false;
    if (!parents.empty() && space_of(files.at(parents.front()).meta) == "appDataFolder") {
      f.meta["spaces"] = json::array({"appDataFolder"});
    }
    apply_fields(f.meta, meta);
    place_in_drive(f.meta, drive);
    if (f.meta.value("explicitlyTrashed", false) && !drive.empty()) f.meta["trashedTime"] = stamp;
    std::string mime = f.meta["mimeType"];
    if (mime != kFolderMimeType && !is_google_type(mime)) {
      set_content(f, content.value_or(empty_content()), content ? std::move(md5) : std::nullopt);
    } else if (is_google_type(mime)) {
      f.content = content.value_or(empty_content());
    }
    f.revision_time = f.meta.value("modifiedTime", "");
    // A new item in a trashed folder is trashed with it.
    f.meta["trashed"] = f.meta.value("explicitlyTrashed", false) || any_parent_trashed(f.meta);
    files[id] = std::move(f);
    index_add(id, parents);
    record(id, false);
    return files[id].meta;
  }

  void bump(File& f) {
    f.meta["version"] = std::to_string(std::stoll(f.meta.value("version", "1")) + 1);
  }

  // Moves `id` and its descendants into `drive` (a move across drives).
  std::vector<std::string> move_to_drive(const std::string& id, const std::string& drive) {
    std::vector<std::string> moved{id};
    for (std::size_t i = 0; i < moved.size(); ++i) {
      for (const auto& cid : children_of(moved[i])) moved.push_back(cid);
    }
    for (const auto& m : moved) place_in_drive(files.at(m).meta, drive);
    if (!moved.empty()) usage_sum.reset();
    return moved;
  }

  json update(const std::string& raw_id, const json& patch, const std::vector<std::string>& add_parents,
              const std::vector<std::string>& remove_parents, std::optional<Content> content,
              std::optional<std::string> md5 = std::nullopt) {
    std::string id = resolve(raw_id);
    File& f = find(id);
    bool is_root = id == root_id || drives.count(id);
    if (is_root && (!add_parents.empty() || !remove_parents.empty() || patch.contains("trashed"))) {
      throw DriveError(403, "cannotModifyRoot", "The root folder cannot be moved or trashed.");
    }
    json meta = f.meta;
    std::string old_drive = meta.value("driveId", "");
    bool was_trashed = meta.value("trashed", false);
    apply_fields(meta, patch);
    std::vector<std::string> parents = parents_of(meta);
    bool moved = !add_parents.empty() || !remove_parents.empty();
    for (const auto& p : resolve_parents(json(add_parents))) {
      if (p == id) throw DriveError(400, "badRequest", "A folder cannot be its own parent.");
      if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
    }
    for (const auto& p : remove_parents) std::erase(parents, resolve(p));
    std::string new_drive = old_drive;
    if (moved) {
      if (parents.empty() && !old_drive.empty()) {
        throw DriveError(403, "teamDrivesParentLimit", "A shared drive item must have exactly one parent.");
      }
      if (!parents.empty()) new_drive = drive_of_parents(parents);
    }
    meta["parents"] = parents;
    if (!patch.contains("modifiedTime") && (content || !patch.empty())) meta["modifiedTime"] = now();
    std::swap(f.meta, meta);
    if (content && is_google_type(f.meta.value("mimeType", ""))) {
      // A Google-format document takes uploaded content as its body (an
      // import); it keeps having no checksum and no size of its own.
      f.content = std::move(*content);
    } else if (content) {
      try {
        set_content(f, std::move(*content), std::move(md5));
      } catch (...) {
        std::swap(f.meta, meta);  // a refused content leaves the file as it was
        throw;
      }
    }
    if (content) f.revision_time = f.meta.value("modifiedTime", "");
    if (moved) {
      index_remove(id, parents_of(meta));  // the previous metadata, after the swap
      index_add(id, parents);
    }
    bump(f);
    std::vector<std::string> moved_along;
    if (new_drive != old_drive) moved_along = move_to_drive(id, new_drive);
    std::vector<std::string> trashed_along = settle_trash(id, was_trashed);
    record(id, false, old_drive);
    std::set<std::string> recorded{id};
    for (const auto& d : moved_along) {
      if (recorded.insert(d).second) record(d, false, old_drive);
    }
    for (const auto& d : trashed_along) {
      if (recorded.insert(d).second) record(d, false);
    }
    return files.at(id).meta;
  }

  void remove(const std::string& raw_id) {
    std::string id = resolve(raw_id);
    find(id);
    if (id == root_id || drives.count(id)) {
      throw DriveError(403, "cannotDeleteRoot", "The root folder cannot be deleted.");
    }
    std::vector<std::string> doomed{id};
    // Children whose only remaining parent is going are deleted with it.
    for (std::size_t i = 0; i < doomed.size(); ++i) {
      for (const auto& cid : children_of(doomed[i])) {
        File& child = files.at(cid);
        auto parents = parents_of(child.meta);
        std::erase(parents, doomed[i]);
        child.meta["parents"] = parents;
        index_remove(cid, {doomed[i]});
        if (parents.empty()) doomed.push_back(cid);
      }
    }
    if (!doomed.empty()) usage_sum.reset();
    for (const auto& d : doomed) {
      std::string drive = files.at(d).meta.value("driveId", "");
      index_remove(d, parents_of(files.at(d).meta));
      files.erase(d);
      record(d, true, drive);
    }
  }

  // Page tokens: the position to resume at, with a digest that binds it to
  // the request (`scope`) and to this run. Nothing else is accepted.
  std::string page_token(const std::string& scope, const std::string& position) const {
    return base64url(position) + "." + base64url(sha256(secret + "\n" + scope + "\n" + position)).substr(0, 22);
  }

  std::string read_page_token(const std::string& scope, const std::string& token) const {
    auto dot = token.find('.');
    if (dot == std::string::npos) throw invalid_page_token();
    std::string position;
    try {
      std::string padded = token.substr(0, dot);
      for (char& c : padded) c = c == '-' ? '+' : c == '_' ? '/' : c;
      while (padded.size() % 4) padded += '=';
      position = base64_decode(padded);
    } catch (const std::exception&) {
      throw invalid_page_token();
    }
    if (page_token(scope, position) != token) throw invalid_page_token();
    return position;
  }
};

DriveStore::DriveStore(DriveStoreOptions options, Clock clock) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->clock = std::move(clock);
  state_->root_id = state_->new_id();
  std::string stamp = state_->now();
  state_->feeds[""];
  state_->files[state_->root_id].meta = {
      {"kind", "drive#file"},   {"id", state_->root_id}, {"name", "My Drive"},
      {"mimeType", kFolderMimeType}, {"parents", json::array()}, {"trashed", false},
      {"explicitlyTrashed", false}, {"starred", false}, {"createdTime", stamp},
      {"modifiedTime", stamp}, {"ownedByMe", true}, {"spaces", json::array({"drive"})},
      {"capabilities", file_capabilities(true, false, true)}};
  state_->make_appdata_root();
}

DriveStore::~DriveStore() = default;

std::string DriveStore::root_id() const {
  std::lock_guard lock(mutex_);
  return state_->root_id;
}

json DriveStore::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return state_->find(id).meta;
}

std::string DriveStore::content(const std::string& id) const {
  auto ref = content_ref(id);
  return *ref;
}

std::string DriveStore::head_revision_time(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const File& f = state_->find(id);
  return f.revision_time.empty() ? f.meta.value("modifiedTime", "") : f.revision_time;
}

std::vector<std::string> DriveStore::earlier_revision_md5s() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, f] : state_->files) {
    for (const auto& c : f.earlier) out.push_back(md5_hex(*c));
  }
  return out;
}

std::shared_ptr<const std::string> DriveStore::content_ref(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const File& f = state_->find(id);
  return f.content ? f.content : empty_content();
}

namespace {

// What each Google-format type can be exported as (the "exportFormats" of
// "about"); other Google types cannot be exported.
const std::map<std::string, std::vector<std::string>, std::less<>>& export_formats() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> formats = {
      {"application/vnd.google-apps.document",
       {"application/rtf", "application/vnd.oasis.opendocument.text", "text/html", "application/pdf",
        "application/epub+zip", "application/zip", "text/markdown",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "text/plain"}},
      {"application/vnd.google-apps.spreadsheet",
       {"application/x-vnd.oasis.opendocument.spreadsheet", "text/tab-separated-values", "application/pdf",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "text/csv", "application/zip",
        "application/vnd.oasis.opendocument.spreadsheet"}},
      {"application/vnd.google-apps.presentation",
       {"application/vnd.oasis.opendocument.presentation", "application/pdf",
        "application/vnd.openxmlformats-officedocument.presentationml.presentation", "text/plain"}},
      {"application/vnd.google-apps.drawing", {"image/svg+xml", "image/png", "application/pdf", "image/jpeg"}},
      {"application/vnd.google-apps.script", {"application/vnd.google-apps.script+json"}},
  };
  return formats;
}

}  // namespace

std::string DriveStore::export_content(const std::string& id, const std::string& mime_type) const {
  std::lock_guard lock(mutex_);
  const File& f = state_->find(id);
  const std::string type = f.meta.value("mimeType", "");
  const auto formats = export_formats().find(type);
  if (formats == export_formats().end()) {
    throw DriveError(403, "fileNotExportable", "Export only supports Docs Editors files.");
  }
  if (mime_type.empty()) throw DriveError(400, "required", "Required parameter: mimeType", "mimeType");
  if (std::find(formats->second.begin(), formats->second.end(), mime_type) == formats->second.end()) {
    throw DriveError(400, "badRequest", "The requested conversion is not supported.", "convertTo");
  }
  const std::string& body = f.content ? *f.content : *empty_content();
  if (body.size() > kExportSizeLimit) {
    throw DriveError(403, "exportSizeLimitExceeded", "This file is too large to be exported.");
  }
  return "exported " + id + " as " + mime_type + "\n" + body;
}

DriveStore::ListResult DriveStore::list(const std::string& q, std::size_t page_size,
                                        const std::string& page_token) const {
  ListQuery query;
  query.q = q;
  query.page_size = page_size;
  query.page_token = page_token;
  return list(query);
}

DriveStore::ListResult DriveStore::list(const ListQuery& request) const {
  DriveQuery query;
  try {
    query = DriveQuery::parse(request.q);
  } catch (const std::invalid_argument& e) {
    throw DriveError(400, "invalid", std::string("Invalid Value: ") + e.what(), "q");
  }
  std::string corpora = request.corpora.empty() ? "user" : request.corpora;
  if (corpora != "user" && corpora != "domain" && corpora != "drive" && corpora != "allDrives") {
    throw DriveError(400, "invalid", "Invalid Value", "corpora");
  }
  if ((corpora == "drive") != !request.drive_id.empty()) {
    throw DriveError(400, "invalid", "The driveId parameter must be specified if and only if corpora is set to drive.",
                     "driveId");
  }
  if (request.include_all_drives && !request.all_drives) {
    throw DriveError(400, "invalid",
                     "The includeItemsFromAllDrives parameter can only be set to true when supportsAllDrives is "
                     "also set to true.",
                     "includeItemsFromAllDrives");
  }
  if ((corpora == "drive" || corpora == "allDrives") && !request.include_all_drives) {
    throw DriveError(400, "invalid",
                     "The includeItemsFromAllDrives parameter must be set to true when corpora is " + corpora + ".",
                     "includeItemsFromAllDrives");
  }
  std::size_t page_size = request.page_size == 0 ? state_->options.default_page_size : request.page_size;
  const std::set<std::string> spaces = parse_spaces(request.spaces);
  std::string scope = fmt::format("files\n{}\n{}\n{}\n{}\n{}", request.q, corpora, request.drive_id,
                                  request.include_all_drives, request.spaces);
  std::lock_guard lock(mutex_);
  if (!request.drive_id.empty()) state_->find_drive(request.drive_id);
  std::string start = request.page_token.empty() ? "" : state_->read_page_token(scope, request.page_token);
  query.resolve_parent_alias("root", state_->root_id);
  query.resolve_parent_alias("appDataFolder", state_->appdata_id);
  ListResult result;
  // Takes the next candidate; false once the page is full.
  auto take = [&](const std::string& id, const json& meta) {
    if (id == state_->root_id || id == state_->appdata_id || state_->drives.count(id)) {
      return true;  // roots are never listed
    }
    if (!spaces.count(space_of(meta))) return true;
    std::string drive = meta.value("driveId", "");
    bool visible = corpora == "drive"       ? drive == request.drive_id
                   : corpora == "allDrives" ? true
                                            : drive.empty() || request.include_all_drives;
    if (!visible || !query.matches(meta)) return true;
    if (result.files.size() == page_size) {
      result.next_page_token = state_->page_token(scope, id);
      return false;
    }
    result.files.push_back(meta);
    return true;
  };
  // The position is the id to resume at; ids sort in creation order. A query
  // for one parent's children reads only those.
  const auto parent = std::find_if(query.terms().begin(), query.terms().end(),
                                   [](const QueryTerm& t) { return t.field == "parents" && !t.negated; });
  if (parent != query.terms().end()) {
    const auto kids = state_->children.find(parent->value);
    if (kids == state_->children.end()) return result;
    for (auto it = start.empty() ? kids->second.begin() : kids->second.lower_bound(start); it != kids->second.end();
         ++it) {
      if (!take(*it, state_->files.at(*it).meta)) break;
    }
    return result;
  }
  auto it = start.empty() ? state_->files.begin() : state_->files.lower_bound(start);
  for (; it != state_->files.end(); ++it) {
    if (!take(it->first, it->second.meta)) break;
  }
  return result;
}

json DriveStore::create(const json& meta, std::optional<std::string> content) {
  std::optional<Content> shared;
  if (content) shared = std::make_shared<const std::string>(std::move(*content));
  std::lock_guard lock(mutex_);
  return state_->create(meta, std::move(shared));
}

json DriveStore::update(const std::string& id, const json& patch, const std::vector<std::string>& add_parents,
                        const std::vector<std::string>& remove_parents, std::optional<std::string> content) {
  std::optional<Content> shared;
  if (content) shared = std::make_shared<const std::string>(std::move(*content));
  std::lock_guard lock(mutex_);
  return state_->update(id, patch, add_parents, remove_parents, std::move(shared));
}

void DriveStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  state_->remove(id);
}

json DriveStore::copy(const std::string& id, const json& meta) {
  std::lock_guard lock(mutex_);
  const File& source = state_->find(id);
  if (source.meta.value("mimeType", "") == kFolderMimeType) {
    throw DriveError(403, "cannotCopyFile", "Folders cannot be copied.");
  }
  json merged = {{"name", "Copy of " + source.meta.value("name", "")},
                 {"mimeType", source.meta["mimeType"]},
                 {"parents", source.meta["parents"]}};
  for (const auto& key : {"appProperties", "properties", "description"}) {
    if (source.meta.contains(key)) merged[key] = source.meta[key];
  }
  for (const auto& [key, value] : meta.items()) merged[key] = value;
  std::optional<Content> content;
  std::optional<std::string> md5;
  if (source.content) content = source.content;
  if (source.meta.contains("md5Checksum")) md5 = source.meta["md5Checksum"].get<std::string>();
  return state_->create(merged, std::move(content), std::move(md5));
}

json DriveStore::create_drive(const json& meta) {
  if (!meta.is_object() || !meta.value("name", json()).is_string() || meta["name"].get<std::string>().empty()) {
    throw DriveError(400, "required", "Required parameter: name");
  }
  std::lock_guard lock(mutex_);
  State& s = *state_;
  std::string id = fmt::format("0A{:08}{}", ++s.id_counter, random_token(8));
  std::string stamp = s.now();
  std::string name = meta["name"];
  json drive = {{"kind", "drive#drive"},
                {"id", id},
                {"name", name},
                {"createdTime", stamp},
                {"hidden", meta.value("hidden", false)},
                {"colorRgb", "#4986e7"},
                {"capabilities",
                 {{"canAddChildren", true}, {"canComment", true}, {"canCopy", true}, {"canDeleteChildren", true},
                  {"canDeleteDrive", true}, {"canDownload", true}, {"canEdit", true}, {"canListChildren", true},
                  {"canManageMembers", true}, {"canReadRevisions", true}, {"canRename", true},
                  {"canRenameDrive", true}, {"canShare", true}, {"canTrashChildren", true}}},
                {"restrictions",
                 {{"adminManagedRestrictions", false}, {"copyRequiresWriterPermission", false},
                  {"domainUsersOnly", false}, {"driveMembersOnly", false},
                  {"sharingFoldersRequiresOrganizerPermission", false}}}};
  s.drives[id] = drive;
  s.feeds[id];
  s.files[id].meta = {{"kind", "drive#file"},   {"id", id},        {"name", name},
                      {"mimeType", kFolderMimeType}, {"driveId", id},  {"trashed", false},
                      {"explicitlyTrashed", false}, {"starred", false}, {"createdTime", stamp},
                      {"modifiedTime", stamp},  {"spaces", json::array({"drive"})}, {"version", "1"},
                      {"capabilities", file_capabilities(true, true, true)}};
  s.record_drive(id, false);
  return drive;
}

json DriveStore::get_drive(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return state_->find_drive(id);
}

json DriveStore::update_drive(const std::string& id, const json& patch) {
  std::lock_guard lock(mutex_);
  State& s = *state_;
  json& drive = s.find_drive(id);
  if (!patch.is_object()) throw DriveError(400, "badRequest", "The metadata must be a JSON object.");
  if (patch.contains("name")) {
    drive["name"] = patch["name"];
    File& root = s.files.at(id);
    root.meta["name"] = patch["name"];
    s.bump(root);
    s.record(id, false);
  }
  if (patch.contains("hidden")) drive["hidden"] = patch["hidden"];
  s.record_drive(id, false);
  return drive;
}

void DriveStore::remove_drive(const std::string& id) {
  std::lock_guard lock(mutex_);
  State& s = *state_;
  s.find_drive(id);
  s.usage_sum.reset();
  for (auto it = s.files.begin(); it != s.files.end();) {
    if (it->first != id && it->second.meta.value("driveId", "") == id) {
      std::string gone = it->first;
      s.index_remove(gone, parents_of(it->second.meta));
      it = s.files.erase(it);
      s.push(s.feeds[""], Change{0, gone, false, true, true, nullptr, s.now()});
    } else {
      ++it;
    }
  }
  s.files.erase(id);
  s.drives.erase(id);
  s.feeds.erase(id);
  s.record_drive(id, true);
}

DriveStore::DriveListResult DriveStore::list_drives(std::size_t page_size, const std::string& page_token) const {
  if (page_size == 0) page_size = 10;
  std::lock_guard lock(mutex_);
  const State& s = *state_;
  std::string start = page_token.empty() ? "" : s.read_page_token("drives", page_token);
  DriveListResult result;
  for (auto it = start.empty() ? s.drives.begin() : s.drives.lower_bound(start); it != s.drives.end(); ++it) {
    if (result.drives.size() == page_size) {
      result.next_page_token = s.page_token("drives", it->first);
      break;
    }
    result.drives.push_back(it->second);
  }
  return result;
}

std::string DriveStore::open_upload(std::optional<std::string> file_id, const json& meta,
                                    std::optional<std::int64_t> size, const std::string& mime_type,
                                    const std::string& fields) {
  std::lock_guard lock(mutex_);
  if (file_id) {
    file_id = state_->resolve(*file_id);
    state_->find(*file_id);
  }
  if (!meta.is_object()) throw DriveError(400, "badRequest", "The metadata must be a JSON object.");
  if (size && *size < 0) throw DriveError(400, "badRequest", "Invalid X-Upload-Content-Length.");
  if (size) state_->check_quota(0, *size);
  std::string session = random_token(24);
  UploadSession s;
  s.file_id = file_id;
  s.meta = meta;
  s.total = size;
  s.mime_type = mime_type;
  s.fields = fields;
  if (size) s.data.reserve(static_cast<std::size_t>(*size));
  state_->uploads[session] = std::move(s);
  return session;
}

UploadProgress DriveStore::put_upload(const std::string& session, std::int64_t start,
                                      std::optional<std::int64_t> total, std::string body) {
  std::unique_lock lock(mutex_);
  auto it = state_->uploads.find(session);
  if (it == state_->uploads.end()) throw DriveError(404, "notFound", "Upload session not found.");
  UploadSession& s = it->second;
  if (s.done) return {true, s.received, s.file, false, s.fields};
  if (s.finishing) return {false, s.received, nullptr, false, s.fields};
  if (start > s.received) {
    throw DriveError(400, "badRequest", fmt::format("Content-Range starts at {} but {} bytes were received.",
                                                    start, s.received));
  }
  if (total) {
    if (s.total && *s.total != *total) throw DriveError(400, "badRequest", "The upload size changed.");
    s.total = total;
  }
  auto skip = static_cast<std::size_t>(s.received - start);
  std::size_t fresh = skip < body.size() ? body.size() - skip : 0;
  if (s.total && s.received + static_cast<std::int64_t>(fresh) > *s.total) {
    throw DriveError(400, "badRequest", "More bytes than announced.");
  }
  if (fresh > 0) {
    if (s.data.empty() && skip == 0) {
      s.data = std::move(body);  // the common case: the whole content in one request, without a copy
    } else {
      s.data.append(body, skip);
    }
  }
  s.received = static_cast<std::int64_t>(s.data.size());
  if (!s.total || s.received < *s.total) return {false, s.received, nullptr, false, s.fields};

  // Complete: the digest is taken without holding the store, so other
  // requests go on meanwhile.
  s.finishing = true;
  auto data = std::make_shared<std::string>(std::move(s.data));
  s.data = std::string();
  lock.unlock();
  std::string md5 = md5_hex(*data);
  lock.lock();
  it = state_->uploads.find(session);
  if (it == state_->uploads.end()) throw DriveError(404, "notFound", "Upload session not found.");
  UploadSession& done = it->second;
  json meta = done.meta;
  std::string target_type;
  if (done.file_id) {
    if (auto target = state_->files.find(*done.file_id); target != state_->files.end()) {
      target_type = target->second.meta.value("mimeType", "");
    }
  }
  if (is_google_type(target_type)) {
    // New content for a Google-format document is imported into it: only
    // from a format of its kind, and the document stays a document.
    const auto formats = export_formats().find(target_type);
    const bool importable = formats != export_formats().end() &&
                            std::find(formats->second.begin(), formats->second.end(), done.mime_type) !=
                                formats->second.end();
    if (!importable) {
      done.finishing = false;
      done.data = std::move(*data);
      throw DriveError(400, "badContent", "The uploaded content cannot be imported into this document.");
    }
    meta.erase("mimeType");
  } else if (!meta.contains("mimeType") && !done.mime_type.empty()) {
    meta["mimeType"] = done.mime_type;
  }
  try {
    if (done.file_id) {
      done.file = state_->update(*done.file_id, meta, {}, {}, Content(data), md5);
    } else {
      done.file = state_->create(meta, Content(data), md5);
      done.created = true;
    }
  } catch (...) {
    done.finishing = false;
    done.data = std::move(*data);  // refused (quota): the bytes stay in the session
    throw;
  }
  done.finishing = false;
  done.done = true;
  return {true, done.received, done.file, done.created, done.fields};
}

UploadProgress DriveStore::upload_status(const std::string& session) const {
  std::lock_guard lock(mutex_);
  auto it = state_->uploads.find(session);
  if (it == state_->uploads.end()) throw DriveError(404, "notFound", "Upload session not found.");
  const UploadSession& s = it->second;
  return {s.done, s.received, s.file, false, s.fields};
}

bool DriveStore::forget_upload(const std::string& session) {
  std::lock_guard lock(mutex_);
  return state_->uploads.erase(session) > 0;
}

std::size_t DriveStore::forget_all_uploads() {
  std::lock_guard lock(mutex_);
  std::size_t n = state_->uploads.size();
  state_->uploads.clear();
  return n;
}

std::string DriveStore::start_page_token(const std::string& drive_id) const {
  std::lock_guard lock(mutex_);
  return std::to_string(state_->feed_of(drive_id).next_seq);
}

json DriveStore::changes(const std::string& page_token, std::size_t page_size, const std::string& drive_id,
                         bool include_all_drives, const std::string& spaces_text) const {
  const std::set<std::string> spaces = parse_spaces(spaces_text);
  std::lock_guard lock(mutex_);
  const Feed& feed = state_->feed_of(drive_id);
  std::uint64_t seq = 0;
  try {
    std::size_t used = 0;
    seq = std::stoull(page_token, &used);
    if (used != page_token.size()) seq = 0;
  } catch (const std::exception&) {
    seq = 0;
  }
  if (seq < feed.first_valid_seq || seq > feed.next_seq) throw invalid_page_token();
  if (page_size == 0) page_size = 100;
  bool user_feed = drive_id.empty();
  json out = {{"kind", "drive#changeList"}, {"changes", json::array()}};
  for (auto i = static_cast<std::size_t>(seq - feed.first_valid_seq); i < feed.log.size(); ++i) {
    const Change& c = feed.log[i];
    if (user_feed && c.shared_drive && !include_all_drives) continue;
    if (!c.drive_change && !c.removed && !spaces.count(space_of(c.resource))) continue;
    if (out["changes"].size() == page_size) {
      out["nextPageToken"] = std::to_string(c.seq);
      return out;
    }
    json entry = {{"kind", "drive#change"}, {"changeType", c.drive_change ? "drive" : "file"},
                  {"time", c.time},         {"removed", c.removed}};
    if (c.drive_change) {
      entry["driveId"] = c.id;
      if (!c.removed) entry["drive"] = c.resource;
    } else {
      entry["fileId"] = c.id;
      if (!c.removed) entry["file"] = c.resource;
    }
    out["changes"].push_back(std::move(entry));
  }
  out["newStartPageToken"] = std::to_string(feed.next_seq);
  return out;
}

void DriveStore::reset_change_feed() {
  std::lock_guard lock(mutex_);
  for (auto& [id, feed] : state_->feeds) {
    feed.log.clear();
    // Skipping one position makes even the latest token issued before the reset invalid.
    feed.first_valid_seq = ++feed.next_seq;
  }
}

json DriveStore::snapshot() const {
  std::lock_guard lock(mutex_);
  json files = json::array();
  for (const auto& [id, f] : state_->files) {
    json entry = {{"meta", f.meta}};
    if (f.content) entry["content"] = base64(*f.content);
    if (!f.revision_time.empty()) entry["revision_time"] = f.revision_time;
    files.push_back(std::move(entry));
  }
  json feeds = json::object();
  for (const auto& [drive, feed] : state_->feeds) {
    json log = json::array();
    for (const auto& c : feed.log) {
      log.push_back({{"seq", c.seq}, {"id", c.id}, {"driveChange", c.drive_change}, {"sharedDrive", c.shared_drive},
                     {"removed", c.removed}, {"resource", c.resource}, {"time", c.time}});
    }
    feeds[drive] = {{"next_seq", feed.next_seq}, {"first_valid_seq", feed.first_valid_seq}, {"log", log}};
  }
  json drives = json::array();
  for (const auto& [id, d] : state_->drives) drives.push_back(d);
  return {{"version", 2},         {"root_id", state_->root_id}, {"appdata_id", state_->appdata_id}, {"id_counter", state_->id_counter},
          {"files", files},       {"drives", drives},           {"feeds", feeds}};
}

void DriveStore::restore(const json& snapshot) {
  // Built aside first, so a malformed document leaves the live state alone.
  State fresh;
  try {
    int version = snapshot.at("version");
    if (version != 1 && version != 2) throw std::invalid_argument("unknown snapshot version");
    fresh.root_id = snapshot.at("root_id");
    fresh.appdata_id = snapshot.value("appdata_id", std::string());
    fresh.id_counter = snapshot.at("id_counter");
    for (const auto& f : snapshot.at("files")) {
      std::string id = f.at("meta").at("id");
      File file{f.at("meta"), nullptr};
      if (f.contains("content")) {
        std::string mime = file.meta.value("mimeType", "");
        if (version == 2 || (mime != kFolderMimeType && !is_google_type(mime))) {
          file.content = std::make_shared<const std::string>(base64_decode(f.at("content").get<std::string>()));
        }
      }
      file.revision_time = f.value("revision_time", std::string());
      fresh.files[id] = std::move(file);
    }
    if (version == 1) {
      Feed& feed = fresh.feeds[""];
      feed.next_seq = snapshot.at("next_seq");
      feed.first_valid_seq = snapshot.at("first_valid_seq");
      for (const auto& c : snapshot.at("feed")) {
        feed.log.push_back(Change{c.at("seq"), c.at("fileId"), false, false, c.at("removed"), c.at("file"),
                                  c.at("time")});
      }
    } else {
      for (const auto& d : snapshot.at("drives")) fresh.drives[d.at("id").get<std::string>()] = d;
      for (const auto& [drive, f] : snapshot.at("feeds").items()) {
        Feed& feed = fresh.feeds[drive];
        feed.next_seq = f.at("next_seq");
        feed.first_valid_seq = f.at("first_valid_seq");
        for (const auto& c : f.at("log")) {
          feed.log.push_back(Change{c.at("seq"), c.at("id"), c.at("driveChange"), c.at("sharedDrive"),
                                    c.at("removed"), c.at("resource"), c.at("time")});
        }
      }
    }
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string("unreadable snapshot: ") + e.what());
  }
  if (!fresh.files.count(fresh.root_id) || !fresh.feeds.count("")) throw std::invalid_argument("inconsistent snapshot");
  for (const auto& [drive, feed] : fresh.feeds) {
    if (feed.log.size() != feed.next_seq - feed.first_valid_seq ||
        (!drive.empty() && (!fresh.drives.count(drive) || !fresh.files.count(drive)))) {
      throw std::invalid_argument("inconsistent snapshot");
    }
  }
  std::lock_guard lock(mutex_);
  fresh.options = state_->options;
  fresh.clock = state_->clock;
  fresh.secret = state_->secret;
  // Snapshots of emulators without the application-data space get one.
  if (fresh.appdata_id.empty() || !fresh.files.count(fresh.appdata_id)) fresh.make_appdata_root();
  fresh.rebuild_index();
  *state_ = std::move(fresh);
}

json DriveStore::about() const {
  std::lock_guard lock(mutex_);
  std::int64_t usage = state_->usage(), trash = 0;
  for (const auto& [id, f] : state_->files) {
    if (f.content && f.meta.value("trashed", false) && !f.meta.contains("driveId")) {
      trash += static_cast<std::int64_t>(f.content->size());
    }
  }
  return {{"kind", "drive#about"},
          {"user", state_->user_json()},
          {"storageQuota",
           {{"limit", std::to_string(state_->options.quota_limit)},
            {"usage", std::to_string(usage)},
            {"usageInDrive", std::to_string(usage)},
            {"usageInDriveTrash", std::to_string(trash)}}},
          {"maxUploadSize", "5242880000000"},
          {"canCreateDrives", true},
          {"appInstalled", true}};
}

}  // namespace ruvela::fakecloud
