#include "cloud/login.h"

#include <fmt/format.h>

#include "cloud/errors.h"
#include "net/curl_http_client.h"
#include "net/errors.h"

namespace ruvela::cloud {

namespace {

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::optional<std::string> query_value(std::string_view text, std::string_view name) {
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find_first_of("&#", at), text.size());
    const auto field = text.substr(at, end - at);
    if (field.size() > name.size() && field.substr(0, name.size()) == name && field[name.size()] == '=') {
      return percent_decode(field.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

PastedCode parse_pasted_code(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  const std::string trimmed = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  const auto query_at = trimmed.find('?');
  const std::string_view query = query_at == std::string::npos ? std::string_view(trimmed)
                                                                 : std::string_view(trimmed).substr(query_at + 1);
  if (auto code = query_value(query, "code")) return {ConcealedStr(*code), query_value(query, "state")};
  return {ConcealedStr(trimmed), std::nullopt};
}

async::Awaitable<UserInfo> OAuth2ClientKind::get_user_info(net::CurlHTTPClient& http, const ConcealedStr& token) {
  if (userinfo_uri.empty()) throw std::runtime_error(fmt::format("No user information address for \"{}\"", cloud));
  net::RequestOptions options;
  options.headers = {{"user-agent", kUserAgent}, {"authorization", "Bearer " + token.reveal()}};
  options.max_attempts = 3;
  auto sending = http.request("GET", userinfo_uri, options);
  auto response = co_await std::move(sending);
  auto reading = response.read();
  const auto body = co_await std::move(reading);
  const auto json = nlohmann::json::parse(body, nullptr, false);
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
  std::optional<net::HTTPResponseError> refused;
  try {
    auto exchange = kind.get_api_key(http, kind.default_api_id, kind.default_api_secret, kind.redirect_uri,
                                     answer.code, kind.take_verifier(answer.state), 3);
    tokens = co_await std::move(exchange);
  } catch (const net::HTTPResponseError& e) {
    refused = e;
  }
  if (refused) {
    const auto body = nlohmann::json::parse(refused->body(), nullptr, false);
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

}  // namespace ruvela::cloud
