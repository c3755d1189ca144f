#pragma once
// ChunkedReader: how uploads read a local file. The file is read on the
// worker pool, never on the loop, in pieces the caller sizes; a file that
// changed or vanished since the upload began stops the upload (ReadStopped)
// instead of sending a mix of two versions. Loop thread only.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "async/loop.h"
#include "net/content.h"

namespace ruvela::cloud {

// The file changed (size, modification time or identity) or vanished.
class ReadStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The file cannot be read.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChunkedReader {
 public:
  virtual ~ChunkedReader() = default;
  // Bytes to upload.
  virtual std::int64_t size() const = 0;
  // Up to `max_bytes` from `offset` (fewer only at the end of the file; empty
  // past it).
  virtual async::Awaitable<std::string> read(std::int64_t offset, std::size_t max_bytes) = 0;
};

// A reader of a local file as it was when opened (`size`, `mtime`, node id
// "<device>/<inode>"): every read checks the file is still that version.
class FileChunkedReader : public ChunkedReader {
 public:
  FileChunkedReader(std::string path, std::int64_t size, double mtime, std::string node_id);
  ~FileChunkedReader() override;
  std::int64_t size() const override { return size_; }
  async::Awaitable<std::string> read(std::int64_t offset, std::size_t max_bytes) override;

 private:
  struct File;
  std::string path_;
  std::int64_t size_;
  double mtime_;
  std::string node_id_;
  std::shared_ptr<File> file_;  // opened on first read, on a worker
};

// The request body of an upload: the reader's bytes from `start` to its end,
// read ahead on the worker pool a few pieces at a time while earlier pieces
// are sent. The reader's errors (ReadStopped, ReadError) end the transfer
// with net::CallbackError carrying them as its cause.
net::Content reader_content(std::shared_ptr<ChunkedReader> reader, std::int64_t start,
                            std::optional<std::string> type = std::nullopt);

}  // namespace ruvela::cloud
