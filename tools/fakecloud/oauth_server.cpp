#include "fakecloud/oauth_server.h"

#include <set>

#include "fakecloud/crypto.h"

namespace ruvela::fakecloud {

using nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

struct OAuthServer::State {
  struct Code {
    std::string client_id, redirect_uri, challenge, scope;
    TimePoint expires;
  };
  struct Access {
    TimePoint expires;
    std::string grant;  // empty for test tokens
  };
  struct Refresh {
    std::string scope;
    std::string grant;
  };
  std::map<std::string, Code> codes;
  std::map<std::string, Access> access_tokens;
  std::map<std::string, Refresh> refresh_tokens;
  std::uint64_t grants = 0;  // grant ids are counted

  void revoke_grant(const std::string& grant) {
    std::erase_if(access_tokens, [&](const auto& e) { return e.second.grant == grant; });
    std::erase_if(refresh_tokens, [&](const auto& e) { return e.second.grant == grant; });
  }
};

namespace {

std::string field(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

OAuthServer::OAuthServer(OAuthOptions options, Clock clock)
    : options_(std::move(options)), clock_(std::move(clock)), state_(std::make_unique<State>()) {}

OAuthServer::~OAuthServer() = default;

std::string OAuthServer::authorize(const std::map<std::string, std::string>& params) {
  if (field(params, "response_type") != "code") {
    throw OAuthError(400, "unsupported_response_type", "response_type must be code");
  }
  if (field(params, "client_id") != options_.client_id) throw OAuthError(401, "invalid_client", "unknown client");
  std::string challenge = field(params, "code_challenge");
  std::string method = field(params, "code_challenge_method");
  if (!challenge.empty() && method != "S256") {
    throw OAuthError(400, "invalid_request", "code_challenge_method must be S256");
  }
  std::lock_guard lock(mutex_);
  std::string code = "4/" + random_token(40);
  state_->codes[code] = {options_.client_id, field(params, "redirect_uri"), challenge, field(params, "scope"),
                         clock_() + options_.code_lifetime};
  return code;
}

json OAuthServer::token(const std::map<std::string, std::string>& form) {
  if (field(form, "client_id") != options_.client_id || field(form, "client_secret") != options_.client_secret) {
    throw OAuthError(401, "invalid_client", "The OAuth client was not found.");
  }
  std::string grant = field(form, "grant_type");
  std::lock_guard lock(mutex_);
  json reply = {{"token_type", "Bearer"}, {"expires_in", options_.access_token_lifetime.count()}};
  std::string scope, grant_id;
  if (grant == "authorization_code") {
    auto it = state_->codes.find(field(form, "code"));
    if (it == state_->codes.end()) throw OAuthError(400, "invalid_grant", "Malformed auth code.");
    // A code is single-use: even a failed exchange consumes it, as at the provider.
    State::Code code = it->second;
    state_->codes.erase(it);
    if (clock_() >= code.expires) throw OAuthError(400, "invalid_grant", "Bad Request");
    if (field(form, "redirect_uri") != code.redirect_uri) {
      throw OAuthError(400, "redirect_uri_mismatch", "Bad Request");
    }
    if (!code.challenge.empty()) {
      std::string verifier = field(form, "code_verifier");
      if (verifier.empty()) throw OAuthError(400, "invalid_grant", "Missing code verifier.");
      if (base64url(sha256(verifier)) != code.challenge) {
        throw OAuthError(400, "invalid_grant", "Invalid code verifier.");
      }
    }
    scope = code.scope;
    grant_id = std::to_string(++state_->grants);
    std::string refresh = "1//" + random_token(48);
    state_->refresh_tokens[refresh] = {scope, grant_id};
    reply["refresh_token"] = refresh;
  } else if (grant == "refresh_token") {
    auto it = state_->refresh_tokens.find(field(form, "refresh_token"));
    if (it == state_->refresh_tokens.end()) throw OAuthError(400, "invalid_grant", "Token has been expired or revoked.");
    scope = it->second.scope;
    grant_id = it->second.grant;
    if (options_.rotate_refresh_tokens) {
      state_->refresh_tokens.erase(it);
      std::string refresh = "1//" + random_token(48);
      state_->refresh_tokens[refresh] = {scope, grant_id};
      reply["refresh_token"] = refresh;
    }
  } else {
    throw OAuthError(400, "unsupported_grant_type", "Invalid grant_type: " + grant);
  }
  std::string access = "ya29." + random_token(64);
  state_->access_tokens[access] = {clock_() + options_.access_token_lifetime, grant_id};
  reply["access_token"] = access;
  reply["scope"] = scope;
  return reply;
}

bool OAuthServer::access_token_valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = state_->access_tokens.find(token);
  return it != state_->access_tokens.end() && clock_() < it->second.expires;
}

void OAuthServer::revoke(const std::string& token) {
  std::lock_guard lock(mutex_);
  std::string grant;
  if (auto r = state_->refresh_tokens.find(token); r != state_->refresh_tokens.end()) {
    grant = r->second.grant;
  } else if (auto a = state_->access_tokens.find(token); a != state_->access_tokens.end()) {
    grant = a->second.grant;
    if (grant.empty()) {
      state_->access_tokens.erase(a);
      return;
    }
  } else {
    throw OAuthError(400, "invalid_token", "Token expired or revoked");
  }
  state_->revoke_grant(grant);
}

std::string OAuthServer::issue_access_token() {
  std::lock_guard lock(mutex_);
  std::string access = "ya29." + random_token(64);
  state_->access_tokens[access] = {clock_() + options_.access_token_lifetime, ""};
  return access;
}

void OAuthServer::revoke_all() {
  std::lock_guard lock(mutex_);
  state_->access_tokens.clear();
  state_->refresh_tokens.clear();
}

json OAuthServer::user_info() const {
  return {{"id", options_.user_id},
          {"email", options_.user_email},
          {"verified_email", true},
          {"name", options_.user_name},
          {"given_name", options_.user_name.substr(0, options_.user_name.find(' '))},
          {"picture", "https://drive.example/photo.png"}};
}

}  // namespace ruvela::fakecloud
