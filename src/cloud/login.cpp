#include "cloud/login.h"

#include <sys/random.h>

#include <memory>

#include <nettle/aes.h>
#include <nettle/base64.h>
#include <nettle/eax.h>

#include <fmt/format.h>

#include "utils/json_reader.h"
#include "cloud/errors.h"
#include "net/curl_http_client.h"
#include "async/task.h"
#include "net/errors.h"
#include "net/uri.h"
#include "utils/log.h"

namespace ruvela::cloud {

PastedCode parse_pasted_code(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  const std::string trimmed = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  const auto query_at = trimmed.find('?');
  if (query_at == std::string::npos && trimmed.find("code=") == std::string::npos) {
    return {ConcealedStr(trimmed), std::nullopt};
  }
  auto fields = net::parse_query(query_at == std::string::npos ? trimmed : trimmed.substr(query_at + 1));
  auto code = fields.find("code");
  if (code == fields.end()) return {ConcealedStr(trimmed), std::nullopt};
  std::optional<std::string> state;
  if (auto it = fields.find("state"); it != fields.end()) state = it->second;
  return {ConcealedStr(code->second), state};
}

async::Awaitable<UserInfo> OAuth2ClientKind::get_user_info(net::CurlHTTPClient& http, ConcealedStr token) {
  if (userinfo_uri.empty()) throw std::runtime_error(fmt::format("No user information address for \"{}\"", cloud));
  net::RequestOptions options;
  options.headers = {{"user-agent", kUserAgent}, {"authorization", "Bearer " + token.reveal()}};
  options.max_attempts = 3;
  auto sending = http.request("GET", userinfo_uri, options);
  auto response = co_await std::move(sending);
  auto reading = response.read();
  const auto body = co_await std::move(reading);
  const auto json = utils::parse_json(body).value_or(nlohmann::json());
  if (!json.is_object() || !json.contains("id") || !json.contains("email")) {
    throw std::runtime_error(fmt::format("The user information of \"{}\" lacks the id or the e-mail", cloud));
  }
  UserInfo user;
  user.cloud = cloud;
  user.id = json["id"].is_string() ? json["id"].get<std::string>() : json["id"].dump();
  user.email = json.value("email", "");
  user.name = json.value("name", user.email);
  if (json.contains("picture") && json["picture"].is_string()) user.photo_url = json["picture"].get<std::string>();
  co_return user;
}

async::Awaitable<UserInfo> alternative_login(OAuth2ClientKind& kind, net::CurlHTTPClient& http, std::string pasted) {
  auto answer = parse_pasted_code(pasted);
  if (answer.code.reveal().empty()) throw BadRequest("Auth code received is invalid. Please try again.", 400);
  OAuth2ClientKind::Tokens tokens;
  std::unique_ptr<net::HTTPResponseError> refused;  // copied: the error type is not assignable
  try {
    auto exchange = kind.get_api_key(http, kind.default_api_id, kind.default_api_secret, kind.redirect_uri,
                                     answer.code, kind.take_verifier(answer.state), 3);
    tokens = co_await std::move(exchange);
  } catch (const net::HTTPResponseError& e) {
    refused = std::make_unique<net::HTTPResponseError>(e);
  }
  if (refused) {
    const auto body = utils::parse_json(refused->body()).value_or(nlohmann::json());
    if (refused->status() == 400 && body.is_object() && body.value("error", "") == "invalid_grant") {
      throw BadRequest("Auth code received is invalid. Please try again.", 400);
    }
    // The provider's body may echo what was sent: only its status goes on.
    throw ClientError(fmt::format("The provider refused the sign-in ({})", refused->status()), refused->status());
  }
  auto reading = kind.get_user_info(http, tokens.access_token);
  auto user = co_await std::move(reading);
  user.key = tokens.key;
  co_return user;
}

namespace {

std::string random_text(std::size_t n) {
  static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  while (out.size() < n) {
    unsigned char b[64];
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) continue;
    for (unsigned char c : b) {
      if (c < 248 && out.size() < n) out += kChars[c % 62];  // 248 = 4 × 62: no bias
    }
  }
  return out;
}

std::string base64_standard(std::string_view data) {
  std::string out(BASE64_ENCODE_LENGTH(data.size()) + BASE64_ENCODE_FINAL_LENGTH, '\0');
  base64_encode_ctx ctx;
  base64_encode_init(&ctx);
  std::size_t n = base64_encode_update(&ctx, out.data(), data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  n += base64_encode_final(&ctx, out.data() + n);
  out.resize(n);
  return out;
}

std::string base64_standard_decode(std::string_view text) {
  std::string out(BASE64_DECODE_LENGTH(text.size()), '\0');
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::size_t n = out.size();
  if (!base64_decode_update(&ctx, &n, reinterpret_cast<uint8_t*>(out.data()), text.size(), text.data()) ||
      !base64_decode_final(&ctx)) {
    throw std::runtime_error("The hand-over data is not base64");
  }
  out.resize(n);
  return out;
}

}  // namespace

std::string relay_decrypt(const std::string& key, const std::string& nonce, const std::string& cipher_text_base64) {
  if (key.size() != AES256_KEY_SIZE) throw std::runtime_error("The relay key must be 32 characters");
  const std::string cipher = base64_standard_decode(cipher_text_base64);
  aes256_ctx aes;
  aes256_set_encrypt_key(&aes, reinterpret_cast<const uint8_t*>(key.data()));
  eax_key ek;
  eax_ctx ctx;
  eax_set_key(&ek, &aes, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt));
  eax_set_nonce(&ctx, &ek, &aes, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt), nonce.size(),
                reinterpret_cast<const uint8_t*>(nonce.data()));
  std::string plain(cipher.size(), '\0');
  eax_decrypt(&ctx, &ek, &aes, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt), cipher.size(),
              reinterpret_cast<uint8_t*>(plain.data()), reinterpret_cast<const uint8_t*>(cipher.data()));
  return plain;
}

