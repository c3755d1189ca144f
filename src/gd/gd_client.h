#pragma once
// GDClient: one Drive account's REST client (Drive API v3). Every call goes
// through CloudClient::request, so authorization, retries, rate limits and
// token refresh are the base's. Each request names the fields it reads
// (gd_resources.h); ids go into addresses only after checked_id, each path
// segment percent-encoded; query literals are escaped. Loop thread only.
//
// Uploads are resumable: a session is opened (init_insert_file or
// init_modify_file), the content is sent from a ChunkedReader (read on the
// worker pool), and upload_file drives the whole road: resuming from the
// offset the service confirmed after a failure, settling a lost final reply
// by the status query, and starting over when the session expired.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/chunked_reader.h"
#include "cloud/cloud_client.h"
#include "gd/gd_errors.h"
#include "gd/gd_oauth.h"
#include "gd/gd_query.h"
#include "gd/gd_resources.h"

namespace ruvela::gd {

// Where a resumable upload stands.
struct UploadStatus {
  bool finished = false;
  std::int64_t next_byte = 0;        // unfinished: the first byte the service lacks
  std::optional<Resource> file;      // finished: the new file resource
};

// A download's answer: its length when announced, and the body to read (the
// caller reads it to the end or closes it).
struct Download {
  int status = 0;
  std::optional<std::int64_t> length;
  std::shared_ptr<net::CurlHTTPResponse> stream;
};

// What a resumable upload makes: a new file (`parent`, `name`) or a new
// version of `file_id`.
struct UploadTarget {
  std::optional<std::string> file_id;
  std::string parent;
  std::string name;
  double mtime = 0;
  std::optional<std::string> mime_type;
};

// The fields update_file changes; absent ones are left as they are.
struct FileUpdate {
  std::optional<std::string> name;
  std::optional<nlohmann::json> app_properties;
  std::vector<std::string> add_parents;
  std::vector<std::string> remove_parents;
  bool trashed = false;  // only a move to the trash is sent
  std::optional<bool> starred;
  std::optional<double> mtime;
};

// One page of search results.
struct SearchPage {
  std::vector<Resource> files;
  std::optional<std::string> next_page_token;
};

class GDClient : public cloud::CloudClient {
 public:
  static constexpr int kChangesPageSize = 1000;
  static constexpr int kListPageSize = 1000;
  static constexpr double kDataTimeout = 80;
  // Sessions opened again after they expired, within one upload_file.
  static constexpr int kMaxSessionRestarts = 3;
  // Failed sends of one upload_file that brought no new byte to the service.
  static constexpr int kMaxStalledSends = 5;

  GDClient(net::CurlHTTPClient& api_http, net::CurlHTTPClient& data_http, std::unique_ptr<cloud::OAuth2Client> auth,
           bool read_only, GDEndpoints endpoints = GDEndpoints::current());

  // Account.
  async::Awaitable<Resource> get_about();
  // The user-information map ("hd" is the account's domain).
  async::Awaitable<nlohmann::json> get_user_info();

  // Look-ups: absent when not found.
  async::Awaitable<std::optional<Resource>> get_file(std::string id);
  async::Awaitable<std::optional<Resource>> get_drive(std::string id);
  async::Awaitable<std::optional<Resource>> get_revision(std::string id, std::string revision);

  // Full listings (every page).
  async::Awaitable<std::vector<Resource>> list_active_children(std::string parent, bool include_appdata = false);
  async::Awaitable<std::vector<Resource>> list_matching_children(std::string parent, std::string name, bool is_folder);
  async::Awaitable<std::vector<Resource>> list_shared_with_me_items();
  async::Awaitable<std::vector<Resource>> list_matching_shared_with_me_items(std::string name, bool is_folder);
  async::Awaitable<std::vector<Resource>> list_starred_items();
  // Folders of that name at the top of the application-data space.
  async::Awaitable<std::vector<Resource>> list_appdata_matching(std::string name);
  async::Awaitable<std::vector<Resource>> list_team_drives();
  async::Awaitable<std::vector<Resource>> list_matching_team_drives(std::string name);
  // One page of 100 search results; an empty text finds nothing.
  async::Awaitable<SearchPage> list_items(SearchRequest request, std::optional<std::string> page_token = std::nullopt);

  // Change feed of the main drive (no drive id) or a shared drive. A page
  // token the service refuses fails with GDInvalidPageToken.
  async::Awaitable<std::string> get_start_page_token(std::optional<std::string> drive_id = std::nullopt);
  async::Awaitable<Resource> get_changes(std::optional<std::string> drive_id, std::string page_token,
                                         int page_size = kChangesPageSize, bool include_appdata = false);

