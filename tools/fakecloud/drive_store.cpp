#include "fakecloud/drive_store.h"

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "fakecloud/crypto.h"
#include "fakecloud/drive_query.h"

namespace ruvela::fakecloud {

using nlohmann::json;

nlohmann::json error_body(int status, const std::string& reason, const std::string& message) {
  return json{{"error",
               {{"code", status},
                {"message", message},
                {"errors", json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}})}}}};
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

struct File {
  json meta;
  std::string content;
};

struct Change {
  std::uint64_t seq;
  std::string file_id;
  bool removed;
  json file;  // the file as it was right after the change; null when removed
  std::string time;
};

struct UploadSession {
  std::optional<std::string> file_id;
  json meta;
  std::optional<std::int64_t> total;
  std::string mime_type;
  std::string data;
  bool done = false;
  bool created = false;
  json file;
};

// Metadata fields a client may set; everything else is the service's.
const std::set<std::string> kWritableFields = {"name",        "mimeType", "modifiedTime", "appProperties",
                                               "properties",  "starred",  "description",  "trashed",
                                               "writersCanShare", "copyRequiresWriterPermission"};

bool is_google_type(const std::string& mime) { return mime.rfind("application/vnd.google-apps.", 0) == 0; }

}  // namespace

struct DriveStore::State {
  DriveStoreOptions options;
  Clock clock;
  std::string root_id;
  std::map<std::string, File> files;  // ids sort in creation order (counter prefix)
  std::uint64_t id_counter = 0;
  std::vector<Change> feed;
  std::uint64_t next_seq = 1;
  std::uint64_t first_valid_seq = 1;
  std::map<std::string, UploadSession> uploads;

  std::string now() const { return to_cloud_time(clock()); }

  std::string new_id() { return fmt::format("1F{:08}{}", ++id_counter, random_token(10)); }

  std::string resolve(const std::string& id) const { return id == "root" ? root_id : id; }

  File& find(const std::string& id) {
    auto it = files.find(resolve(id));
    if (it == files.end()) throw DriveError(404, "notFound", "File not found: " + id + ".");
    return it->second;
  }

  void record(const std::string& id, bool removed) {
    Change c{next_seq++, id, removed, nullptr, now()};
    if (!removed) c.file = files.at(id).meta;
    feed.push_back(std::move(c));
  }

  std::int64_t usage() const {
    std::int64_t total = 0;
    for (const auto& [id, f] : files) total += static_cast<std::int64_t>(f.content.size());
    return total;
  }

  void check_quota(std::int64_t old_size, std::int64_t new_size) const {
    if (usage() - old_size + new_size > options.quota_limit) {
      throw DriveError(403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.");
    }
  }

  std::vector<std::string> resolve_parents(const json& parents) {
    std::vector<std::string> out;
    if (!parents.is_array()) throw DriveError(400, "badRequest", "parents must be a list");
    for (const auto& p : parents) {
      std::string id = resolve(p.get<std::string>());
      const File& parent = find(id);
      if (parent.meta.value("mimeType", "") != kFolderMimeType) {
        throw DriveError(400, "badRequest", "Parent is not a folder: " + id + ".");
      }
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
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
        meta["trashed"] = value.get<bool>();
        meta["explicitlyTrashed"] = value.get<bool>();
        if (value.get<bool>()) meta["trashedTime"] = now(); else meta.erase("trashedTime");
      } else {
        meta[key] = value;
      }
    }
  }

  void set_content(File& f, std::string content) {
    check_quota(static_cast<std::int64_t>(f.content.size()), static_cast<std::int64_t>(content.size()));
    f.content = std::move(content);
    f.meta["size"] = std::to_string(f.content.size());
    f.meta["quotaBytesUsed"] = std::to_string(f.content.size());
    f.meta["md5Checksum"] = md5_hex(f.content);
    f.meta["headRevisionId"] = random_token(12);
  }

