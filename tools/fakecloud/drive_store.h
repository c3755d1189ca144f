#pragma once
// The emulated Drive account: files with their content, resumable upload
// sessions and the change feed, all in memory. Every public call is
// thread-safe (one mutex) and answers copies, so the HTTP threads, the admin
// endpoints and tests may call it concurrently.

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
// entry and message. The server turns it into Google's error body.
struct DriveError : std::runtime_error {
  DriveError(int status, std::string reason, const std::string& message)
      : std::runtime_error(message), status(status), reason(std::move(reason)) {}
  int status;
  std::string reason;
};

// Google's error body: {"error": {"code", "message", "errors": [{"domain", "reason", "message"}]}}.
nlohmann::json error_body(int status, const std::string& reason, const std::string& message);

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
};

class DriveStore {
 public:
  DriveStore(DriveStoreOptions options, Clock clock);
  ~DriveStore();

  // The id of "My Drive"; "root" is accepted as its alias everywhere.
  std::string root_id() const;

  // Files. Each throws DriveError: 404 "notFound" for unknown ids, 400
  // "badRequest"/"invalid" for malformed input, 403 "storageQuotaExceeded"
  // when content would exceed the quota. Every change is recorded in the feed.
  nlohmann::json get(const std::string& id) const;
  std::string content(const std::string& id) const;

  struct ListResult {
    std::vector<nlohmann::json> files;
    std::optional<std::string> next_page_token;
  };
  // `q` in the subset of DriveQuery; files in creation order; page_size 0 = default.
  ListResult list(const std::string& q, std::size_t page_size, const std::string& page_token) const;

  // Creates a file from metadata (name, mimeType, parents, modifiedTime,
  // appProperties, properties, description, starred) and optional content.
  nlohmann::json create(const nlohmann::json& meta, std::optional<std::string> content = std::nullopt);

  // Applies a metadata patch (as create, plus trashed), moves between parents
  // and optionally replaces the content.
  nlohmann::json update(const std::string& id, const nlohmann::json& patch,
                        const std::vector<std::string>& add_parents = {},
                        const std::vector<std::string>& remove_parents = {},
                        std::optional<std::string> content = std::nullopt);

  // Deletes for good, with every descendant that has no other parent.
  void remove(const std::string& id);

  // Copies a file (not a folder) with metadata overrides.
  nlohmann::json copy(const std::string& id, const nlohmann::json& meta);

  // Resumable uploads. `file_id` set = a new revision of that file; otherwise
  // a new file from `meta`. `size` is X-Upload-Content-Length when given.
  std::string open_upload(std::optional<std::string> file_id, const nlohmann::json& meta,
                          std::optional<std::int64_t> size, const std::string& mime_type);
  // Stores `body` at byte `start` of a total of `total` bytes (absent = not yet
  // known). Bytes the session already holds are skipped, so a client may resend
  // from an earlier offset; a gap throws 400. Finishes once all bytes arrived.
  UploadProgress put_upload(const std::string& session, std::int64_t start, std::optional<std::int64_t> total,
                            const std::string& body);
  // Status query; throws 404 "notFound" for an unknown or forgotten session.
  UploadProgress upload_status(const std::string& session) const;
  // Forgets a session (as if it expired); answers whether it existed.
  bool forget_upload(const std::string& session);
  // Forgets every session; answers how many there were.
  std::size_t forget_all_uploads();

  // Change feed. Tokens are decimal positions in the feed.
  std::string start_page_token() const;
  // One page of changes from `page_token`: {"kind", "changes", and
  // "nextPageToken" or "newStartPageToken"}. A token from before the last reset
  // (or one never issued) throws 400 "invalid".
  nlohmann::json changes(const std::string& page_token, std::size_t page_size) const;
  // Forgets the feed's history: every token issued so far becomes invalid.
  void reset_change_feed();

  // Persistence: the whole account (files with content, id counter, change
  // feed; not upload sessions) as one JSON document, and back. restore()
  // replaces the current state; it throws std::invalid_argument for a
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
