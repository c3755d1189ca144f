#pragma once
// The cloud error family: what a provider's answer means for the engine. Each
// kind carries the HTTP status (`code`, 0 when none), the provider's reason
// text (may be empty) and whether retrying can help (`should_retry`).
//
//   Error
//   ├── ClientError (4xx): BadRequest 400, AuthError 401, InsufficientPermissions 403,
//   │                      NotFound 404, RangeNotSatisfiable 416, MiscClientError
//   ├── ServerError (5xx): InternalServerError 500, ServiceUnavailableError 503,
//   │                      MiscServerError
//   ├── RateLimitExceeded, StorageQuotaExceeded, UploadSessionExpired
//   └── InvalidToken (the refresh token was rejected: the user must sign in again)
//
// ChecksumMismatchError is separate: downloaded content whose hash differs
// from the cloud's. Plain values; any thread.

#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ruvela::cloud {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, int code = 0, std::string reason = {}, bool should_retry = true)
      : std::runtime_error(message), code_(code), reason_(std::move(reason)), should_retry_(should_retry) {}
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }
  bool should_retry() const { return should_retry_; }
  // The kind's name, for logs and error reports.
  virtual const char* kind() const { return "Error"; }

 private:
  int code_;
  std::string reason_;
  bool should_retry_;
};

#define RUVELA_CLOUD_ERROR(Name, Base)        \
  class Name : public Base {                  \
    using Parent = Base;                      \
                                              \
   public:                                    \
    using Parent::Parent;                     \
    const char* kind() const override { return #Name; } \
  };

RUVELA_CLOUD_ERROR(ClientError, Error)
RUVELA_CLOUD_ERROR(ServerError, Error)
RUVELA_CLOUD_ERROR(MiscClientError, ClientError)
RUVELA_CLOUD_ERROR(MiscServerError, ServerError)
RUVELA_CLOUD_ERROR(BadRequest, ClientError)
RUVELA_CLOUD_ERROR(AuthError, ClientError)
RUVELA_CLOUD_ERROR(InsufficientPermissions, ClientError)
RUVELA_CLOUD_ERROR(NotFound, ClientError)
RUVELA_CLOUD_ERROR(RangeNotSatisfiable, ClientError)
RUVELA_CLOUD_ERROR(InternalServerError, ServerError)
RUVELA_CLOUD_ERROR(ServiceUnavailableError, ServerError)
RUVELA_CLOUD_ERROR(RateLimitExceeded, Error)
RUVELA_CLOUD_ERROR(StorageQuotaExceeded, Error)
RUVELA_CLOUD_ERROR(UploadSessionExpired, Error)
RUVELA_CLOUD_ERROR(InvalidToken, Error)

// RUVELA_CLOUD_ERROR stays defined: providers declare their kinds with it.

class ChecksumMismatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How an answer becomes an error kind. Every kind has its own registry from a
// provider reason text or a status code to the kind to raise. A kind made
// from a parent starts with a copy of the parent's registry as it is at that
// moment, so a provider's root kind inherits the generic table and adds its
// own reasons without touching the generic table or other providers.
class ErrorKind {
 public:
  using Make = std::exception_ptr (*)(const std::string& message, int code, const std::string& reason);

  ErrorKind(std::string name, Make make, const ErrorKind* parent = nullptr);
  virtual ~ErrorKind() = default;

  const std::string& name() const { return name_; }
  // Raises `kind` for this reason text (when given) and this status (when not 0).
  void register_kind(const ErrorKind& kind, const std::string& reason, int code = 0);
  // The error for a status and reason: the reason's kind, else the status's,
  // else MiscClientError below 500 and MiscServerError from 500. The message
  // is "{code}: {reason}: {message}", with one of them "{code}: {it}", with
  // neither "error code {code}".
  std::exception_ptr build(int code, const std::string& reason, const std::string& message) const;
  // Reads an error answer. The generic reading: the status, no reason, the
  // body as message; providers read their own error bodies.
  virtual std::exception_ptr from_response(int status, std::string_view content_type, std::string_view body) const;

  // The kind of one error class, e.g. kind_of<NotFound>().
  template <class E>
  static const ErrorKind& kind_of() {
    static const ErrorKind kind(E("", 0).kind(), [](const std::string& m, int c, const std::string& r) {
      return std::make_exception_ptr(E(m, c, r));
    });
    return kind;
  }

 private:
  std::string name_;
  Make make_;
  std::map<std::string, const ErrorKind*> by_reason_;
  std::map<int, const ErrorKind*> by_code_;
};

// The root kind with the generic table: 400 BadRequest, 401 AuthError, 403
// InsufficientPermissions, 404 NotFound, 416 RangeNotSatisfiable, 429
// RateLimitExceeded, 500 InternalServerError, 503 ServiceUnavailableError.
const ErrorKind& generic_errors();

}  // namespace ruvela::cloud
