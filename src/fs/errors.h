#pragma once
// Error kinds of the file-system access layer. Every operation of this layer
// that fails throws one of these; look-ups that may simply fail return
// std::optional instead.

#include <cerrno>
#include <stdexcept>
#include <string>

namespace ruvela::fs {

// A file-system operation failed. `code()` is the operating system's errno
// value (0 when the failure did not come from a system call).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, int code = 0) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// A name the file system refuses (too long, invalid). The transfer and mutation
// works turn it into a prompt rather than retrying.
class InvalidFilenameError : public Error {
 public:
  using Error::Error;
};

// A name from outside (the cloud, a request) that would not make one entry
// directly under its parent folder: empty, "." or "..", holding "/" or NUL, or a
// relative path that climbs out of its base. It derives from
// InvalidFilenameError so that works handle it as a name the disk cannot take.
class UnsafePathError : public InvalidFilenameError {
 public:
  using InvalidFilenameError::InvalidFilenameError;
};

// The trash cannot take the item (no usable trash folder on its volume, the item
// holds the trash folder itself, no free name). Nothing was moved.
class TrashError : public Error {
 public:
  using Error::Error;
};

// Throws Error with the text "<what> <path>: <strerror(code)>" and the code.
[[noreturn]] void throw_os_error(const std::string& what, const std::string& path, int code = errno);

}  // namespace ruvela::fs
