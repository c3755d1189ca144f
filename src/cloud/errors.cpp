#include "cloud/errors.h"

#include <fmt/format.h>

namespace ruvela::cloud {

ErrorKind::ErrorKind(std::string name, Make make, const ErrorKind* parent) : name_(std::move(name)), make_(make) {
  if (parent) {
    by_reason_ = parent->by_reason_;
    by_code_ = parent->by_code_;
  }
}

void ErrorKind::register_kind(const ErrorKind& kind, const std::string& reason, int code) {
  if (!reason.empty()) by_reason_[reason] = &kind;
  if (code) by_code_[code] = &kind;
}

std::exception_ptr ErrorKind::build(int code, const std::string& reason, const std::string& message) const {
  const ErrorKind* kind = nullptr;
  if (!reason.empty()) {
    if (auto it = by_reason_.find(reason); it != by_reason_.end()) kind = it->second;
  }
  if (!kind) {
    if (auto it = by_code_.find(code); it != by_code_.end()) kind = it->second;
  }
  if (!kind) kind = code < 500 ? &kind_of<MiscClientError>() : &kind_of<MiscServerError>();
  std::string text;
  if (!reason.empty() && !message.empty()) {
    text = fmt::format("{}: {}: {}", code, reason, message);
  } else if (!reason.empty() || !message.empty()) {
    text = fmt::format("{}: {}", code, reason.empty() ? message : reason);
  } else {
    text = fmt::format("error code {}", code);
  }
  return kind->make_(text, code, reason);
}

std::exception_ptr ErrorKind::from_response(int status, std::string_view content_type, std::string_view body) const {
  (void)content_type;
  return build(status, "", std::string(body));
}

const ErrorKind& generic_errors() {
  static const ErrorKind root = [] {
    ErrorKind k("Error", [](const std::string& m, int c, const std::string& r) {
      return std::make_exception_ptr(Error(m, c, r));
    });
    k.register_kind(ErrorKind::kind_of<BadRequest>(), "", 400);
    k.register_kind(ErrorKind::kind_of<AuthError>(), "", 401);
    k.register_kind(ErrorKind::kind_of<InsufficientPermissions>(), "", 403);
    k.register_kind(ErrorKind::kind_of<NotFound>(), "", 404);
    k.register_kind(ErrorKind::kind_of<RangeNotSatisfiable>(), "", 416);
    // Every provider answers 429 for "slow down"; it is not left to each one.
    k.register_kind(ErrorKind::kind_of<RateLimitExceeded>(), "", 429);
    k.register_kind(ErrorKind::kind_of<InternalServerError>(), "", 500);
    k.register_kind(ErrorKind::kind_of<ServiceUnavailableError>(), "", 503);
    return k;
  }();
  return root;
}

}  // namespace ruvela::cloud
