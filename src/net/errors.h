#pragma once
// The HTTP error kinds. Callers catch by kind, so the hierarchy matters:
//
//   HTTPError                  every error of this layer
//     HTTPResponseError        request() got a final status outside 2xx
//     CurlError                a transfer ended with a libcurl error
//       CallbackError          the request body's part source failed (cause)
//       TimedOutError          the transfer stalled; also a NetworkTimeoutError
//       RedirectLimitError     more than 10 redirects
//     HTTPClosedError          the response was closed before its end
//     BadStatusLineError       the final status line does not parse
//     RangeIgnoredError        a ranged request was answered with other bytes
//     UnsupportedSchemeError   an address that is neither http nor https
//
// std::runtime_error is a virtual base, so TimedOutError is one std::exception
// and a `catch (const std::exception&)` still takes it.

#include <exception>
#include <stdexcept>
#include <string>

#include "utils/errors.h"

namespace ruvela::net {

class HTTPError : public virtual std::runtime_error {
 public:
  explicit HTTPError(const std::string& what) : std::runtime_error(what) {}
};

class HTTPResponseError : public HTTPError {
 public:
  HTTPResponseError(int status, std::string body);
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

class CurlError : public HTTPError {
 public:
  CurlError(int code, std::string message);
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  // The failure that caused this one (the part source's, for CallbackError).
  std::exception_ptr cause() const { return cause_; }
  void set_cause(std::exception_ptr cause) { cause_ = std::move(cause); }

  // The error for a libcurl code: the registered kind for that code, if any,
  // else a plain CurlError.
  static std::exception_ptr make(int code, std::string message, std::exception_ptr cause = nullptr);

 private:
  int code_;
  std::string message_;
  std::exception_ptr cause_;
};

class CallbackError : public CurlError {
 public:
  static constexpr int kCode = 42;  // CURLE_ABORTED_BY_CALLBACK
  explicit CallbackError(std::string message);
};

class TimedOutError : public CurlError, public utils::NetworkTimeoutError {
 public:
  static constexpr int kCode = 28;  // CURLE_OPERATION_TIMEDOUT
  explicit TimedOutError(std::string message);
};

class RedirectLimitError : public CurlError {
 public:
  static constexpr int kCode = 47;  // CURLE_TOO_MANY_REDIRECTS
  explicit RedirectLimitError(std::string message);
};

class HTTPClosedError : public HTTPError {
 public:
  HTTPClosedError();
};

class BadStatusLineError : public HTTPError {
 public:
  explicit BadStatusLineError(std::string line);
  const std::string& line() const { return line_; }

 private:
  std::string line_;
};

class RangeIgnoredError : public HTTPError {
 public:
  explicit RangeIgnoredError(const std::string& what) : std::runtime_error(what), HTTPError(what) {}
};

class UnsupportedSchemeError : public HTTPError {
 public:
  explicit UnsupportedSchemeError(const std::string& what) : std::runtime_error(what), HTTPError(what) {}
};

}  // namespace ruvela::net