  json create(const json& meta, std::optional<std::string> content) {
    std::vector<std::string> parents = resolve_parents(meta.value("parents", json::array({root_id})));
    std::string id = new_id();
    std::string stamp = now();
    File f;
    f.meta = {{"kind", "drive#file"},      {"id", id},
              {"name", "Untitled"},        {"mimeType", "application/octet-stream"},
              {"parents", parents},        {"trashed", false},
              {"explicitlyTrashed", false}, {"starred", false},
              {"createdTime", stamp},      {"modifiedTime", stamp},
              {"modifiedByMeTime", stamp}, {"ownedByMe", true},
              {"shared", false},           {"spaces", json::array({"drive"})},
              {"version", "1"},            {"webViewLink", "https://drive.example/file/d/" + id + "/view"},
              {"capabilities", {{"canTrash", true}, {"canDelete", true}, {"canEdit", true},
                                {"canRename", true}, {"canAddChildren", true}, {"canShare", true}}}};
    apply_fields(f.meta, meta);
    std::string mime = f.meta["mimeType"];
    if (mime != kFolderMimeType && !is_google_type(mime)) set_content(f, content.value_or(""));
    files[id] = std::move(f);
    record(id, false);
    return files[id].meta;
  }

  void bump(File& f) {
    f.meta["version"] = std::to_string(std::stoll(f.meta.value("version", "1")) + 1);
  }

  json update(const std::string& raw_id, const json& patch, const std::vector<std::string>& add_parents,
              const std::vector<std::string>& remove_parents, std::optional<std::string> content) {
    std::string id = resolve(raw_id);
    File& f = find(id);
    if (id == root_id && !add_parents.empty()) throw DriveError(403, "cannotModifyRoot", "The root cannot move.");
    json meta = f.meta;
    apply_fields(meta, patch);
    std::vector<std::string> parents = meta.value("parents", std::vector<std::string>());
    for (const auto& p : resolve_parents(json(add_parents))) {
      if (p == id) throw DriveError(400, "badRequest", "A folder cannot be its own parent.");
      if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
    }
    for (const auto& p : remove_parents) std::erase(parents, resolve(p));
    meta["parents"] = parents;
    if (!patch.contains("modifiedTime") && (content || !patch.empty())) meta["modifiedTime"] = now();
    std::swap(f.meta, meta);
    if (content) {
      try {
        set_content(f, std::move(*content));
      } catch (...) {
        std::swap(f.meta, meta);  // a refused content leaves the file as it was
        throw;
      }
    }
    bump(f);
    record(id, false);
    return f.meta;
  }

  void remove(const std::string& raw_id) {
    std::string id = resolve(raw_id);
    find(id);
    if (id == root_id) throw DriveError(403, "cannotDeleteRoot", "The root cannot be deleted.");
    std::vector<std::string> doomed{id};
    // Children whose only remaining parent is going are deleted with it.
    for (std::size_t i = 0; i < doomed.size(); ++i) {
      for (auto& [cid, child] : files) {
        auto parents = child.meta.value("parents", std::vector<std::string>());
        if (std::find(parents.begin(), parents.end(), doomed[i]) == parents.end()) continue;
        std::erase(parents, doomed[i]);
        child.meta["parents"] = parents;
        if (parents.empty()) doomed.push_back(cid);
      }
    }
    for (const auto& d : doomed) {
      files.erase(d);
      record(d, true);
    }
  }
};

DriveStore::DriveStore(DriveStoreOptions options, Clock clock) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->clock = std::move(clock);
  state_->root_id = state_->new_id();
  std::string stamp = state_->now();
  state_->files[state_->root_id].meta = {
      {"kind", "drive#file"},   {"id", state_->root_id}, {"name", "My Drive"},
      {"mimeType", kFolderMimeType}, {"parents", json::array()}, {"trashed", false},
      {"explicitlyTrashed", false}, {"starred", false}, {"createdTime", stamp},
      {"modifiedTime", stamp}, {"ownedByMe", true}, {"spaces", json::array({"drive"})},
      {"capabilities", {{"canTrash", false}, {"canDelete", false}, {"canAddChildren", true}}}};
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
  std::lock_guard lock(mutex_);
  return state_->find(id).content;
}

