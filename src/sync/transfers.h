#pragma once
// Moving content between the disk and the cloud: content hashes checked
// against the provider's checksum (HashComp) and the blob download into a
// temporary download file, resumed from what the file already holds and
// verified before the caller moves it into place. Loop thread only; disk
// access and hashing run on the worker pool.

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "cloud/chunked_reader.h"
#include "fs/file_info.h"
#include "sync/cloud_service.h"
#include "sync/db/nodes.h"
#include "sync/hashing.h"

namespace ruvela::sync {

// Hash comparison against a cloud checksum "<algorithm>:<hex digest>".
class HashComp {
 public:
  // Starts a hash for `checksum`; false (and a warning naming `what`) when
  // the checksum is absent or malformed or its algorithm is unknown.
  bool _new_hash(const std::optional<std::string>& checksum, const HashAlgos& algos, std::string_view what);
  void _update_hash(std::string_view data) { hash_->update(data); }
  bool has_hash() const { return hash_ != nullptr; }
  bool _matched_hash() const;
  // True when a hash exists and differs; logs both digests.
  bool _mismatched_hash() const;

 private:
  std::unique_ptr<Hasher> hash_;
  std::string reference_;
  std::string what_;
};

struct BlobDownload {
  std::string sub_path;  // the temporary download file
  CloudItem cl_item;
  bool ignore_checksum = false;
  // Checked before each piece: true stops the download (the file is kept for
  // a later resume).
  std::function<bool()> interrupted;
  // The size once known, then the bytes as they come (also those already in
  // the temporary file).
  std::function<void(std::optional<std::int64_t>)> on_begin;
  std::function<void(std::int64_t)> on_bytes;
};

// Fills the temporary download file with the item's content: a leftover file
// is hashed first and, when it already matches the checksum, nothing is
// fetched; otherwise the rest is asked from the byte the file ends at, and a
// service that sends the whole content instead is written from the start
// (never appended). Answers false when interrupted. A range the service
// refuses (the item is now shorter) deletes the file and passes
// cloud::RangeNotSatisfiable on; content that does not match the checksum
// deletes the file and throws cloud::ChecksumMismatchError, unless
// `ignore_checksum`, which keeps it with a warning.
async::Awaitable<bool> download_blob(CloudService& cloud, BlobDownload job, const HashAlgos& algos);

// Replaces the temporary download file's content with `data` (made with the
// user's umask, as any file they make). Blocking: call it on the worker pool.
void write_sub_file(const std::string& path, std::string_view data);

// Whether the local file at `path` (as `info` describes it) holds the
// content of `checksum`: hashed on the worker pool in 4 MiB pieces. Absent
// when the checksum's algorithm is unknown (nothing can be said). Throws
// cloud::ReadStopped when the file changed or vanished while it was hashed.
async::Awaitable<std::optional<bool>> local_content_matches(std::string path, fs::FileInfo info,
                                                            std::optional<std::string> checksum,
                                                            const HashAlgos& algos);

// ---- uploads through remembered sessions ----

// The upload was called off by its work (the item is being removed, or the
// syncer pauses).
class UploadCancelled : public std::runtime_error {
 public:
  UploadCancelled() : std::runtime_error("Upload cancelled") {}
};

// The reader of an upload: reads the file as it was when the upload began
// (a changed or vanished file stops the upload with cloud::ReadStopped) and
// tells `on_chunk` first the offset the upload starts from, then each
// piece's length. `on_chunk` may throw UploadCancelled to stop.
class AwareChunkedReader : public cloud::ChunkedReader {
 public:
  AwareChunkedReader(std::string path, const fs::FileInfo& info, std::function<void(std::int64_t)> on_chunk);
  std::int64_t size() const override { return file_.size(); }
  async::Awaitable<std::string> read(std::int64_t offset, std::size_t max_bytes) override;

 private:
  cloud::FileChunkedReader file_;
  std::string path_;
  fs::FileInfo info_;
  std::function<void(std::int64_t)> on_chunk_;
  bool first_read_ = true;
};


// Where an upload's session is remembered: the live database's extras of a
// cloud id, under a key.
struct SessionSlot {
  std::string cl_id;
  std::string key;
  // A new file "name" under the parent `cl_id`; a modification of `cl_id`.
  static SessionSlot for_add(std::string parent_cl_id, std::string_view cl_name) {
    return {std::move(parent_cl_id), "ul-sess-add-" + std::string(cl_name)};
  }
  static SessionSlot for_modify(std::string cl_id) { return {std::move(cl_id), "ul-sess-mod"}; }
};

nlohmann::ordered_json session_to_json(const UploadSession& session);
std::optional<UploadSession> session_from_json(const nlohmann::ordered_json& value);

// Uploads the reader's file through a session: a remembered one is resumed
// when it has not expired and the file still has the size and modification
// time it was opened for; otherwise it is ended at the provider and
// forgotten, and `open_session` makes a new one, remembered (while the live
// database holds the slot's resource) so that a later run resumes it. A
// session the provider no longer knows is forgotten and
// cloud::UploadSessionExpired passed on (the caller starts again); after a
// successful upload the session is forgotten. Answers the new resource, or
// absent when `open_session` gave no session (nothing to upload).
async::Awaitable<std::optional<FullCloudResource>> upload_through_session(
    CloudService& cloud, SessionSlot slot, std::shared_ptr<cloud::ChunkedReader> reader, std::int64_t fs_size,
    double fs_mtime, std::function<async::Awaitable<std::optional<UploadSession>>()> open_session);

}  // namespace ruvela::sync
