#pragma once
// The emulated Drive account: files with their content, shared drives,
// resumable upload sessions and the change feeds (the user's and one per
// shared drive), all in memory. Every public call is thread-safe (one mutex)
// and answers copies, so the HTTP threads, the admin endpoints and tests may
// call it concurrently. File contents are shared, immutable buffers: a
// download or a copy never duplicates them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ruvela::fakecloud {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr const char* kFolderMimeType = "application/vnd.google-apps.folder";

// A refusal as Drive reports it: HTTP status, reason of the first "errors"
// entry and message; `location` names the query parameter at fault, when one
// is (it becomes "location" with "locationType": "parameter"). The server
// turns it into Google's error body.
struct DriveError : std::runtime_error {
  DriveError(int status, std::string reason, const std::string& message, std::string location = "")
      : std::runtime_error(message), status(status), reason(std::move(reason)), location(std::move(location)) {}
  int status;
  std::string reason;
  std::string location;
};

// Google's error body: {"error": {"code", "message", "errors": [{"domain",
// "reason", "message"[, "locationType", "location"]}]}}.
nlohmann::json error_body(int status, const std::string& reason, const std::string& message,
                          const std::string& location = "");

// Drive's timestamp text, "2026-12-15T06:05:57.123Z".
std::string to_cloud_time(std::chrono::system_clock::time_point t);

struct DriveStoreOptions {
  std::string user_email = "tester@example.com";
  std::string user_name = "Test User";
  std::int64_t quota_limit = 15LL * 1024 * 1024 * 1024;  // bytes; uploads beyond it fail
  std::size_t default_page_size = 100;                  // files.list without pageSize
};

// Progress of a resumable upload session.
struct UploadProgress {
  bool done = false;
  std::int64_t received = 0;  // bytes stored so far
  nlohmann::json file;        // the created or updated file once done
  bool created = false;       // done by creating a new file (201 rather than 200)
  std::string fields;         // the "fields" the session was opened with
};

// One files.list request.
struct ListQuery {
  std::string q;
  std::size_t page_size = 0;  // 0 = the default
  std::string page_token;
  std::string corpora;        // "user" (default), "domain", "drive" or "allDrives"
  std::string drive_id;       // with corpora "drive"
  bool include_all_drives = false;  // includeItemsFromAllDrives
  bool all_drives = false;          // supportsAllDrives
  std::string spaces;               // comma-separated "drive", "appDataFolder"; "" = "drive"
};

class DriveStore {
 public:
  DriveStore(DriveStoreOptions options, Clock clock);
  ~DriveStore();

  // The id of "My Drive"; "root" is accepted as its alias everywhere.
  std::string root_id() const;

  // Files. Each throws DriveError: 404 "notFound" for unknown ids, 400
  // "badRequest"/"invalid" for malformed input, 403 "storageQuotaExceeded"
  // when content would exceed the quota. Every change is recorded in the feeds.
  nlohmann::json get(const std::string& id) const;
  std::string content(const std::string& id) const;
  // The content without a copy (an empty buffer for folders and documents).
  std::shared_ptr<const std::string> content_ref(const std::string& id) const;
  // The MD5s of the earlier revisions of every file (trashed ones included):
  // what a user can still restore from a file's version history.
  std::vector<std::string> earlier_revision_md5s() const;
  // The "modifiedTime" of the file's head revision (RFC 3339).
  std::string head_revision_time(const std::string& id) const;

  // A Google-format document exported as `mime_type`: a first line naming
  // the document and the type, then the document's text (the content it was
  // created with). Throws 403 "fileNotExportable" for other files, 400 for a
  // type the document cannot be exported as, 403 "exportSizeLimitExceeded"
  // when the text exceeds kExportSizeLimit (Drive's 10 MB).
  static constexpr std::size_t kExportSizeLimit = 10 * 1000 * 1000;
  std::string export_content(const std::string& id, const std::string& mime_type) const;

  struct ListResult {
    std::vector<nlohmann::json> files;
    std::optional<std::string> next_page_token;
  };
  // `q` in the subset of DriveQuery; files in creation order. Page tokens are
  // bound to the query and to this run of the emulator: any other answers 400
  // "invalid". Items of shared drives are listed only as the service lists them
  // (includeItemsFromAllDrives, corpora "drive" with driveId, or "allDrives").
  ListResult list(const ListQuery& query) const;
  ListResult list(const std::string& q, std::size_t page_size, const std::string& page_token) const;

