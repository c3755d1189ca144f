#include "gd/gd_client.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "cloud/cloud_time.h"
#include "net/curl_http_client.h"
#include "net/errors.h"
#include "net/uri.h"
#include "utils/errors.h"
#include "utils/json_reader.h"
#include "utils/log.h"

namespace ruvela::gd {

using cloud::CloudRequest;
using cloud::CloudResponse;
using utils::error_as;

namespace {

constexpr const char* kJsonType = "application/json; charset=UTF-8";

Resource parse(const ResourceKind& kind, const CloudResponse& response) {
  std::optional<Resource> out;
  try {
    out = Resource::from_json(kind, response.body.value_or(""));
  } catch (const std::invalid_argument& e) {
    throw cloud::MiscServerError(fmt::format("Unreadable {} from Drive: {}", kind.name, e.what()), response.status);
  }
  if (!out) throw cloud::MiscServerError(fmt::format("Empty {} from Drive", kind.name), response.status);
  return *out;
}

std::vector<Resource> list_of(const Resource& page, std::string_view name, const ResourceKind& kind) {
  std::vector<Resource> out;
  const auto items = page.to_raw().value(std::string(name), nlohmann::ordered_json::array());
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (item.is_object()) out.push_back(Resource::from_raw(kind, item));
  }
  return out;
}

std::optional<std::string> text_value(const Resource& r, std::string_view name) {
  const auto v = r.value(name);
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  return std::nullopt;
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += checked_id(id);
  }
  return out;
}

std::string origin(const std::string& uri) {
  const auto u = net::URI::parse(uri);
  return u.scheme + "://" + u.host;
}

