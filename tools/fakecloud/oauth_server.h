#pragma once
// The emulated OAuth2 provider: an authorization endpoint that consents at once
// for the configured test user, and a token endpoint with the authorization-
// code grant (PKCE S256 checked, codes single-use and short-lived) and the
// refresh grant (optionally rotating the refresh token), and revocation of a
// whole grant. Thread-safe.
// Codes and tokens are secrets: they are never logged.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakecloud/drive_store.h"

namespace ruvela::fakecloud {

struct OAuthOptions {
  std::string client_id = "fakecloud-client-id";
  std::string client_secret = "fakecloud-client-secret";
  std::string user_id = "100000000000000000001";
  std::string user_email = "tester@example.com";
  std::string user_name = "Test User";
  std::chrono::seconds code_lifetime{60};
  std::chrono::seconds access_token_lifetime{3600};
  bool rotate_refresh_tokens = false;  // each refresh answers a new refresh token and retires the old one
};

// A refusal of the OAuth2 endpoints: status and the "error" code of RFC 6749
// ("invalid_request", "invalid_client", "invalid_grant", "unsupported_grant_type").
struct OAuthError : std::runtime_error {
  OAuthError(int status, std::string error, const std::string& description)
      : std::runtime_error(description), status(status), error(std::move(error)) {}
  int status;
  std::string error;
};

class OAuthServer {
 public:
  OAuthServer(OAuthOptions options, Clock clock);
  ~OAuthServer();

  const OAuthOptions& options() const { return options_; }

  // The authorization endpoint's consent: checks the client and the PKCE
  // parameters (only "S256" is accepted) and answers a fresh code bound to
  // them. Throws OAuthError "invalid_request"/"invalid_client".
  std::string authorize(const std::map<std::string, std::string>& params);

  // The token endpoint: `form` holds the form fields of the POST (the
  // client's credentials included, whether they came in the body or in an
  // "Authorization: Basic" header). Answers the JSON reply ("access_token",
  // "expires_in", "token_type", "scope", and "refresh_token" for a code
  // exchange or a rotation). Throws OAuthError.
  nlohmann::json token(const std::map<std::string, std::string>& form);

  // The revocation endpoint: revokes the grant that `token` (a refresh token
  // or an access token) belongs to: its refresh token and every access token
  // issued from it; later refreshes answer "invalid_grant" and API calls 401.
  // A token from issue_access_token() belongs to no grant and goes alone.
  // Throws OAuthError 400 "invalid_token" for a token it does not know.
  void revoke(const std::string& token);

  // Whether an access token is known, unexpired and not revoked.
  bool access_token_valid(const std::string& token) const;

  // Test helper: a valid access token without the sign-in dance.
  std::string issue_access_token();

  // Revokes every access and refresh token ("token revoked" fault).
  void revoke_all();

  // The user information of the configured user (the userinfo endpoint).
  nlohmann::json user_info() const;

 private:
  struct State;
  OAuthOptions options_;
  Clock clock_;
  std::unique_ptr<State> state_;
  mutable std::mutex mutex_;
};

}  // namespace ruvela::fakecloud