DriveStore::ListResult DriveStore::list(const std::string& q, std::size_t page_size,
                                        const std::string& page_token) const {
  DriveQuery query;
  try {
    query = DriveQuery::parse(q);
  } catch (const std::invalid_argument& e) {
    throw DriveError(400, "invalid", std::string("Invalid Value: ") + e.what());
  }
  if (page_size == 0) page_size = state_->options.default_page_size;
  std::lock_guard lock(mutex_);
  query.resolve_parent_alias("root", state_->root_id);
  ListResult result;
  // The page token is the id to resume at; ids sort in creation order.
  auto it = page_token.empty() ? state_->files.begin() : state_->files.lower_bound(page_token);
  for (; it != state_->files.end(); ++it) {
    if (it->first == state_->root_id || !query.matches(it->second.meta)) continue;
    if (result.files.size() == page_size) {
      result.next_page_token = it->first;
      break;
    }
    result.files.push_back(it->second.meta);
  }
  return result;
}

json DriveStore::create(const json& meta, std::optional<std::string> content) {
  std::lock_guard lock(mutex_);
  return state_->create(meta, std::move(content));
}

json DriveStore::update(const std::string& id, const json& patch, const std::vector<std::string>& add_parents,
                        const std::vector<std::string>& remove_parents, std::optional<std::string> content) {
  std::lock_guard lock(mutex_);
  return state_->update(id, patch, add_parents, remove_parents, std::move(content));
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
  std::string content = source.content;
  return state_->create(merged, std::move(content));
}

std::string DriveStore::open_upload(std::optional<std::string> file_id, const json& meta,
                                    std::optional<std::int64_t> size, const std::string& mime_type) {
  std::lock_guard lock(mutex_);
  if (file_id) {
    file_id = state_->resolve(*file_id);
    state_->find(*file_id);
  }
  if (!meta.is_object()) throw DriveError(400, "badRequest", "The metadata must be a JSON object.");
  if (size && *size < 0) throw DriveError(400, "badRequest", "Invalid X-Upload-Content-Length.");
  if (size) state_->check_quota(0, *size);
  std::string session = random_token(24);
  state_->uploads[session] = UploadSession{file_id, meta, size, mime_type, {}, false, false, nullptr};
  return session;
}

UploadProgress DriveStore::put_upload(const std::string& session, std::int64_t start,
                                      std::optional<std::int64_t> total, const std::string& body) {
  std::lock_guard lock(mutex_);
  auto it = state_->uploads.find(session);
  if (it == state_->uploads.end()) throw DriveError(404, "notFound", "Upload session not found.");
  UploadSession& s = it->second;
  auto received = static_cast<std::int64_t>(s.data.size());
  if (s.done) return {true, received, s.file, false};
  if (start > received) {
    throw DriveError(400, "badRequest", fmt::format("Content-Range starts at {} but {} bytes were received.",
                                                    start, received));
  }
  if (total) {
    if (s.total && *s.total != *total) throw DriveError(400, "badRequest", "The upload size changed.");
    s.total = total;
  }
  auto skip = static_cast<std::size_t>(received - start);
  if (skip < body.size()) s.data.append(body, skip);
  received = static_cast<std::int64_t>(s.data.size());
  if (s.total && received > *s.total) throw DriveError(400, "badRequest", "More bytes than announced.");
  if (!s.total || received < *s.total) return {false, received, nullptr, false};

  json meta = s.meta;
  if (!meta.contains("mimeType") && !s.mime_type.empty()) meta["mimeType"] = s.mime_type;
  if (s.file_id) {
    s.file = state_->update(*s.file_id, meta, {}, {}, s.data);
  } else {
    s.file = state_->create(meta, s.data);
    s.created = true;
  }
  s.done = true;
  return {true, received, s.file, s.created};
}