// "bytes=0-N" (or "bytes 0-N/…") of a 308: N + 1; no header: 0.
std::int64_t next_byte_of(const CloudResponse& response) {
  auto it = response.headers.find("range");
  if (it == response.headers.end()) return 0;
  const auto dash = it->second.rfind('-');
  if (dash == std::string::npos) return 0;
  try {
    std::size_t used = 0;
    const std::string last = it->second.substr(dash + 1);
    const long long n = std::stoll(last, &used);
    if (used != last.size() || n < 0) return 0;
    return n + 1;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::string upload_mime_type(const std::optional<std::string>& type) {
  if (!type || type->empty()) return "application/octet-stream";
  if (type->find('/') == std::string::npos) return "application/" + *type;
  return *type;
}

GDClient::GDClient(net::CurlHTTPClient& api_http, net::CurlHTTPClient& data_http,
                   std::unique_ptr<cloud::OAuth2Client> auth, bool read_only, GDEndpoints endpoints)
    : CloudClient(gd_errors(), api_http, data_http, std::move(auth), read_only), endpoints_(std::move(endpoints)) {}

std::string GDClient::address(const std::string& base, const std::vector<std::string>& segments,
                              const std::string& fields, Query query) {
  std::string out = base;
  for (const auto& s : segments) out += "/" + net::percent_encode(s);
  std::vector<std::pair<std::string, std::string>> pairs{{"supportsAllDrives", "true"}, {"prettyPrint", "false"}};
  if (!fields.empty()) pairs.emplace_back("fields", fields);
  for (auto& [name, value] : query) {
    if (value) pairs.emplace_back(name, std::move(*value));
  }
  return out + "?" + net::form_encode(pairs);
}

async::Awaitable<CloudResponse> GDClient::call(std::string method, std::string uri, std::optional<nlohmann::json> body,
                                               bool idempotent, std::map<std::string, std::string> headers) {
  CloudRequest req;
  req.method = std::move(method);
  req.uri = std::move(uri);
  req.idempotent = idempotent;
  req.headers = std::move(headers);
  if (body) req.content = net::Content::from_bytes(body->dump(), kJsonType);
  auto sending = request(std::move(req));
  co_return co_await std::move(sending);
}

async::Awaitable<Resource> GDClient::get_about() {
  auto calling = call("GET", address(endpoints_.api_base, {"about"}, fields::kAbout), std::nullopt);
  co_return parse(AboutRes, co_await std::move(calling));
}

async::Awaitable<nlohmann::json> GDClient::get_user_info() {
  // The bearer token goes in the Authorization header, never in the address.
  auto calling = call("GET", endpoints_.userinfo_uri, std::nullopt);
  auto response = co_await std::move(calling);
  auto doc = utils::parse_json(response.body.value_or(""));
  if (!doc || !doc->is_object()) throw cloud::MiscServerError("Unreadable user information from Drive", response.status);
  co_return *doc;
}

async::Awaitable<std::optional<Resource>> GDClient::get_file(std::string id) {
  auto calling = call("GET", address(endpoints_.api_base, {"files", checked_id(id)}, fields::kFile), std::nullopt);
  try {
    co_return parse(FileRes, co_await std::move(calling));
  } catch (const cloud::NotFound&) {
  }
  co_return std::nullopt;
}

async::Awaitable<std::optional<Resource>> GDClient::get_drive(std::string id) {
  auto calling = call("GET", address(endpoints_.api_base, {"drives", checked_id(id)}, fields::kDrive), std::nullopt);
  try {
    co_return parse(TeamDriveRes, co_await std::move(calling));
  } catch (const cloud::NotFound&) {
  }
  co_return std::nullopt;
}

async::Awaitable<std::optional<Resource>> GDClient::get_revision(std::string id, std::string revision) {
  auto calling = call("GET",
                      address(endpoints_.api_base, {"files", checked_id(id), "revisions", checked_id(revision)},
                              fields::kRevision),
                      std::nullopt);
  try {
    co_return parse(RevisionRes, co_await std::move(calling));
  } catch (const cloud::NotFound&) {
  }
  co_return std::nullopt;
}

async::Awaitable<std::vector<Resource>> GDClient::list_all(std::string q, bool include_appdata,
                                                           std::optional<std::string> spaces) {
  if (!spaces) spaces = include_appdata ? "appDataFolder,drive" : "drive";
  std::vector<Resource> out;
  std::optional<std::string> token;
  do {
    auto calling = call("GET",
                        address(endpoints_.api_base, {"files"}, fields::kFileList,
                                {{"q", q},
                                 {"includeItemsFromAllDrives", "true"},
                                 {"pageSize", std::to_string(kListPageSize)},
                                 {"spaces", spaces},
                                 {"pageToken", token}}),
                        std::nullopt);
    const auto page = parse(FileListRes, co_await std::move(calling));
    for (auto& file : list_of(page, "files", FileRes)) out.push_back(std::move(file));
    token = text_value(page, "nextPageToken");
  } while (token);
  co_return out;
}

async::Awaitable<std::vector<Resource>> GDClient::list_active_children(std::string parent, bool include_appdata) {
  auto listing = list_all(fmt::format("trashed=false and '{}' in parents", checked_id(parent)), include_appdata);
  co_return co_await std::move(listing);
}

async::Awaitable<std::vector<Resource>> GDClient::list_matching_children(std::string parent, std::string name,
                                                                         bool is_folder) {
  auto listing = list_all(fmt::format("trashed=false and '{}' in parents and name='{}' and mimeType{}'{}'",
                                      checked_id(parent), escape_query_string(name), is_folder ? "=" : "!=",
                                      FOLDER_MIMETYPE));
  co_return co_await std::move(listing);
}

async::Awaitable<std::vector<Resource>> GDClient::list_shared_with_me_items() {
  auto listing = list_all("sharedWithMe");
  co_return co_await std::move(listing);
}

async::Awaitable<std::vector<Resource>> GDClient::list_matching_shared_with_me_items(std::string name, bool is_folder) {
  auto listing = list_all(fmt::format("sharedWithMe and trashed=false and name='{}' and mimeType{}'{}'",
                                      escape_query_string(name), is_folder ? "=" : "!=", FOLDER_MIMETYPE));
  co_return co_await std::move(listing);
}

async::Awaitable<std::vector<Resource>> GDClient::list_starred_items() {
  auto listing = list_all("starred and trashed=false");
  co_return co_await std::move(listing);
}

async::Awaitable<std::vector<Resource>> GDClient::list_appdata_matching(std::string name) {
  auto listing = list_all(fmt::format("trashed=false and 'appDataFolder' in parents and name='{}' and mimeType='{}'",
                                      escape_query_string(name), FOLDER_MIMETYPE),
                          false, "appDataFolder");
  co_return co_await std::move(listing);
}

async::Awaitable<std::vector<Resource>> GDClient::list_team_drives() {
  std::vector<Resource> out;
  std::optional<std::string> token;
  do {
    // Drive v3 pages shared drives by "pageSize" (at most 100).
    auto calling = call("GET",
                        address(endpoints_.api_base, {"drives"}, fields::kDriveList,
                                {{"pageSize", "100"}, {"pageToken", token}}),
                        std::nullopt);
    const auto page = parse(TeamDriveListRes, co_await std::move(calling));
    for (auto& drive : list_of(page, "drives", TeamDriveRes)) out.push_back(std::move(drive));
    token = text_value(page, "nextPageToken");
  } while (token);
  co_return out;
}

async::Awaitable<std::vector<Resource>> GDClient::list_matching_team_drives(std::string name) {
  auto listing = list_team_drives();
  auto drives = co_await std::move(listing);
  std::erase_if(drives, [&](const Resource& d) { return file_name(d) != name; });
  co_return drives;
}

async::Awaitable<SearchPage> GDClient::list_items(SearchRequest request, std::optional<std::string> page_token) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto q = search_query(request, now);
  if (!q) co_return SearchPage{};
  auto calling = call("GET",
                      address(endpoints_.api_base, {"files"}, fields::kFileList,
                              {{"q", *q},
                               {"includeItemsFromAllDrives",
                                request.location == SearchLocation::MY_DRIVE ? "false" : "true"},
                               {"pageSize", "100"},
                               {"pageToken", page_token}}),
                      std::nullopt);
  const auto page = parse(FileListRes, co_await std::move(calling));
  co_return SearchPage{list_of(page, "files", FileRes), text_value(page, "nextPageToken")};
}

async::Awaitable<std::string> GDClient::get_start_page_token(std::optional<std::string> drive_id) {
  if (drive_id) checked_id(*drive_id);
  auto calling = call("GET", address(endpoints_.api_base, {"changes", "startPageToken"}, "startPageToken",
                                     {{"driveId", drive_id}}),
                      std::nullopt);
  const auto response = co_await std::move(calling);
  auto doc = utils::parse_json(response.body.value_or(""));
  if (!doc || !doc->is_object() || !doc->contains("startPageToken") || !(*doc)["startPageToken"].is_string()) {
    throw cloud::MiscServerError("Drive answered no start page token", response.status);
  }
  co_return (*doc)["startPageToken"].get<std::string>();
}

async::Awaitable<Resource> GDClient::get_changes(std::optional<std::string> drive_id, std::string page_token,
                                                 int page_size, bool include_appdata) {
  if (drive_id) checked_id(*drive_id);
  auto calling = call("GET",
                      address(endpoints_.api_base, {"changes"}, fields::kChangeList,
                              {{"driveId", drive_id},
                               {"includeItemsFromAllDrives", "true"},
                               {"includeCorpusRemovals", "true"},
                               {"pageToken", page_token},
                               {"pageSize", std::to_string(page_size)},
                               {"spaces", include_appdata ? "drive,appDataFolder" : "drive"}}),
                      std::nullopt);
  std::exception_ptr refused;
  try {
    co_return parse(ChangeListRes, co_await std::move(calling));
  } catch (const cloud::BadRequest& e) {
    refused = std::current_exception();
  }
  // The token is stale or unknown: retrying it can never succeed.
  throw GDInvalidPageToken(fmt::format("Drive refused the change feed's page token: {}",
                                       async::describe(refused)), 400);
}

async::Awaitable<Resource> GDClient::insert_file(std::string parent, std::string name, double mtime,
                                                 std::string mime_type, std::optional<nlohmann::json> app_properties,
                                                 nlohmann::json extra) {
  nlohmann::json body = extra.is_object() ? extra : nlohmann::json::object();
  body["name"] = name;
  body["parents"] = {checked_id(parent)};
  body["mimeType"] = mime_type;
  body["modifiedTime"] = cloud::unix_to_cl_time(mtime);
  if (app_properties) body["appProperties"] = *app_properties;
  auto calling = call("POST", address(endpoints_.api_base, {"files"}, fields::kFile), body, false);
  co_return parse(FileRes, co_await std::move(calling));
}

async::Awaitable<Resource> GDClient::insert_folder(std::string parent, std::string name, double mtime,
                                                   std::optional<nlohmann::json> app_properties) {
  auto inserting = insert_file(std::move(parent), std::move(name), mtime, FOLDER_MIMETYPE, std::move(app_properties));
  co_return co_await std::move(inserting);
}

async::Awaitable<Resource> GDClient::copy_file(std::string name, std::string id, std::string parent, double mtime) {
  nlohmann::json body{{"name", name}, {"parents", {checked_id(parent)}}, {"modifiedTime", cloud::unix_to_cl_time(mtime)}};
  auto calling = call("POST", address(endpoints_.api_base, {"files", checked_id(id), "copy"}, fields::kFile), body, false);
  co_return parse(FileRes, co_await std::move(calling));
}

async::Awaitable<Resource> GDClient::update_file(std::string id, FileUpdate update) {
  nlohmann::json body = nlohmann::json::object();
  if (update.name) body["name"] = *update.name;
  if (update.app_properties) body["appProperties"] = *update.app_properties;
  if (update.trashed) body["trashed"] = true;
  if (update.starred) body["starred"] = *update.starred;
  if (update.mtime) body["modifiedTime"] = cloud::unix_to_cl_time(*update.mtime);
  Query query;
  if (!update.add_parents.empty()) query.emplace_back("addParents", join_ids(update.add_parents));
  if (!update.remove_parents.empty()) query.emplace_back("removeParents", join_ids(update.remove_parents));
  auto calling = call("PATCH", address(endpoints_.api_base, {"files", checked_id(id)}, fields::kFile, std::move(query)),
                      body, true, {{"If-Match", "*"}});
  co_return parse(FileRes, co_await std::move(calling));
}

async::Awaitable<std::optional<Resource>> GDClient::trash_file(std::string id) {
  FileUpdate update;
  update.trashed = true;
  auto updating = update_file(std::move(id), std::move(update));
  try {
    co_return co_await std::move(updating);
  } catch (const cloud::NotFound&) {
  }
  co_return std::nullopt;
}

async::Awaitable<void> GDClient::delete_file(std::string id) {
  auto calling = call("DELETE", address(endpoints_.api_base, {"files", checked_id(id)}, ""), std::nullopt, false);
  try {
    co_await std::move(calling);
  } catch (const cloud::NotFound&) {
  }
}

async::Awaitable<std::string> GDClient::open_session(std::string method, std::string uri, nlohmann::json meta,
                                                     std::int64_t size, std::optional<std::string> mime_type) {
  auto calling = call(std::move(method), std::move(uri), std::move(meta), true,
                      {{"X-Upload-Content-Length", std::to_string(size)},
                       {"X-Upload-Content-Type", upload_mime_type(mime_type)}});
  const auto response = co_await std::move(calling);
  auto it = response.headers.find("location");
  if (it == response.headers.end() || it->second.empty()) {
    throw cloud::MiscServerError("Drive opened an upload session without an address", response.status);
  }
  // The session address is where the file's bytes and the bearer token go.
  if (origin(it->second) != origin(endpoints_.upload_base)) {
    throw cloud::MiscServerError(
        fmt::format("Drive answered an upload address on another host: {}", net::redact_uri(it->second)),
        response.status);
  }
  co_return it->second;
}

async::Awaitable<std::string> GDClient::init_insert_file(std::string parent, std::string name, double mtime,
                                                         std::int64_t size, std::optional<std::string> mime_type) {
  nlohmann::json meta{{"name", name}, {"parents", {checked_id(parent)}}, {"modifiedTime", cloud::unix_to_cl_time(mtime)}};
  auto opening = open_session("POST",
                              address(endpoints_.upload_base, {"files"}, fields::kFile, {{"uploadType", "resumable"}}),
                              std::move(meta), size, std::move(mime_type));
  co_return co_await std::move(opening);
}

async::Awaitable<std::string> GDClient::init_modify_file(std::string id, double mtime, std::int64_t size,
                                                         std::optional<std::string> mime_type) {
  nlohmann::json meta{{"modifiedTime", cloud::unix_to_cl_time(mtime)}};
  auto opening = open_session(
      "PATCH",
      address(endpoints_.upload_base, {"files", checked_id(id)}, fields::kFile, {{"uploadType", "resumable"}}),
      std::move(meta), size, std::move(mime_type));
  co_return co_await std::move(opening);
}

namespace {

UploadStatus status_of(const CloudResponse& response) {
  UploadStatus out;
  if (response.status == 308) {
    out.next_byte = next_byte_of(response);
    return out;
  }
  out.finished = true;
  out.file = parse(FileRes, response);
  return out;
}

}  // namespace

async::Awaitable<UploadStatus> GDClient::send_to_session(CloudRequest req) {
  // The session address receives the file's bytes and the bearer token.
  if (origin(req.uri) != origin(endpoints_.upload_base)) {
    throw std::invalid_argument(fmt::format("Not a Drive upload address: {}", net::redact_uri(req.uri)));
  }
  req.method = "PUT";
  auto sending = request(std::move(req));
  std::exception_ptr gone;
  try {
    co_return status_of(co_await std::move(sending));
  } catch (const cloud::NotFound&) {
    gone = std::current_exception();
  } catch (const cloud::MiscClientError& e) {
    if (e.code() != 410) throw;
    gone = std::current_exception();
  }
  throw cloud::UploadSessionExpired(fmt::format("The upload session expired: {}", async::describe(gone)), 404);
}

async::Awaitable<UploadStatus> GDClient::upload(std::string address, std::shared_ptr<cloud::ChunkedReader> reader,
                                                std::int64_t start_byte) {
  const std::int64_t total = reader->size();
  CloudRequest req;
  req.uri = std::move(address);
  req.idempotent = false;
  req.data_request = true;
  req.timeout = kDataTimeout;
  if (start_byte > 0) {
    req.headers["Content-Range"] = start_byte < total ? fmt::format("bytes {}-{}/{}", start_byte, total - 1, total)
                                                      : fmt::format("bytes */{}", total);
  }
  req.content = cloud::reader_content(std::move(reader), start_byte);
  auto sending = send_to_session(std::move(req));
  co_return co_await std::move(sending);
}

async::Awaitable<UploadStatus> GDClient::get_upload_status(std::string address) {
  CloudRequest req;
  req.uri = std::move(address);
  req.headers["Content-Range"] = "bytes */*";
  auto asking = send_to_session(std::move(req));
  co_return co_await std::move(asking);
}

async::Awaitable<Resource> GDClient::upload_file(UploadTarget target, std::shared_ptr<cloud::ChunkedReader> reader,
                                                 std::optional<std::string> session,
                                                 std::function<void(const std::string&)> on_session) {
  const std::int64_t size = reader->size();
  auto open = [&]() -> async::Awaitable<std::string> {
    std::string address;
    if (target.file_id) {
      auto opening = init_modify_file(*target.file_id, target.mtime, size, target.mime_type);
      address = co_await std::move(opening);
    } else {
      auto opening = init_insert_file(target.parent, target.name, target.mtime, size, target.mime_type);
      address = co_await std::move(opening);
    }
    if (on_session) on_session(address);
    co_return address;
  };

  std::int64_t start = 0;
  bool ask_first = session.has_value();  // a session from earlier: ask how far it got
  std::string address;
  if (session) {
    address = *session;
  } else {
    auto opening = open();
    address = co_await std::move(opening);
  }
  int restarts = 0;
  int stalled = 0;
  for (;;) {
    std::exception_ptr failure;
    try {
      UploadStatus status;
      if (ask_first) {
        auto asking = get_upload_status(address);
        status = co_await std::move(asking);
        ask_first = false;
      } else {
        auto sending = upload(address, reader, start);
        status = co_await std::move(sending);
      }
      if (status.finished) co_return std::move(*status.file);
      if (status.next_byte > start) {
        stalled = 0;
      } else if (++stalled > kMaxStalledSends) {
        throw cloud::MiscServerError(fmt::format("The upload of {} bytes makes no progress at byte {}", size, start));
      }
      start = std::min(status.next_byte, size);
      continue;
    } catch (const cloud::UploadSessionExpired&) {
      if (++restarts > kMaxSessionRestarts) throw;
      RLOG_INFO("The upload session expired; starting the upload over");
      start = 0;
      address.clear();
    } catch (const net::CallbackError&) {
      throw;  // the local file changed or cannot be read
    } catch (const net::CurlError&) {
      failure = std::current_exception();
    } catch (const cloud::ServerError&) {
      failure = std::current_exception();
    }
    if (address.empty()) {
      auto opening = open();
      address = co_await std::move(opening);
      continue;
    }
    // The send failed part way, or its reply was lost: the service says how
    // far it got (and whether the last reply was the file's).
    if (++stalled > kMaxStalledSends) std::rethrow_exception(failure);
    RLOG_WARNING("Upload interrupted ({}); asking the service how far it got", async::describe(failure));
    auto waiting = server_error_waiter().wait();
    co_await std::move(waiting);
    ask_first = true;
  }
}

async::Awaitable<Download> GDClient::download(std::string id, std::int64_t start_byte,
                                              std::optional<std::string> export_type, bool acknowledge_abuse) {
  std::string uri;
  if (export_type) {
    uri = address(endpoints_.api_base, {"files", checked_id(id), "export"}, "", {{"mimeType", *export_type}});
  } else {
    uri = address(endpoints_.api_base, {"files", checked_id(id)}, "",
                  {{"alt", "media"}, {"acknowledgeAbuse", acknowledge_abuse ? std::optional<std::string>("true") : std::nullopt}});
  }
  auto downloading = download_by_uri(std::move(uri), start_byte);
  co_return co_await std::move(downloading);
}

namespace {

// Hosts that may see the account's bearer token: the configured API and
// upload hosts, and Google's own.
bool token_host(const std::string& uri, const GDEndpoints& endpoints) {
  const auto o = origin(uri);
  if (o == origin(endpoints.api_base) || o == origin(endpoints.upload_base)) return true;
  const auto u = net::URI::parse(uri);
  if (u.scheme != "https" || u.host.find('@') != std::string::npos || u.host.find(':') != std::string::npos) {
    return false;
  }
  for (const char* domain : {".google.com", ".googleapis.com", ".googleusercontent.com"}) {
    if (u.host.ends_with(domain)) return true;
  }
  return false;
}

}  // namespace

async::Awaitable<Download> GDClient::download_by_uri(std::string address, std::int64_t start_byte) {
  if (!token_host(address, endpoints_)) {
    throw std::invalid_argument(fmt::format("Not a Drive download address: {}", net::redact_uri(address)));
  }
  CloudRequest req;
  req.uri = std::move(address);
  req.pre_read = false;
  req.data_request = true;
  req.timeout = kDataTimeout;
  if (start_byte > 0) req.headers["Range"] = fmt::format("bytes={}-", start_byte);
  auto sending = request(std::move(req));
  auto response = co_await std::move(sending);
  Download out;
  out.status = response.status;
  out.stream = std::move(response.stream);
  if (auto it = response.headers.find("content-length"); it != response.headers.end()) {
    try {
      out.length = std::stoll(it->second);
    } catch (const std::exception&) {
    }
  }
  co_return out;
}

async::Awaitable<std::optional<std::string>> GDClient::get_thumbnail_image(std::string id, int size) {
  auto calling = call("GET", address(endpoints_.api_base, {"files", checked_id(id)}, "kind,id,thumbnailLink"),
                      std::nullopt);
  std::optional<Resource> file;
  try {
    file = parse(FileRes, co_await std::move(calling));
  } catch (const cloud::NotFound&) {
  }
  if (!file) co_return std::nullopt;
  auto link = text_value(*file, "thumbnailLink");
  if (!link) co_return std::nullopt;
  const auto query_at = link->find('?');
  std::string base = link->substr(0, query_at);
  if (auto eq = base.rfind('='); eq != std::string::npos) base = base.substr(0, eq + 1) + fmt::format("s{}", size);
  auto params = query_at == std::string::npos ? std::map<std::string, std::string>{}
                                              : net::parse_query(link->substr(query_at + 1));
  params["sz"] = fmt::format("s{}", size);
  std::vector<std::pair<std::string, std::string>> pairs(params.begin(), params.end());
  CloudRequest req;
  req.uri = base + "?" + net::form_encode(pairs);
  req.authorize = token_host(req.uri, endpoints_);
  auto fetching = request(std::move(req));
  try {
    auto response = co_await std::move(fetching);
    co_return response.body;
  } catch (const cloud::NotFound&) {
  }
  co_return std::nullopt;
}

async::Awaitable<std::optional<std::pair<std::vector<Resource>, std::string>>> GDClient::list_permissions(
    std::string id, std::optional<std::string> etag) {
  std::vector<Resource> out;
  std::string last_etag;
  std::optional<std::string> token;
  do {
    std::map<std::string, std::string> headers;
    if (etag) headers["If-None-Match"] = *etag;
    auto calling = call("GET",
                        address(endpoints_.api_base, {"files", checked_id(id), "permissions"},
                                fields::kPermissionList, {{"pageToken", token}}),
                        std::nullopt, true, std::move(headers));
    const auto response = co_await std::move(calling);
    if (response.status == 304) co_return std::nullopt;
    const auto page = parse(PermissionListRes, response);
    for (auto& p : list_of(page, "permissions", PermissionRes)) out.push_back(std::move(p));
    // The list's version travels in the ETag header.
    if (auto e = response.headers.find("etag"); e != response.headers.end()) last_etag = e->second;
    token = text_value(page, "nextPageToken");
  } while (token);
  co_return std::make_pair(std::move(out), last_etag);
}

async::Awaitable<Resource> GDClient::insert_permission(std::string id, std::string role, std::string type,
                                                       std::optional<std::string> email,
                                                       std::optional<std::string> domain) {
  nlohmann::json body = write_permission(role, type);
  if (email) body["emailAddress"] = *email;
  if (domain) body["domain"] = *domain;
  for (bool notify : {false, true}) {
    auto calling = call("POST",
                        address(endpoints_.api_base, {"files", checked_id(id), "permissions"}, fields::kPermission,
                                {{"sendNotificationEmail", notify ? "true" : "false"}}),
                        body, false);
    try {
      co_return parse(PermissionRes, co_await std::move(calling));
    } catch (const cloud::BadRequest&) {
      if (notify) throw;
      RLOG_WARNING("Bad request error while inserting permission");
    }
  }
  throw std::logic_error("unreachable");
}

async::Awaitable<Resource> GDClient::update_permission(std::string id, std::string permission_id, std::string role) {
  nlohmann::json body{{"role", write_permission(role, "PRIVATE")["role"]}};
  auto calling = call("PATCH",
                      address(endpoints_.api_base, {"files", checked_id(id), "permissions", checked_id(permission_id)},
                              fields::kPermission),
                      body, true, {{"If-Match", "*"}});
  co_return parse(PermissionRes, co_await std::move(calling));
}

async::Awaitable<void> GDClient::delete_permission(std::string id, std::string permission_id) {
  auto calling = call("DELETE",
                      address(endpoints_.api_base, {"files", checked_id(id), "permissions", checked_id(permission_id)}, ""),
                      std::nullopt, false);
  try {
    co_await std::move(calling);
  } catch (const cloud::NotFound&) {
  }
}

async::Awaitable<void> GDClient::set_writers_can_share(std::string id, bool value) {
  auto calling = call("PATCH", address(endpoints_.api_base, {"files", checked_id(id)}, "id"),
                      nlohmann::json{{"writersCanShare", value}}, true, {{"If-Match", "*"}});
  co_await std::move(calling);
}

async::Awaitable<void> GDClient::set_copy_requires_writer(std::string id, bool value) {
  auto calling = call("PATCH", address(endpoints_.api_base, {"files", checked_id(id)}, "id"),
                      nlohmann::json{{"copyRequiresWriterPermission", value}}, true, {{"If-Match", "*"}});
  co_await std::move(calling);
}

}  // namespace ruvela::gd