  // Changes.
  async::Awaitable<Resource> insert_file(std::string parent, std::string name, double mtime, std::string mime_type,
                                         std::optional<nlohmann::json> app_properties = std::nullopt,
                                         nlohmann::json extra = nlohmann::json::object());
  async::Awaitable<Resource> insert_folder(std::string parent, std::string name, double mtime,
                                           std::optional<nlohmann::json> app_properties = std::nullopt);
  async::Awaitable<Resource> copy_file(std::string name, std::string id, std::string parent, double mtime);
  async::Awaitable<Resource> update_file(std::string id, FileUpdate update);
  // Absent when the file is not found.
  async::Awaitable<std::optional<Resource>> trash_file(std::string id);
  // For good; a file already gone is not an error.
  async::Awaitable<void> delete_file(std::string id);

  // Resumable uploads. The open calls answer the session's address.
  async::Awaitable<std::string> init_insert_file(std::string parent, std::string name, double mtime, std::int64_t size,
                                                 std::optional<std::string> mime_type);
  async::Awaitable<std::string> init_modify_file(std::string id, double mtime, std::int64_t size,
                                                 std::optional<std::string> mime_type);
  // Sends the reader's bytes from `start_byte` in one request. An expired or
  // unknown session fails with cloud::UploadSessionExpired.
  async::Awaitable<UploadStatus> upload(std::string address, std::shared_ptr<cloud::ChunkedReader> reader,
                                        std::int64_t start_byte);
  async::Awaitable<UploadStatus> get_upload_status(std::string address);
  // The whole upload. `session`: the address of a session opened earlier
  // (kept across restarts), resumed from what the service holds.
  // `on_session` hears every newly opened address, so the caller can keep it.
  async::Awaitable<Resource> upload_file(UploadTarget target, std::shared_ptr<cloud::ChunkedReader> reader,
                                         std::optional<std::string> session = std::nullopt,
                                         std::function<void(const std::string&)> on_session = nullptr);

  // Downloads: the content (alt=media) or an export of a Google-format
  // document; from `start_byte` with a Range request. A reply that does not
  // bring the asked range fails (net::RangeIgnoredError); 416 fails with
  // cloud::RangeNotSatisfiable.
  async::Awaitable<Download> download(std::string id, std::int64_t start_byte = 0,
                                      std::optional<std::string> export_type = std::nullopt,
                                      bool acknowledge_abuse = false);
  async::Awaitable<Download> download_by_uri(std::string address, std::int64_t start_byte = 0);
  // Thumbnail bytes; absent when the file has none or is not found.
  async::Awaitable<std::optional<std::string>> get_thumbnail_image(std::string id, int size = 640);

  // Permissions (sharing). list_permissions: absent when `etag` still holds.
  async::Awaitable<std::optional<std::pair<std::vector<Resource>, std::string>>> list_permissions(
      std::string id, std::optional<std::string> etag = std::nullopt);
  async::Awaitable<Resource> insert_permission(std::string id, std::string role, std::string type,
                                               std::optional<std::string> email, std::optional<std::string> domain);
  async::Awaitable<Resource> update_permission(std::string id, std::string permission_id, std::string role);
  async::Awaitable<void> delete_permission(std::string id, std::string permission_id);
  async::Awaitable<void> set_writers_can_share(std::string id, bool value);
  async::Awaitable<void> set_copy_requires_writer(std::string id, bool value);

  const GDEndpoints& endpoints() const { return endpoints_; }

  // An address under `base`: checked and percent-encoded path segments, then
  // "supportsAllDrives" and "prettyPrint", "fields" and the query (absent
  // values dropped).
  static std::string address(const std::string& base, const std::vector<std::string>& segments,
                             const std::string& fields,
                             std::vector<std::pair<std::string, std::optional<std::string>>> query = {});

 private:
  using Query = std::vector<std::pair<std::string, std::optional<std::string>>>;
  async::Awaitable<cloud::CloudResponse> call(std::string method, std::string uri, std::optional<nlohmann::json> body,
                                              bool idempotent = true, std::map<std::string, std::string> headers = {});
  // `spaces`: absent = "drive", or "appDataFolder,drive" with include_appdata.
  async::Awaitable<std::vector<Resource>> list_all(std::string q, bool include_appdata = false,
                                                   std::optional<std::string> spaces = std::nullopt);
  // A PUT to an upload session: checks the address is the upload host's,
  // and turns an unknown or expired session into UploadSessionExpired.
  async::Awaitable<UploadStatus> send_to_session(cloud::CloudRequest req);
  async::Awaitable<std::string> open_session(std::string method, std::string uri, nlohmann::json meta,
                                             std::int64_t size, std::optional<std::string> mime_type);

  GDEndpoints endpoints_;
};

// A media type as the upload session needs it: "application/octet-stream"
// when absent, "application/<type>" for a bare name.
std::string upload_mime_type(const std::optional<std::string>& type);

}  // namespace ruvela::gd
