#pragma once
// CloudClient: the base of every provider's REST client. One exists per
// account; every API call goes through request(), one road that adds the
// bearer token and the user agent, refuses writes on read-only accounts,
// refreshes the token once on an authentication error, backs off on server
// errors and rate limits (waiters shared by all calls of the account),
// follows a few redirects, and waits out network outages for calls that may
// be repeated. Loop thread only.
//
// The access token travels only in the Authorization header.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cloud/errors.h"
#include "cloud/oauth2.h"
#include "net/content.h"
#include "net/waiters.h"

namespace ruvela::net {
class CurlHTTPClient;
class CurlHTTPResponse;
}  // namespace ruvela::net

namespace ruvela::cloud {

struct CloudRequest {
  std::string method = "GET";
  std::string uri;
  net::Content content = net::Content::empty();
  std::map<std::string, std::string> headers = {};
  bool authorize = true;
  // 2xx bodies read in full; without, the caller reads and closes `stream`.
  bool pre_read = true;
  // May be sent again after a failure (network errors wait and retry, 5xx
  // retry, redirects are followed).
  bool idempotent = true;
  bool data_request = false;
  double timeout = 40;
  bool retry_server_errors = true;
  // Whether the call changes the cloud (refused on a read-only account).
  // Absent: every method but GET does. A provider whose listings are POST
  // requests says false for them.
  std::optional<bool> writes = std::nullopt;
};

struct CloudResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; a later repeat wins
  std::optional<std::string> body;             // absent for 304/308, or with pre_read off
  std::shared_ptr<net::CurlHTTPResponse> stream;
};

class CloudClient {
 public:
  static constexpr const char* user_agent = "Ruvela for Desktop (gzip)";
  static constexpr int max_server_errors = 7;
  static constexpr int max_redirects = 4;

  // `errors`: the provider's root error kind; `auth`: the account's OAuth2
  // client (absent for calls that need none). The HTTP clients outlive this.
  CloudClient(const ErrorKind& errors, net::CurlHTTPClient& api_http, net::CurlHTTPClient& data_http,
              std::unique_ptr<OAuth2Client> auth, bool read_only);
  virtual ~CloudClient();

  void start();
  void stop();
  OAuth2Client* auth() const { return auth_.get(); }

  // Errors: the provider's error kinds (cloud/errors.h); std::runtime_error
  // for a write on a read-only account ("Write operations to the cloud is not
  // allowed for read-only accounts."), for too many redirects or a redirect
  // without an address, and for a status outside 2xx-5xx; a body source's own
  // error; net::CurlError for network failures of calls that may not be
  // repeated.
  async::Awaitable<CloudResponse> request(CloudRequest request);

  // The token endpoint's answer to a refresh grant for `key` (another
  // account's key may be given, e.g. to check it). std::logic_error without
  // an OAuth2 client.
  async::Awaitable<nlohmann::json> get_tokens(OAuth2ApiKey key);

  net::RetryWaiter& server_error_waiter() { return server_waiter_; }
  net::RateLimitWaiter& rate_limit_waiter() { return rate_waiter_; }

 private:
  const ErrorKind& errors_;
  net::CurlHTTPClient& api_http_;
  net::CurlHTTPClient& data_http_;
  std::unique_ptr<OAuth2Client> auth_;
  bool read_only_;
  net::RetryWaiter server_waiter_{60};
  net::RateLimitWaiter rate_waiter_{60};
};

// The wait a "retry-after" value asks for: whole seconds, or an HTTP date
// (from `now`); absent when it is neither. At most an hour.
std::optional<double> retry_after_seconds(const std::string& value, double now);

}  // namespace ruvela::cloud
