#pragma once
// Signing an account in. The headless way: the user opens the address of
// OAuth2ClientKind::login_uri in a browser, signs in, and pastes back what the
// provider showed: the code, or the whole address the browser was sent to
// (which also names the attempt's `state`). Loop thread only.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/oauth2.h"

namespace ruvela::cloud {

// What a provider says about the signed-in user, with the account's key.
struct UserInfo {
  std::string cloud;
  std::string id;
  std::string email;
  std::string name;
  std::optional<std::string> photo_url;
  OAuth2ApiKey key;
};

// A pasted answer: a bare code, or an address or query holding "code=" (and
// "state="). Surrounding blanks are dropped.
struct PastedCode {
  ConcealedStr code;
  std::optional<std::string> state;
};
PastedCode parse_pasted_code(const std::string& text);

// Exchanges the pasted code (at most 3 attempts) with the verifier of its
// attempt and reads the user. A code the provider refuses ("invalid_grant")
// fails with BadRequest "Auth code received is invalid. Please try again.";
// other errors pass on.
async::Awaitable<UserInfo> alternative_login(OAuth2ClientKind& kind, net::CurlHTTPClient& http, std::string pasted);

// The sign-in through the program's relay (the desktop way): a sign-in page
// of the relay is opened in the user's browser (`open_address`); the relay
// lets the user consent at the provider and hands the authorization code back,
// encrypted with a key that never leaves this process, on the hand-over
// channel (a server-sent event stream at `handover_base` + "/logins/<id>.json").
// The code is then exchanged with this attempt's verifier.
async::Awaitable<UserInfo> external_login(OAuth2ClientKind& kind, net::CurlHTTPClient& http,
                                          std::string relay_connect, std::string handover_base,
                                          std::function<void(const std::string& address)> open_address);

// AES-256 in EAX mode without a tag (what the relay sends): the plain text of
// the base64 `cipher_text` under the 32-character `key` and `nonce` bytes.
std::string relay_decrypt(const std::string& key, const std::string& nonce, const std::string& cipher_text_base64);

}  // namespace ruvela::cloud
