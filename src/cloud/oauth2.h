#pragma once
// OAuth2 for every provider.
//
//   OAuth2ClientKind  a provider's settings (addresses, scopes, the client id
//                     and secret a user brings), its registry by cloud code,
//                     the sign-in address with PKCE, the code exchange and
//                     the refresh grant.
//   OAuth2Client      one account's client: a background refresher that holds
//                     one valid access token and renews it once for all
//                     callers when it fails or nears its end.
//
// The PKCE verifier belongs to one sign-in attempt, found by the attempt's
// `state`: two accounts added at once never use each other's verifier.
// Secrets (client secret, tokens, codes, verifiers) are concealed texts and
// never reach a log line, a reply or an error message. Loop thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/primitives.h"
#include "async/task.h"
#include "utils/concealed.h"

namespace ruvela::net {
class CurlHTTPClient;
}

namespace ruvela::cloud {

using utils::ConcealedStr;
struct UserInfo;

// An account's OAuth2 key, kept in the account's extras under the same names
// ("api_id", "api_secret", "refresh_token", "account_id", "team_id").
struct OAuth2ApiKey {
  std::string api_id;
  ConcealedStr api_secret;
  ConcealedStr refresh_token;
  std::optional<std::string> account_id;
  std::optional<std::string> team_id;

  static OAuth2ApiKey from_extras(const nlohmann::json& extras);
  void to_extras(nlohmann::json& extras) const;
};

// The random text of 40 bytes the PKCE exchange proves, and its S256 challenge.
std::string make_code_verifier();
std::string code_challenge_s256(const std::string& verifier);

// Where sign-in attempts (state and PKCE verifier) are kept, so that a
// restart between handing out the address and receiving the code does not
// lose the attempt. The daemon keeps them in its private settings store;
// without a store they live in memory only. Any thread.
class LoginAttemptStore {
 public:
  virtual ~LoginAttemptStore() = default;
  // {"<state>": {"cloud": …, "verifier": …, "at": seconds}, …}
  virtual nlohmann::json load() = 0;
  virtual void save(const nlohmann::json& attempts) = 0;
};
void set_login_attempt_store(std::shared_ptr<LoginAttemptStore> store);

class OAuth2ClientKind {
 public:
  static constexpr const char* kUserAgent = "Ruvela for Desktop (gzip)";

  virtual ~OAuth2ClientKind() = default;

  std::string cloud;
  std::string auth_uri;
  std::string token_uri;
  std::optional<std::string> redirect_uri;
  std::vector<std::string> scopes;
  std::optional<std::string> token_access_type;
  std::optional<std::string> access_type;
  std::optional<std::string> prompt;
  // The client id and secret this installation signs in with.
  std::string default_api_id;
  ConcealedStr default_api_secret;
  // Where the signed-in user is read (Google's shape by default: id, email,
  // name, picture); providers with another shape override get_user_info.
  std::string userinfo_uri;
  virtual async::Awaitable<UserInfo> get_user_info(net::CurlHTTPClient& http, ConcealedStr access_token);

  // Takes the addresses and the client of this run's endpoints file, where it
  // names them for this kind's cloud.
  void apply_endpoints();

  // Registers the kind under its cloud code (a later one replaces it).
  static void register_kind(std::shared_ptr<OAuth2ClientKind> kind);
  static OAuth2ClientKind* for_cloud(const std::string& cloud);

  // A sign-in attempt: the provider's authorization address with a fresh
  // `state` and PKCE challenge; the verifier is kept under that state.
  struct LoginStart {
    std::string uri;
    std::string state;
  };
  // Fails with std::runtime_error when no client id is configured.
  LoginStart login_uri();
  // The verifier of an attempt (taken: it is used once); absent for an
  // unknown state. Without a state, the newest attempt's.
  std::optional<std::string> take_verifier(const std::optional<std::string>& state);

  // The answer of a code exchange: the key and the first access token.
  struct Tokens {
    OAuth2ApiKey key;
    ConcealedStr access_token;
  };
  // Exchanges an authorization code (with the verifier of its attempt, when
  // one is given). Errors: the token endpoint's HTTP error.
  async::Awaitable<Tokens> get_api_key(net::CurlHTTPClient& http, std::string api_id, ConcealedStr api_secret,
                                       std::optional<std::string> redirect_uri, ConcealedStr auth_code,
                                       std::optional<std::string> code_verifier, int max_attempts);
  // The token endpoint's answer to a refresh grant. A 403 is taken as rate
  // limiting and retried after `forbidden_wait` seconds without limit; a 400
  // or any other error status fails with InvalidToken.
  async::Awaitable<nlohmann::json> refresh(net::CurlHTTPClient& http, OAuth2ApiKey key);
  double forbidden_wait = 25;

 private:
};

class OAuth2Client {
 public:
  OAuth2Client(OAuth2ClientKind& kind, net::CurlHTTPClient& http, OAuth2ApiKey key, std::string account_id);
  ~OAuth2Client();
  OAuth2Client(const OAuth2Client&) = delete;
  OAuth2Client& operator=(const OAuth2Client&) = delete;

  // Starts the refresher; opening twice fails with std::logic_error
  // ("OAuth2Client has already been opened.").
  void open();
  void close();
  bool is_open() const { return refresher_.valid() && !refresher_.done(); }

  // A valid access token: the last one handed out while the refresher renews
  // it in the background; the new one once a refresh was asked for. Fails
  // with the refresh's error (InvalidToken when the grant was refused) until
  // the key is updated.
  async::Awaitable<ConcealedStr> get_token();
  // The token failed: one refresh for every caller that failed with it.
  void trigger_refresh(const ConcealedStr& token_used);
  // A new key (the user signed in again): a new refresh token is used at once.
  void update_key(OAuth2ApiKey key);
  const OAuth2ApiKey& key() const { return key_; }
  OAuth2ClientKind& kind() const { return kind_; }
  // Called with the key when the provider rotated the refresh token, and
  // awaited before the new access token is handed out, so the new refresh
  // token is stored before anything relies on it.
  void set_token_refresh_callback(std::function<async::Awaitable<void>(const OAuth2ApiKey&)> callback) {
    on_rotation_ = std::move(callback);
  }
  // Token requests sent so far (for tests and logs).
  int refreshes() const { return refreshes_; }

 private:
  struct Result {
    async::Event done;
    std::optional<ConcealedStr> token;
    std::exception_ptr error;
  };
  async::Awaitable<void> run_refresher();
  void restart_result();

  OAuth2ClientKind& kind_;
  net::CurlHTTPClient& http_;
  OAuth2ApiKey key_;
  std::string account_id_;
  async::Event refresh_event_;
  std::shared_ptr<Result> current_ = std::make_shared<Result>();
  std::optional<ConcealedStr> last_handed_;
  bool refresh_asked_ = false;
  async::Task<void> refresher_;
  std::function<async::Awaitable<void>(const OAuth2ApiKey&)> on_rotation_;
  int refreshes_ = 0;
};

}  // namespace ruvela::cloud
