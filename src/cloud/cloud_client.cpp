#include "cloud/cloud_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "async/cancelled.h"
#include "async/clock.h"
#include "cloud/cloud_time.h"
#include "net/curl_http_client.h"
#include "net/errors.h"
#include "net/uri.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace ruvela::cloud {

using utils::error_as;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::optional<double> retry_after_seconds(const std::string& value, double now) {
  if (!value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::min(3600.0, std::stod(value));
  }
  if (auto at = http_to_unix_time(value)) return std::clamp(*at - now, 0.0, 3600.0);
  return std::nullopt;
}

CloudClient::CloudClient(const ErrorKind& errors, net::CurlHTTPClient& api_http, net::CurlHTTPClient& data_http,
                         std::unique_ptr<OAuth2Client> auth, bool read_only)
    : errors_(errors), api_http_(api_http), data_http_(data_http), auth_(std::move(auth)), read_only_(read_only) {}

CloudClient::~CloudClient() { stop(); }

void CloudClient::start() {
  if (auth_ && !auth_->is_open()) auth_->open();
}

void CloudClient::stop() {
  if (auth_) auth_->close();
}

async::Awaitable<nlohmann::json> CloudClient::get_tokens(OAuth2ApiKey key) {
  if (!auth_) throw std::logic_error("This cloud client has no OAuth2 client");
  auto refreshing = auth_->kind().refresh(api_http_, std::move(key));
  co_return co_await std::move(refreshing);
}

async::Awaitable<CloudResponse> CloudClient::request(CloudRequest req) {
  const bool writes = req.writes.value_or(req.method != "GET");
  if (read_only_ && writes) {
    throw std::runtime_error("Write operations to the cloud is not allowed for read-only accounts.");
  }
  auto& http = req.data_request ? data_http_ : api_http_;
  auto headers = req.headers;
  headers["User-Agent"] = user_agent;
  // API answers are JSON and compress well; bulk data is left as it is, so
  // lengths and ranges keep their meaning.
  if (!req.data_request && !headers.count("Accept-Encoding")) headers["Accept-Encoding"] = "gzip";
  int server_errors = 0;
  int redirects = 0;
  bool refreshed = false;
  bool rate_limited = false;
  std::optional<ConcealedStr> failed_token;
  std::string uri = req.uri;

  for (;;) {
    std::optional<ConcealedStr> token;
    if (req.authorize && auth_) {
      auto getting = auth_->get_token();
      token = co_await std::move(getting);
      headers["Authorization"] = "Bearer " + token->reveal();
      if (failed_token) {
        if (*failed_token == *token) {
          RLOG_WARNING("Retrying request to {} with the same access token!", net::redact_uri(uri));
        } else {
          RLOG_INFO("Retrying request to {} due to authentication error...", net::redact_uri(uri));
        }
      }
    }

    std::exception_ptr net_error;
    std::shared_ptr<net::CurlHTTPResponse> response;
    net::ResponseHead head;
    try {
      response = http.raw_request(req.method, uri, headers, req.content, req.timeout);
      auto heading = response->headers();
      head = co_await std::move(heading);
    } catch (const net::CurlError&) {
      net_error = std::current_exception();
    }
    if (net_error) {
      if (const auto* callback = error_as<net::CallbackError>(net_error); callback && callback->cause()) {
        std::rethrow_exception(callback->cause());
      }
      if (!req.idempotent || error_as<net::CallbackError>(net_error)) std::rethrow_exception(net_error);
      RLOG_WARNING("Net error: {} {} {}", async::describe(net_error), req.method, net::redact_uri(uri));
      auto waiting = http.wait_for_offline_retry();
      co_await std::move(waiting);
      continue;
    }

    CloudResponse out;
    out.status = head.status;
    for (const auto& [name, value] : head.headers.items()) out.headers[lower(name)] = value;
    const int status = head.status;
    if (status >= 200 && status < 300) {
      if (req.pre_read) {
        auto reading = response->read();
        out.body = co_await std::move(reading);
      } else {
        out.stream = response;
      }
      if (rate_limited) rate_waiter_.ok();
      server_waiter_.ok();
      co_return out;
    }
    auto reading = response->read();
    const std::string body = co_await std::move(reading);
    response->close();
    if (status == 304 || status == 308) co_return out;
    if (status == 301 || status == 302 || status == 303 || status == 307) {
      auto location = out.headers.find("location");
      if (location == out.headers.end() || location->second.empty()) {
        throw std::runtime_error(fmt::format("Redirect {} without an address from {}", status, net::redact_uri(uri)));
      }
      if (redirects >= max_redirects || !req.idempotent) throw std::runtime_error("Too many redirects from server");
      ++redirects;
      uri = location->second;
      continue;
    }
    if (status < 400 || status > 599) {
      throw std::runtime_error(fmt::format("Unhandled status: {} {}", status, body.substr(0, 200)));
    }
    auto content_type = out.headers.count("content-type") ? out.headers["content-type"] : std::string();
    const std::exception_ptr error = errors_.from_response(status, content_type, body);
    if (error_as<ServerError>(error)) {
      if (!req.idempotent || !req.retry_server_errors || ++server_errors > max_server_errors) {
        std::rethrow_exception(error);
      }
      RLOG_WARNING("Retrying due to server error: {}", async::describe(error));
      auto waiting = server_waiter_.wait();
      co_await std::move(waiting);
      continue;
    }
    if (error_as<AuthError>(error)) {
      if (!auth_ || !auth_->is_open() || !token) std::rethrow_exception(error);
      if (refreshed) {
        RLOG_WARNING("Authentication error encountered while requesting to {} even after refresh",
                     net::redact_uri(uri));
        std::rethrow_exception(error);
      }
      RLOG_INFO("Refreshing token due to authentication error while requesting to {}", net::redact_uri(uri));
      auth_->trigger_refresh(*token);
      failed_token = token;
      refreshed = true;
      if (!req.idempotent) std::rethrow_exception(error);
      continue;
    }
    if (error_as<RateLimitExceeded>(error)) {
      if (auto it = out.headers.find("retry-after"); it != out.headers.end()) {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (auto wait = retry_after_seconds(it->second, now)) co_await async::sleep(*wait);
      }
      RLOG_WARNING("Rate limited. Waiting for {}s before retrying. {}", rate_waiter_.backoff_period(),
                   net::redact_uri(uri));
      auto waiting = rate_waiter_.wait();
      co_await std::move(waiting);
      if (!req.idempotent) std::rethrow_exception(error);
      rate_limited = true;
      RLOG_INFO("Retrying request due to rate limit error. {}", net::redact_uri(uri));
      continue;
    }
    if (error_as<BadRequest>(error)) RLOG_ERROR("Bad request: {}", net::redact_uri(uri));
    std::rethrow_exception(error);
  }
}

}  // namespace ruvela::cloud
