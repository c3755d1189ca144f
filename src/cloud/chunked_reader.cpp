#include "cloud/chunked_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "async/bridge.h"
#include "async/task.h"

namespace ruvela::cloud {

struct FileChunkedReader::File {
  std::mutex mutex;
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

FileChunkedReader::FileChunkedReader(std::string path, std::int64_t size, double mtime, std::string node_id)
    : path_(std::move(path)), size_(size), mtime_(mtime), node_id_(std::move(node_id)), file_(std::make_shared<File>()) {}

FileChunkedReader::~FileChunkedReader() = default;

async::Awaitable<std::string> FileChunkedReader::read(std::int64_t offset, std::size_t max_bytes) {
  auto job = async::exec([file = file_, path = path_, size = size_, mtime = mtime_, node_id = node_id_, offset,
                          max_bytes]() -> std::string {
    std::lock_guard lock(file->mutex);
    if (file->fd < 0) {
      file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (file->fd < 0) {
        if (errno == ENOENT || errno == ELOOP) throw ReadStopped(fmt::format("{} is gone", path));
        throw ReadError(fmt::format("Cannot read {}: {}", path, std::strerror(errno)));
      }
    }
    // The open file must still be the version the upload began with, and
    // still be at its path.
    struct stat st {};
    struct stat at_path {};
    if (::fstat(file->fd, &st) != 0) throw ReadError(fmt::format("Cannot read {}: {}", path, std::strerror(errno)));
    const bool moved = ::lstat(path.c_str(), &at_path) != 0 || at_path.st_ino != st.st_ino || at_path.st_dev != st.st_dev;
    const double now_mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    const std::string identity = fmt::format("{}/{}", st.st_dev, st.st_ino);
    if (moved || st.st_size != size || std::fabs(now_mtime - mtime) >= 0.001 ||
        (!node_id.empty() && identity != node_id)) {
      throw ReadStopped(fmt::format("{} changed while it was being uploaded", path));
    }
    if (offset >= size) return {};
    std::string out(static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(max_bytes), size - offset)), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(file->fd, out.data() + got, out.size() - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ReadError(fmt::format("Cannot read {}: {}", path, std::strerror(errno)));
      if (n == 0) throw ReadStopped(fmt::format("{} got shorter while it was being uploaded", path));
      got += static_cast<std::size_t>(n);
    }
    return out;
  });
  co_return co_await job.wait();
}

namespace {

// Reads ahead up to kDepth pieces of kPiece bytes; the transfer takes them in order.
class ReaderFeed : public net::PartFeed, public std::enable_shared_from_this<ReaderFeed> {
 public:
  static constexpr std::size_t kPiece = 1 << 20;
  static constexpr std::size_t kDepth = 4;

  ReaderFeed(std::shared_ptr<ChunkedReader> reader, std::int64_t start)
      : reader_(std::move(reader)), offset_(start), end_(reader_->size()) {}

  std::optional<std::string> next(std::function<void()> wake) override {
    // A read may end before it ever waits (a reader that fails at once, as
    // an upload cancelled at its first read does): what it left is answered
    // now. Its wake, called during this call, would find the transfer not
    // yet paused, and the transfer would then wait for ever.
    fill();
    if (error_) std::rethrow_exception(error_);
    if (!ready_.empty()) {
      std::string piece = std::move(ready_.front());
      ready_.pop_front();
      fill();
      return piece;
    }
    if (offset_ >= end_ && !reading_) return std::nullopt;
    wake_ = std::move(wake);
    return std::string();
  }

 private:
  void fill() {
    if (reading_ || offset_ >= end_ || ready_.size() >= kDepth) return;
    reading_ = true;
    task_ = async::spawn(run(shared_from_this()));
  }

  static async::Awaitable<void> run(std::shared_ptr<ReaderFeed> self) {
    try {
      while (self->offset_ < self->end_ && self->ready_.size() < kDepth) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kPiece, self->end_ - self->offset_));
        auto reading = self->reader_->read(self->offset_, want);
        std::string piece = co_await std::move(reading);
        if (piece.empty()) throw ReadStopped("The file got shorter while it was being uploaded");
        self->offset_ += static_cast<std::int64_t>(piece.size());
        self->ready_.push_back(std::move(piece));
        self->wake();
      }
    } catch (...) {
      self->error_ = std::current_exception();
    }
    self->reading_ = false;
    self->wake();
  }

  void wake() {
    if (auto wake = std::exchange(wake_, nullptr)) wake();
  }

  std::shared_ptr<ChunkedReader> reader_;
  std::int64_t offset_;
  const std::int64_t end_;
  std::deque<std::string> ready_;
  bool reading_ = false;
  std::exception_ptr error_;
  std::function<void()> wake_;
  async::Task<void> task_;
};

}  // namespace

net::Content reader_content(std::shared_ptr<ChunkedReader> reader, std::int64_t start,
                            std::optional<std::string> type) {
  net::Content content;
  content.length = static_cast<std::uint64_t>(std::max<std::int64_t>(0, reader->size() - start));
  content.type = std::move(type);
  content.feed = std::make_shared<ReaderFeed>(std::move(reader), start);
  return content;
}

}  // namespace ruvela::cloud