async::Awaitable<UserInfo> external_login(OAuth2ClientKind& kind, net::CurlHTTPClient& http,
                                          std::string relay_connect, std::string handover_base,
                                          std::function<void(const std::string& address)> open_address) {
  const std::string login_id = random_text(16);
  const std::string key = random_text(32);
  std::string nonce(16, '\0');
  if (::getrandom(nonce.data(), nonce.size(), 0) != static_cast<ssize_t>(nonce.size())) {
    throw std::runtime_error("no random bytes from the system");
  }
  const std::string verifier = make_code_verifier();
  open_address(relay_connect + "/" + login_id + "?" +
               net::form_encode({{"key", key},
                            {"nonce", base64_standard(nonce)},
                            {"cloud", kind.cloud},
                            {"code_challenge", code_challenge_s256(verifier)},
                            {"code_challenge_method", "S256"}}));

  // The hand-over channel: the first "patch" event carries the result.
  const std::string channel = handover_base + "/logins/" + login_id + ".json";
  auto stream = http.raw_request("GET", channel, {{"Accept", "text/event-stream"}}, net::Content::empty(), 1200);
  auto heading = stream->headers();
  const auto head = co_await std::move(heading);
  if (head.status != 200) throw std::runtime_error(fmt::format("Unexpected response code: {}", head.status));
  std::string buffer;
  std::string event;
  std::optional<std::string> auth_data;
  while (!auth_data) {
    auto reading = stream->read1();
    const std::string chunk = co_await std::move(reading);
    if (chunk.empty()) throw std::runtime_error("The sign-in hand-over ended before the sign-in did");
    buffer += chunk;
    for (auto end = buffer.find('\n'); end != std::string::npos && !auth_data; end = buffer.find('\n')) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.rfind("event: ", 0) == 0) {
        event = line.substr(7);
      } else if (line.rfind("data: ", 0) == 0 && event == "patch") {
        const auto data = utils::parse_json(line.substr(6)).value_or(nlohmann::json());
        if (data.is_object() && data.contains("data") && data["data"].is_object() &&
            data["data"].contains("auth_data") && data["data"]["auth_data"].is_string()) {
          auth_data = data["data"]["auth_data"].get<std::string>();
        }
      }
    }
  }
  stream->close();
  // The login's value goes; not waited for.
  auto removal = http.raw_request("DELETE", channel, {}, net::Content::empty(), 20);
  auto finish_removal = [removal]() -> async::Awaitable<void> {
    try {
      auto done = removal->headers();
      co_await std::move(done);
    } catch (...) {
      // Only tidiness: the relay forgets logins on its own.
    }
  };
  async::spawn(finish_removal);

  const auto auth = utils::parse_json(relay_decrypt(key, nonce, *auth_data)).value_or(nlohmann::json());
  if (!auth.is_object() || !auth.contains("code") || !auth["code"].is_string()) {
    throw std::runtime_error("The sign-in hand-over could not be read");
  }
  std::optional<std::string> redirect;
  if (auth.contains("redirect_uri") && auth["redirect_uri"].is_string()) redirect = auth["redirect_uri"].get<std::string>();
  auto exchange = kind.get_api_key(http, auth.value("api_id", kind.default_api_id),
                                   ConcealedStr(auth.value("api_secret", kind.default_api_secret.reveal())), redirect,
                                   ConcealedStr(auth["code"].get<std::string>()), verifier, 3);
  const auto tokens = co_await std::move(exchange);
  auto reading = kind.get_user_info(http, tokens.access_token);
  auto user = co_await std::move(reading);
  user.key = tokens.key;
  co_return user;
}

}  // namespace ruvela::cloud
