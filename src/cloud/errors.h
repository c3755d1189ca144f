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

#include <stdexcept>
#include <string>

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
   public:                                    \
    using Base::Base;                         \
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

#undef RUVELA_CLOUD_ERROR

class ChecksumMismatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ruvela::cloud
