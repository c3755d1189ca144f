/*
 * Builds the exceptions of the HTTP layer and picks the right kind for a libcurl code.
 * std::runtime_error is a virtual base, so the constructor of the object's own class sets its text
 * and the same text handed on to HTTPError has no effect there. That is why each constructor below
 * names std::runtime_error itself.
 */
#include "net/errors.h"

#include <fmt/format.h>

namespace ruvela::net {
namespace {

// {:?} quotes and escapes the message: code 28 with the message timed out gives (28, "timed out").
std::string curl_text(int code, const std::string& message) { return fmt::format("({}, {:?})", code, message); }

}  // namespace

HTTPResponseError::HTTPResponseError(int status, std::string body)
    : std::runtime_error(fmt::format("HTTP status {}", status)),
      HTTPError(fmt::format("HTTP status {}", status)),
      status_(status),
      body_(std::move(body)) {}

CurlError::CurlError(int code, std::string message)
    : std::runtime_error(curl_text(code, message)), HTTPError(curl_text(code, message)), code_(code),
      message_(std::move(message)) {}

std::exception_ptr CurlError::make(int code, std::string message, std::exception_ptr cause) {
  // Takes the error by value under its own type, so the exception_ptr holds the full derived
  // object. Going through a CurlError would slice it, and a catch of TimedOutError would miss it.
  auto with_cause = [&](auto error) {
    error.set_cause(cause);
    return std::make_exception_ptr(std::move(error));
  };
  switch (code) {
    case CallbackError::kCode: return with_cause(CallbackError(std::move(message)));
    case TimedOutError::kCode: return with_cause(TimedOutError(std::move(message)));
    case RedirectLimitError::kCode: return with_cause(RedirectLimitError(std::move(message)));
    default: return with_cause(CurlError(code, std::move(message)));
  }
}

// The virtual base is initialised first, so the text is formatted before the message is moved
// away.
CallbackError::CallbackError(std::string message)
    : std::runtime_error(curl_text(kCode, message)), CurlError(kCode, std::move(message)) {}

// The message is copied to CurlError, not moved, because NetworkTimeoutError is built after it and
// still reads the message.
TimedOutError::TimedOutError(std::string message)
    : std::runtime_error(curl_text(kCode, message)),
      CurlError(kCode, message),
      utils::NetworkTimeoutError(curl_text(kCode, message)) {}

RedirectLimitError::RedirectLimitError(std::string message)
    : std::runtime_error(curl_text(kCode, message)), CurlError(kCode, std::move(message)) {}

HTTPClosedError::HTTPClosedError()
    : std::runtime_error("response closed before its transfer finished"),
      HTTPError("response closed before its transfer finished") {}

BadStatusLineError::BadStatusLineError(std::string line)
    : std::runtime_error(fmt::format("bad status line {:?}", line)), HTTPError(fmt::format("bad status line {:?}", line)),
      line_(std::move(line)) {}

}  // namespace ruvela::net
