#include "cloud/chunked_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "async/bridge.h"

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

}  // namespace ruvela::cloud