  // Creates a file from metadata (name, mimeType, parents, modifiedTime,
  // appProperties, properties, description, starred) and optional content. A
  // parent inside a shared drive puts the file in that drive ("driveId").
  nlohmann::json create(const nlohmann::json& meta, std::optional<std::string> content = std::nullopt);

  // Applies a metadata patch (as create, plus trashed), moves between parents
  // and optionally replaces the content. Trashing or untrashing a folder
  // trashes or restores its descendants that were not trashed explicitly
  // ("trashed" follows, "explicitlyTrashed" stays false), each recorded in the
  // feeds. Any number of parents is accepted here (the admin endpoint makes
  // legacy multi-parent items with it); the API refuses more than one before
  // it gets here.
  nlohmann::json update(const std::string& id, const nlohmann::json& patch,
                        const std::vector<std::string>& add_parents = {},
                        const std::vector<std::string>& remove_parents = {},
                        std::optional<std::string> content = std::nullopt);

  // Deletes for good, with every descendant that has no other parent.
  void remove(const std::string& id);

  // Copies a file (not a folder) with metadata overrides; the content is shared.
  nlohmann::json copy(const std::string& id, const nlohmann::json& meta);

  // Shared drives. A drive's id is also the id of its root folder, a file
  // named after the drive with "driveId" set and no parents.
  nlohmann::json create_drive(const nlohmann::json& meta);  // "name" (and optionally "hidden")
  nlohmann::json get_drive(const std::string& id) const;    // 404 "notFound" when unknown
  nlohmann::json update_drive(const std::string& id, const nlohmann::json& patch);  // "name", "hidden"
  void remove_drive(const std::string& id);  // with everything in it
  struct DriveListResult {
    std::vector<nlohmann::json> drives;
    std::optional<std::string> next_page_token;
  };
  DriveListResult list_drives(std::size_t page_size, const std::string& page_token) const;

  // Resumable uploads. `file_id` set = a new revision of that file; otherwise
  // a new file from `meta`. `size` is X-Upload-Content-Length when given.
  // `fields` is kept for the final reply.
  std::string open_upload(std::optional<std::string> file_id, const nlohmann::json& meta,
                          std::optional<std::int64_t> size, const std::string& mime_type,
                          const std::string& fields = "");
  // Stores `body` at byte `start` of a total of `total` bytes (absent = not yet
  // known). Bytes the session already holds are skipped, so a client may resend
  // from an earlier offset; a gap throws 400. Finishes once all bytes arrived.
  UploadProgress put_upload(const std::string& session, std::int64_t start, std::optional<std::int64_t> total,
                            std::string body);
  // Status query; throws 404 "notFound" for an unknown or forgotten session.
  UploadProgress upload_status(const std::string& session) const;
  // Forgets a session (as if it expired); answers whether it existed.
  bool forget_upload(const std::string& session);
  // Forgets every session; answers how many there were.
  std::size_t forget_all_uploads();

  // Change feeds: the user's (empty `drive_id`) and one per shared drive, each
  // with its own tokens (decimal positions in that feed). The user's feed
  // shows changes of shared-drive items and of shared drives themselves
  // ("changeType": "drive") only with `include_all_drives`. An unknown drive
  // throws 404 "notFound".
  std::string start_page_token(const std::string& drive_id = "") const;
  // One page of changes from `page_token`: {"kind", "changes", and
  // "nextPageToken" or "newStartPageToken"}. A token from before the last reset
  // (or one never issued) throws 400 "invalid".
  // `spaces` as the request names them (comma-separated; "" = "drive"): an
  // item of the application-data space is reported only when it is named.
  nlohmann::json changes(const std::string& page_token, std::size_t page_size, const std::string& drive_id = "",
                         bool include_all_drives = true, const std::string& spaces = "") const;
  // Forgets every feed's history: every token issued so far becomes invalid.
  void reset_change_feed();

  // Persistence: the whole account (files with content, shared drives, id
  // counter, change feeds; not upload sessions) as one JSON document, and
  // back. restore() replaces the current state (it also reads the version-1
  // documents of earlier emulators); it throws std::invalid_argument for a
  // document it cannot read, leaving the state unchanged.
  nlohmann::json snapshot() const;
  void restore(const nlohmann::json& snapshot);

  // "about" with "user" and "storageQuota".
  nlohmann::json about() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  mutable std::mutex mutex_;
};

}  // namespace ruvela::fakecloud