UploadProgress DriveStore::upload_status(const std::string& session) const {
  std::lock_guard lock(mutex_);
  auto it = state_->uploads.find(session);
  if (it == state_->uploads.end()) throw DriveError(404, "notFound", "Upload session not found.");
  const UploadSession& s = it->second;
  return {s.done, static_cast<std::int64_t>(s.data.size()), s.file, false};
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

std::string DriveStore::start_page_token() const {
  std::lock_guard lock(mutex_);
  return std::to_string(state_->next_seq);
}

json DriveStore::changes(const std::string& page_token, std::size_t page_size) const {
  std::lock_guard lock(mutex_);
  std::uint64_t seq = 0;
  try {
    std::size_t used = 0;
    seq = std::stoull(page_token, &used);
    if (used != page_token.size()) seq = 0;
  } catch (const std::exception&) {
    seq = 0;
  }
  if (seq < state_->first_valid_seq || seq > state_->next_seq) {
    throw DriveError(400, "invalid", "Invalid Value");
  }
  if (page_size == 0) page_size = 100;
  json out = {{"kind", "drive#changeList"}, {"changes", json::array()}};
  // The feed holds exactly the seqs first_valid_seq .. next_seq - 1, in order.
  for (auto i = static_cast<std::size_t>(seq - state_->first_valid_seq); i < state_->feed.size(); ++i) {
    const Change& c = state_->feed[i];
    if (out["changes"].size() == page_size) {
      out["nextPageToken"] = std::to_string(c.seq);
      return out;
    }
    json entry = {{"kind", "drive#change"}, {"changeType", "file"}, {"time", c.time},
                  {"removed", c.removed},  {"fileId", c.file_id}};
    if (!c.removed) entry["file"] = c.file;
    out["changes"].push_back(std::move(entry));
  }
  out["newStartPageToken"] = std::to_string(state_->next_seq);
  return out;
}

void DriveStore::reset_change_feed() {
  std::lock_guard lock(mutex_);
  state_->feed.clear();
  // Skipping one position makes even the latest token issued before the reset invalid.
  state_->first_valid_seq = ++state_->next_seq;
}

json DriveStore::snapshot() const {
  std::lock_guard lock(mutex_);
  json files = json::array();
  for (const auto& [id, f] : state_->files) files.push_back({{"meta", f.meta}, {"content", base64(f.content)}});
  json feed = json::array();
  for (const auto& c : state_->feed) {
    feed.push_back({{"seq", c.seq}, {"fileId", c.file_id}, {"removed", c.removed}, {"file", c.file}, {"time", c.time}});
  }
  return {{"version", 1},
          {"root_id", state_->root_id},
          {"id_counter", state_->id_counter},
          {"next_seq", state_->next_seq},
          {"first_valid_seq", state_->first_valid_seq},
          {"files", files},
          {"feed", feed}};
}

void DriveStore::restore(const json& snapshot) {
  // Built aside first, so a malformed document leaves the live state alone.
  State fresh;
  try {
    if (snapshot.at("version") != 1) throw std::invalid_argument("unknown snapshot version");
    fresh.root_id = snapshot.at("root_id");
    fresh.id_counter = snapshot.at("id_counter");
    fresh.next_seq = snapshot.at("next_seq");
    fresh.first_valid_seq = snapshot.at("first_valid_seq");
    for (const auto& f : snapshot.at("files")) {
      std::string id = f.at("meta").at("id");
      fresh.files[id] = File{f.at("meta"), base64_decode(f.at("content").get<std::string>())};
    }
    for (const auto& c : snapshot.at("feed")) {
      fresh.feed.push_back(Change{c.at("seq"), c.at("fileId"), c.at("removed"), c.at("file"), c.at("time")});
    }
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string("unreadable snapshot: ") + e.what());
  }
  if (!fresh.files.count(fresh.root_id) ||
      fresh.feed.size() != fresh.next_seq - fresh.first_valid_seq) {
    throw std::invalid_argument("inconsistent snapshot");
  }
  std::lock_guard lock(mutex_);
  fresh.options = state_->options;
  fresh.clock = state_->clock;
  *state_ = std::move(fresh);
}

json DriveStore::about() const {
  std::lock_guard lock(mutex_);
  std::int64_t usage = state_->usage(), trash = 0;
  for (const auto& [id, f] : state_->files) {
    if (f.meta.value("trashed", false)) trash += static_cast<std::int64_t>(f.content.size());
  }
  return {{"kind", "drive#about"},
          {"user",
           {{"kind", "drive#user"},
            {"displayName", state_->options.user_name},
            {"emailAddress", state_->options.user_email},
            {"me", true},
            {"permissionId", "00000000000000000001"}}},
          {"storageQuota",
           {{"limit", std::to_string(state_->options.quota_limit)},
            {"usage", std::to_string(usage)},
            {"usageInDrive", std::to_string(usage)},
            {"usageInDriveTrash", std::to_string(trash)}}},
          {"maxUploadSize", "5242880000000"},
          {"canCreateDrives", false}};
}

}  // namespace ruvela::fakecloud
