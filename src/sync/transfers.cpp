/*
 * Moves file contents between the disk and the cloud in pieces, and checks that what arrives is
 * what was meant. A download appends to a temporary file and feeds the same bytes, in file order,
 * to a HashComp, so a later run can hash what is kept and ask only for the rest. Blocking file
 * calls run through async::exec, and the state they share with the coroutine is held by shared
 * pointers. An upload goes through a session whose record is kept in the live database, keyed by
 * slot, until it succeeds, expires or no longer fits the file. AwareChunkedReader supplies its
 * bytes and refuses a file that changes underway.
 */
#include "sync/transfers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "async/bridge.h"
#include "cloud/errors.h"
#include "fs/async_fs.h"
#include "fs/file_info.h"
#include "sync/cloud_service.h"
#include "sync/db/live_db.h"
#include "utils/log.h"

namespace ruvela::sync {

namespace {

// Owns one OpenSSL digest context from construction to destruction.
class MD5Hasher : public Hasher {
 public:
  MD5Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~MD5Hasher() override { EVP_MD_CTX_free(ctx_); }
  void update(std::string_view data) override { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  // Finalising a context ends its use, so it is done on a copy. download_blob depends on this: it
  // asks for the digest of the kept part and then goes on feeding the same hasher. Each byte gives
  // two lowercase digits, so 10 becomes "0a".
  std::string hexdigest() const override {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, ctx_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(copy, digest, &n);
    EVP_MD_CTX_free(copy);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The size of one hashing step. A file of 10 MiB takes pieces of 4, 4 and 2 MiB, each in its own
// worker call.
constexpr std::size_t kHashChunk = 4 * 1024 * 1024;

// The temporary file, open for appending; closed on a worker.
struct SubFile {
  // Minus one means nothing to close. Code that has to know whether closing succeeded takes the
  // descriptor out first, since the destructor can't report an error.
  int fd = -1;
  ~SubFile() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// A single write may take less than it was given: if 6 of 10 bytes are accepted, the view shrinks
// to the last 4 and the loop goes on. A call broken off by a signal has written nothing and is
// repeated.
void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write " + path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::unique_ptr<Hasher> make_md5_hasher() { return std::make_unique<MD5Hasher>(); }

// Expects "algorithm:digest". For "md5:9e10" it looks up "md5" and keeps "9e10" as the reference.
// It returns false, with no hasher set, if the checksum is missing, lacks a colon, has nothing
// after it or names an unknown algorithm. Calling it again starts over from an empty hash.
bool HashComp::_new_hash(const std::optional<std::string>& checksum, const HashAlgos& algos, std::string_view what) {
  hash_.reset();
  what_ = std::string(what);
  const auto colon = checksum ? checksum->find(':') : std::string::npos;
  if (colon != std::string::npos && colon + 1 < checksum->size()) {
    if (auto it = algos.find(std::string_view(*checksum).substr(0, colon)); it != algos.end()) {
      hash_ = it->second();
      reference_ = checksum->substr(colon + 1);
      return true;
    }
  }
  RLOG_WARNING("{:?} has no hash", what_);
  return false;
}

bool HashComp::_matched_hash() const { return hash_ && hash_->hexdigest() == reference_; }

// Not simply the opposite of _matched_hash: without a hasher both are false. A download that has
// no checksum to compare is therefore accepted as complete, but isn't taken as already finished
// before the fetch.
bool HashComp::_mismatched_hash() const {
  if (!hash_) return false;
  const auto digest = hash_->hexdigest();
  if (digest == reference_) return false;
  RLOG_WARNING("{:?} mismatched checksum: {:?} {:?}", what_, digest, reference_);
  return true;
}

void write_sub_file(const std::string& path, std::string_view data) {
  SubFile file;
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file.fd < 0) throw_errno("open " + path);
  write_all(file.fd, data, path);
  // Closed by hand because some write errors only show up at close. Taking the descriptor out
  // first keeps the destructor from closing it a second time.
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) throw_errno("close " + path);
}

// Returns true once the temporary file is complete and false only when interrupted, leaving what
// was written for the next run. Failures are thrown; the file is removed first where its content
// can't be continued, after a refused range or a wrong checksum.
async::Awaitable<bool> download_blob(CloudService& cloud, BlobDownload job, const HashAlgos& algos) {
  const std::string path = job.sub_path;
  const auto& item = job.cl_item;
  auto file = std::make_shared<SubFile>();
  auto comp = std::make_shared<HashComp>();
  // Open (or make) the temporary file; it is written at its end.
  auto opening = async::exec([file, path]() -> std::int64_t {
    file->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);  // the umask decides, as for any file the user makes
    if (file->fd < 0) throw_errno("open " + path);
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) throw_errno("stat " + path);
    // The size found here is the resume point: 0 for a new file, or the number of bytes an earlier
    // run left.
    return st.st_size;
  });
  std::int64_t size = co_await opening.wait();
  if (job.on_begin) job.on_begin(item.cl_size);
  const bool hashing = comp->_new_hash(item.cl_checksum, algos, item.cl_name);
  auto remove_sub = [path]() -> async::Awaitable<void> {
    auto removing = async::exec([path] { ::unlink(path.c_str()); });
    co_await removing.wait();
  };

  if (hashing && size > 0) {
    // What a previous run left is part of the content: hash it first.
    for (std::int64_t at = 0; at < size;) {
      if (job.interrupted && job.interrupted()) co_return false;
      // The descriptor in file is open for writing only, so each piece is read through one of its
      // own, closed again at the end of the call.
      auto hashing_part = async::exec([path, comp, at]() -> std::int64_t {
        SubFile in;
        in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in.fd < 0) throw_errno("open " + path);
        std::string buf(kHashChunk, '\0');
        const auto n = ::pread(in.fd, buf.data(), buf.size(), at);
        if (n < 0) throw_errno("read " + path);
        comp->_update_hash(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        return n;
      });
      const auto n = co_await hashing_part.wait();
      // Nothing read before the expected size means that the file became shorter; stopping here
      // prevents an endless loop.
      if (n == 0) break;
      at += n;
    }
    // Kept bytes count as done, so progress begins where the last run ended.
    if (job.on_bytes) job.on_bytes(size);
    if (comp->_matched_hash()) co_return true;  // complete already: nothing to fetch
  }

  std::optional<CloudService::Download> stream;
  std::exception_ptr refused;
  try {
    auto asking = cloud.download(item.cl_id, size);
    stream = co_await std::move(asking);
  } catch (const cloud::RangeNotSatisfiable&) {
    refused = std::current_exception();
  }
  if (refused) {
    // The item is now shorter than what was kept: start again from nothing.
    RLOG_INFO("Permanently deleting the outdated sub file: {}", path);
    // Gives up this coroutine's hold on the file before it is unlinked. The error goes on
    // afterwards, and the next try finds no file and starts at byte 0.
    file.reset();
    auto removing = remove_sub();
    co_await std::move(removing);
    std::rethrow_exception(refused);
  }
  // With 500 bytes kept and an answer that starts at 0, appending would store the first 500 bytes
  // twice. The file is emptied, the hash restarted because it already took in the kept bytes, and
  // the second request asks from 0.
  if (stream->start != size) {
    // The service answered with other bytes than the asked range (a whole
    // body): what is kept must not be appended to. It is dropped, and the
    // content is asked again from its start.
    RLOG_INFO("The download of {:?} was answered from byte {} instead of {}: downloading it from the start",
              item.cl_name, stream->start, size);
    stream->close();
    auto truncating = async::exec([file, path] {
      if (::ftruncate(file->fd, 0) != 0) throw_errno("truncate " + path);
    });
    co_await truncating.wait();
    if (hashing) comp->_new_hash(item.cl_checksum, algos, item.cl_name);
    size = 0;
    auto asking = cloud.download(item.cl_id, 0);
    stream = co_await std::move(asking);
  }
  // The body's announced length: the piece that completes it also closes
  // the file, in the same worker call.
  const std::optional<std::int64_t> body_end = stream->length ? std::optional(size + *stream->length) : std::nullopt;
  // May run twice without harm: the first call swaps the descriptor for -1 and a later one finds
  // nothing to close.
  auto close_file = [file] {
    const int fd = std::exchange(file->fd, -1);
    if (fd >= 0 && ::close(fd) != 0) throw_errno("close");
  };
  for (;;) {
    // Asked between pieces only, so every piece that was received is fully written and the file
    // stays a valid start for resuming.
    if (job.interrupted && job.interrupted()) {
      stream->close();
      co_return false;
    }
    auto reading = stream->read();
    auto chunk = std::make_shared<std::string>(co_await std::move(reading));
    if (chunk->empty()) break;
    // If 300 bytes were kept and 700 are announced, the body ends at 1000; a chunk of 200 arriving
    // at 800 is the last. Without an announced length no chunk is known to be the last.
    const bool last = body_end && size + static_cast<std::int64_t>(chunk->size()) >= *body_end;
    auto writing = async::exec([file, path, comp, chunk, hashing, last, close_file] {
      write_all(file->fd, *chunk, path);
      if (hashing) comp->_update_hash(*chunk);
      if (last) close_file();
    });
    co_await writing.wait();
    size += static_cast<std::int64_t>(chunk->size());
    if (job.on_bytes) job.on_bytes(static_cast<std::int64_t>(chunk->size()));
  }
  // Still open when no length was announced or when the body ended before it.
  if (file->fd >= 0) {
    auto closing = async::exec(close_file);
    co_await closing.wait();
  }
  if (comp->_mismatched_hash()) {
    // Set by a caller that accepts the content in spite of the checksum; the file then counts as
    // complete.
    if (job.ignore_checksum) {
      RLOG_WARNING("Keeping {:?} although its content does not match the cloud's checksum after repeated tries",
                   item.cl_name);
      co_return true;
    }
    RLOG_INFO("Permanently deleting the sub file due to checksum mismatch: {}", path);
    // Left in place, the wrong bytes would be taken as a valid beginning by the next run and fail
    // again.
    auto removing = remove_sub();
    co_await std::move(removing);
    throw cloud::ChecksumMismatchError(fmt::format("{}: Mismatched checksum", item.cl_name));
  }
  co_return true;
}

// Tells whether the file has the given checksum, or gives no answer if that checksum can't be
// computed. The file's metadata must equal info both before the first and after the last piece;
// otherwise ReadStopped is thrown, because the digest might mix two versions.
async::Awaitable<std::optional<bool>> local_content_matches(std::string path, fs::FileInfo info,
                                                            std::optional<std::string> checksum,
                                                            const HashAlgos& algos) {
  auto comp = std::make_shared<HashComp>();
  if (!comp->_new_hash(checksum, algos, path)) co_return std::nullopt;
  auto file = std::make_shared<SubFile>();
  auto opening = async::exec([file, path, info] {
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto now = fs::get_file_info(path);
    // Failing to open the file is reported as a change too: the caller has just seen it, so it
    // must have been altered since.
    if (file->fd < 0 || !now || *now != info) throw cloud::ReadStopped("The file changed: " + path);
  });
  co_await opening.wait();
  for (std::int64_t at = 0;;) {
    // One piece per worker call: the loop stays free between pieces.
    auto hashing = async::exec([file, path, comp, at]() -> std::int64_t {
      std::string buf(kHashChunk, '\0');
      // Reads at an explicit offset, so no file position has to be carried from one worker call to
      // the next.
      const auto n = ::pread(file->fd, buf.data(), buf.size(), at);
      if (n < 0) throw_errno("read " + path);
      comp->_update_hash(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      return n;
    });
    const auto n = co_await hashing.wait();
    if (n == 0) break;
    at += n;
  }
  auto checking = async::exec([file, path, info] {
    const auto now = fs::get_file_info(path);
    if (!now || *now != info) throw cloud::ReadStopped("The file changed: " + path);
  });
  co_await checking.wait();
  co_return comp->_matched_hash();
}

// ---- uploads through remembered sessions ----

AwareChunkedReader::AwareChunkedReader(std::string path, const fs::FileInfo& info,
                                       std::function<void(std::int64_t)> on_chunk)
    : file_(path, info.size, info.mtime, info.node_id), path_(std::move(path)), info_(info), on_chunk_(std::move(on_chunk)) {}

async::Awaitable<std::string> AwareChunkedReader::read(std::int64_t offset, std::size_t max_bytes) {
  // The first offset is reported as progress before any data. An upload resumed at 8 MiB thus
  // counts those bytes as sent, and since the callback may throw, a cancelled one stops before it
  // reads at all. A fresh upload reports 0.
  if (first_read_) {
    first_read_ = false;
    if (on_chunk_) on_chunk_(offset);
  }
  auto reading = file_.read(offset, max_bytes);
  std::string data = co_await std::move(reading);
  // An empty file satisfies this on its first read, so it is checked as well.
  if (offset + static_cast<std::int64_t>(data.size()) >= file_.size()) {
    // Each read checks the file before it reads; the last one is checked
    // after it too, so that a write during it never ends up in the cloud as
    // a mix of two versions.
    auto checking = fs::async_get_file_info(path_);
    const auto now = co_await std::move(checking);
    if (!now || *now != info_) throw cloud::ReadStopped(path_ + " changed while it was being uploaded");
  }
  if (on_chunk_ && !data.empty()) on_chunk_(static_cast<std::int64_t>(data.size()));
  co_return data;
}

// Absent optional fields are written as null, which session_from_json reads back as absent. The
// file's size and time are stored because they decide later whether the session still fits.
nlohmann::ordered_json session_to_json(const UploadSession& session) {
  nlohmann::ordered_json j{{"upload_uri", session.upload_uri},
                           {"expiration_time", session.expiration_time},
                           {"fs_size", session.fs_size},
                           {"fs_mtime", session.fs_mtime}};
  auto put = [&j](const char* key, const std::optional<std::string>& value) {
    j[key] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  put("mode", session.mode);
  put("parent_id", session.parent_id);
  put("name", session.name);
  put("cl_id", session.cl_id);
  return j;
}

std::optional<UploadSession> session_from_json(const nlohmann::ordered_json& j) {
  // What the database holds is read defensively: a damaged record is no session.
  if (!j.is_object() || !j.value("upload_uri", nlohmann::ordered_json()).is_string()) return std::nullopt;
  UploadSession s;
  // A field of the wrong type, such as text in place of fs_size, makes the library throw. The
  // whole record is then rejected and a new session is opened, as no part of it can be relied on.
  try {
    s.upload_uri = j["upload_uri"].get<std::string>();
    s.expiration_time = j.value("expiration_time", 0.0);
    s.fs_size = j.value("fs_size", std::int64_t{0});
    s.fs_mtime = j.value("fs_mtime", 0.0);
    auto get = [&j](const char* key) -> std::optional<std::string> {
      auto it = j.find(key);
      if (it == j.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    s.mode = get("mode");
    s.parent_id = get("parent_id");
    s.name = get("name");
    s.cl_id = get("cl_id");
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return s;
}

// Uploads through the session stored in the slot if it still fits, or else through a new one. An
// error other than expiry leaves the record in place, so the next try can resume; the caller
// decides whether to delete it.
async::Awaitable<std::optional<FullCloudResource>> upload_through_session(
    CloudService& cloud, SessionSlot slot, std::shared_ptr<cloud::ChunkedReader> reader, std::int64_t fs_size,
    double fs_mtime, std::function<async::Awaitable<std::optional<UploadSession>>()> open_session) {
  auto& ldb = cloud.live_db();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::optional<UploadSession> session;
  bool is_new = true;
  if (auto stored = ldb.get_cl_extras(slot.cl_id, slot.key)) {
    session = session_from_json(*stored);
    // Resuming needs the very same file version. A session begun for 1000 bytes is ended if the
    // file now has 1200, since the parts already sent belong to the old content.
    if (session && !session->has_expired(now) && session->fs_size == fs_size && session->fs_mtime == fs_mtime) {
      is_new = false;
    } else {
      if (session) {
        auto ending = cloud.delete_upload_session(session->upload_uri);
        co_await std::move(ending);
      }
      ldb.delete_cl_extras(slot.cl_id, slot.key);
      session.reset();
    }
  }
  if (!session) {
    auto opening = open_session();
    session = co_await std::move(opening);
    // The callback may decline to open a session; the caller then gets an empty result instead of
    // an error.
    if (!session) co_return std::nullopt;
    // Stamped with the caller's values, because the test above compares against the same two at
    // the next try.
    session->fs_size = fs_size;
    session->fs_mtime = fs_mtime;
    // Stored before the first byte is sent, or an upload broken off midway couldn't be resumed. It
    // is skipped when the database has no resource for the slot to attach it to.
    if (ldb.has_resource(slot.cl_id)) ldb.set_cl_extras(slot.cl_id, slot.key, session_to_json(*session));
  }
  std::exception_ptr expired;
  try {
    auto uploading = cloud.upload_reg(*session, reader, is_new);
    auto res = co_await std::move(uploading);
    ldb.delete_cl_extras(slot.cl_id, slot.key);
    co_return res;
  } catch (const cloud::UploadSessionExpired&) {
    expired = std::current_exception();
  }
  // An expired session can't be resumed, so its record goes before the error does; otherwise the
  // retry would pick it up again.
  ldb.delete_cl_extras(slot.cl_id, slot.key);
  std::rethrow_exception(expired);
}

}  // namespace ruvela::sync
