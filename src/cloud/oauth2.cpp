#include "cloud/oauth2.h"

#include <sys/random.h>

#include <nettle/base64.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "utils/json_reader.h"
#include "async/cancelled.h"
#include "async/clock.h"
#include "cloud/endpoints.h"
#include "cloud/errors.h"
#include "net/curl_http_client.h"
#include "net/errors.h"
#include "net/uri.h"
#include "utils/log.h"

namespace ruvela::cloud {

namespace {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes from the system");
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string base64url_nopad(std::string_view data) {
  std::string out(BASE64_ENCODE_LENGTH(data.size()) + BASE64_ENCODE_FINAL_LENGTH, '\0');
  base64_encode_ctx ctx;
  base64url_encode_init(&ctx);
  std::size_t n = base64_encode_update(&ctx, reinterpret_cast<char*>(out.data()), data.size(),
                                       reinterpret_cast<const uint8_t*>(data.data()));
  n += base64_encode_final(&ctx, reinterpret_cast<char*>(out.data()) + n);
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::map<std::string, std::shared_ptr<OAuth2ClientKind>>& registry() {
  static std::map<std::string, std::shared_ptr<OAuth2ClientKind>> kinds;
  return kinds;
}

std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The token endpoint's error, without its body in the message: the body may
// repeat what was sent.
std::string token_error_text(const net::HTTPResponseError& e) {
  auto body = utils::parse_json(e.body()).value_or(nlohmann::json());
  const auto error = body.is_object() ? text_of(body, "error") : std::nullopt;
  return error ? fmt::format("{} ({})", e.status(), *error) : std::to_string(e.status());
}

}  // namespace

OAuth2ApiKey OAuth2ApiKey::from_extras(const nlohmann::json& extras) {
  OAuth2ApiKey key;
  if (!extras.is_object()) return key;
  key.api_id = text_of(extras, "api_id").value_or("");
  key.api_secret = ConcealedStr(text_of(extras, "api_secret").value_or(""));
  key.refresh_token = ConcealedStr(text_of(extras, "refresh_token").value_or(""));
  key.account_id = text_of(extras, "account_id");
  key.team_id = text_of(extras, "team_id");
  return key;
}

void OAuth2ApiKey::to_extras(nlohmann::json& extras) const {
  if (!extras.is_object()) extras = nlohmann::json::object();
  extras["api_id"] = api_id;
  extras["api_secret"] = api_secret.reveal();
  extras["refresh_token"] = refresh_token.reveal();
  if (account_id) extras["account_id"] = *account_id;
  if (team_id) extras["team_id"] = *team_id;
}

std::string make_code_verifier() {
  std::string verifier = base64url_nopad(random_bytes(40));
  std::erase_if(verifier, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
  return verifier;
}

std::string code_challenge_s256(const std::string& verifier) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, verifier.size(), reinterpret_cast<const uint8_t*>(verifier.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return base64url_nopad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// ---- sign-in attempts ----

namespace {

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<LoginAttemptStore>& store_slot() {
  static std::shared_ptr<LoginAttemptStore> store;
  return store;
}
nlohmann::json& memory_attempts() {
  static nlohmann::json attempts = nlohmann::json::object();
  return attempts;
}
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
std::mutex& attempts_mutex() {
  static std::mutex m;
  return m;
}
nlohmann::json load_attempts() {
  std::shared_ptr<LoginAttemptStore> store;
  {
    std::lock_guard lock(store_mutex());
    store = store_slot();
  }
  nlohmann::json attempts = store ? store->load() : memory_attempts();
  if (!attempts.is_object()) attempts = nlohmann::json::object();
  // Old attempts go.
  const double now = wall_now();
  for (auto it = attempts.begin(); it != attempts.end();) {
    if (!it->is_object() || now - it->value("at", 0.0) > 3600) it = attempts.erase(it);
    else ++it;
  }
  return attempts;
}
void save_attempts(const nlohmann::json& attempts) {
  std::shared_ptr<LoginAttemptStore> store;
  {
    std::lock_guard lock(store_mutex());
    store = store_slot();
  }
  if (store) store->save(attempts);
  else memory_attempts() = attempts;
}

}  // namespace

void set_login_attempt_store(std::shared_ptr<LoginAttemptStore> store) {
  std::lock_guard lock(store_mutex());
  store_slot() = std::move(store);
}

// ---- OAuth2ClientKind ----

void OAuth2ClientKind::register_kind(std::shared_ptr<OAuth2ClientKind> kind) {
  const std::string cloud = kind->cloud;
  registry()[cloud] = std::move(kind);
}

OAuth2ClientKind* OAuth2ClientKind::for_cloud(const std::string& cloud) {
  auto it = registry().find(cloud);
  return it == registry().end() ? nullptr : it->second.get();
}

void OAuth2ClientKind::apply_endpoints() {
  const auto& file = endpoints();
  auto it = file.providers.find(cloud);
  if (it == file.providers.end()) return;
  const auto& p = it->second;
  if (p.auth_uri) auth_uri = *p.auth_uri;
  if (p.token_uri) token_uri = *p.token_uri;
  if (p.client_id) default_api_id = *p.client_id;
  if (p.client_secret) default_api_secret = *p.client_secret;
  if (p.userinfo_uri) userinfo_uri = *p.userinfo_uri;
  if (file.relay.redirect_uri) redirect_uri = *file.relay.redirect_uri;
}

OAuth2ClientKind::LoginStart OAuth2ClientKind::login_uri() {
  if (default_api_id.empty()) {
    const auto& file = endpoints().path;
    throw std::runtime_error(fmt::format(
        "No OAuth2 client id is configured for \"{}\": set \"client_id\" and \"client_secret\" under \"{}\" in {} "
        "(see the README, \"Bring your own OAuth2 client\")",
        cloud, cloud, file.empty() ? "an endpoints file given with RUVELA_ENDPOINTS_FILE" : "the endpoints file " + file));
  }
  const std::string verifier = make_code_verifier();
  const std::string state = base64url_nopad(random_bytes(18));
  {
    std::lock_guard lock(attempts_mutex());
    auto attempts = load_attempts();
    attempts[state] = {{"cloud", cloud}, {"verifier", verifier}, {"at", wall_now()}};
    save_attempts(attempts);
  }
  std::vector<std::pair<std::string, std::string>> q{{"response_type", "code"}, {"client_id", default_api_id}};
  if (redirect_uri) q.emplace_back("redirect_uri", *redirect_uri);
  if (!scopes.empty()) {
    std::string joined;
    for (const auto& s : scopes) joined += (joined.empty() ? "" : " ") + s;
    q.emplace_back("scope", joined);
  }
  if (token_access_type) q.emplace_back("token_access_type", *token_access_type);
  if (access_type) q.emplace_back("access_type", *access_type);
  if (prompt) q.emplace_back("prompt", *prompt);
  q.emplace_back("code_challenge_method", "S256");
  q.emplace_back("code_challenge", code_challenge_s256(verifier));
  q.emplace_back("state", state);
  return {auth_uri + "?" + net::form_encode(q), state};
}

std::optional<std::string> OAuth2ClientKind::take_verifier(const std::optional<std::string>& state) {
  std::lock_guard lock(attempts_mutex());
  auto attempts = load_attempts();
  std::string key;
  if (state) {
    if (!attempts.contains(*state)) return std::nullopt;
    key = *state;
  } else {
    // A bare code: the newest attempt of this provider.
    double newest = -1;
    for (const auto& [k, v] : attempts.items()) {
      if (v.value("cloud", "") == cloud && v.value("at", 0.0) > newest) {
        newest = v.value("at", 0.0);
        key = k;
      }
    }
    if (key.empty()) return std::nullopt;
  }
  if (attempts[key].value("cloud", "") != cloud) return std::nullopt;
  std::string verifier = attempts[key].value("verifier", "");
  attempts.erase(key);
  save_attempts(attempts);
  return verifier;
}

async::Awaitable<OAuth2ClientKind::Tokens> OAuth2ClientKind::get_api_key(
    net::CurlHTTPClient& http, std::string api_id, ConcealedStr api_secret, std::optional<std::string> redirect,
    ConcealedStr auth_code, std::optional<std::string> code_verifier, int max_attempts) {
  std::vector<std::pair<std::string, std::string>> form{{"grant_type", "authorization_code"},
                                                        {"client_id", api_id},
                                                        {"client_secret", api_secret.reveal()},
                                                        {"code", auth_code.reveal()}};
  if (redirect) form.emplace_back("redirect_uri", *redirect);
  if (code_verifier) form.emplace_back("code_verifier", *code_verifier);
  net::RequestOptions options;
  options.body = net::form_encode(form);
  options.content_type = "application/x-www-form-urlencoded";
  options.headers = {{"user-agent", kUserAgent}};
  options.max_attempts = max_attempts;
  auto sending = http.request("POST", token_uri, options);
  auto response = co_await std::move(sending);
  auto body = co_await response.read();
  const auto answer = utils::parse_json(body).value_or(nlohmann::json());
  const auto access = answer.is_object() ? text_of(answer, "access_token") : std::nullopt;
  if (!access) throw std::runtime_error("The token endpoint answered without an access token");
  Tokens tokens;
  tokens.key.api_id = std::move(api_id);
  tokens.key.api_secret = std::move(api_secret);
  // A provider without refresh tokens keeps using the access token.
  tokens.key.refresh_token = ConcealedStr(text_of(answer, "refresh_token").value_or(*access));
  tokens.key.account_id = text_of(answer, "account_id");
  tokens.key.team_id = text_of(answer, "team_id");
  tokens.access_token = ConcealedStr(*access);
  co_return tokens;
}

async::Awaitable<nlohmann::json> OAuth2ClientKind::refresh(net::CurlHTTPClient& http, OAuth2ApiKey key) {
  net::RequestOptions options;
  options.body = net::form_encode({{"grant_type", "refresh_token"},
                              {"client_id", key.api_id},
                              {"client_secret", key.api_secret.reveal()},
                              {"refresh_token", key.refresh_token.reveal()}});
  options.content_type = "application/x-www-form-urlencoded";
  options.headers = {{"user-agent", kUserAgent}};
  for (;;) {
    std::unique_ptr<net::HTTPResponseError> refused;  // copied: the error type is not assignable
    std::optional<net::HTTPResponse> response;
    try {
      auto sending = http.request("POST", token_uri, options);
      response = co_await std::move(sending);
    } catch (const net::HTTPResponseError& e) {
      refused = std::make_unique<net::HTTPResponseError>(e);
    }
    if (response) {
      auto reading = response->read();
      const auto body = co_await std::move(reading);
      auto answer = utils::parse_json(body).value_or(nlohmann::json());
      if (!answer.is_object() || !text_of(answer, "access_token")) {
        throw InvalidToken("The token endpoint answered without an access token", response->status);
      }
      co_return answer;
    }
    const std::string what = token_error_text(*refused);
    if (refused->status() == 403) {
      RLOG_WARNING("Encountered {} while refreshing, assuming it's rate-limiting", what);
      co_await async::sleep(forbidden_wait);
      continue;
    }
    if (refused->status() == 400) {
      RLOG_WARNING("Encountered {} while refreshing, bad request?", what);
    } else {
      RLOG_WARNING("Unexpected response while refreshing: {}", what);
    }
    throw InvalidToken(fmt::format("The sign-in of this account is no longer accepted ({})", what),
                       refused->status());
  }
}

// ---- OAuth2Client ----

OAuth2Client::OAuth2Client(OAuth2ClientKind& kind, net::CurlHTTPClient& http, OAuth2ApiKey key,
                           std::string account_id)
    : kind_(kind), http_(http), key_(std::move(key)), account_id_(std::move(account_id)) {}

OAuth2Client::~OAuth2Client() { close(); }

void OAuth2Client::open() {
  if (is_open()) throw std::logic_error("OAuth2Client has already been opened.");
  auto body = [this]() { return run_refresher(); };
  refresher_ = async::spawn(body);
}

void OAuth2Client::close() {
  if (refresher_.valid() && !refresher_.done()) refresher_.cancel();
}

void OAuth2Client::restart_result() {
  last_handed_.reset();
  refresh_asked_ = true;
  if (current_->done.is_set()) current_ = std::make_shared<Result>();
  refresh_event_.set();
}

async::Awaitable<ConcealedStr> OAuth2Client::get_token() {
  if (!last_handed_ || refresh_asked_) {
    // Held here, so a result replaced meanwhile still answers this caller.
    auto result = current_;
    co_await result->done.wait();
    if (result->error) std::rethrow_exception(result->error);
    refresh_asked_ = false;
    last_handed_ = result->token;
    co_return *result->token;
  }
  if (current_->done.is_set()) {
    if (current_->error) std::rethrow_exception(current_->error);
    last_handed_ = current_->token;
    co_return *current_->token;
  }
  co_return *last_handed_;
}

void OAuth2Client::trigger_refresh(const ConcealedStr& token_used) {
  if (!current_->done.is_set() || !last_handed_ || !(*last_handed_ == token_used)) return;
  restart_result();
}

void OAuth2Client::update_key(OAuth2ApiKey key) {
  const bool changed = !(key.refresh_token == key_.refresh_token);
  key_ = std::move(key);
  if (changed) restart_result();
}

async::Awaitable<void> OAuth2Client::run_refresher() {
  for (;;) {
    RLOG_DEBUG("Getting new access token for {}...", account_id_);
    nlohmann::json answer;
    std::exception_ptr failure;
    try {
      ++refreshes_;
      auto refreshing = kind_.refresh(http_, key_);
      answer = co_await std::move(refreshing);
    } catch (const async::Cancelled&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    auto result = current_;
    if (failure) {
      RLOG_WARNING("While getting access token: {}", async::describe(failure));
      result->error = failure;
      result->done.set();
      co_await refresh_event_.wait();
    } else {
      const ConcealedStr token(answer["access_token"].get<std::string>());
      if (auto rotated = text_of(answer, "refresh_token"); rotated && !(key_.refresh_token == *rotated)) {
        // Stored before the new access token is handed out: a crash after
        // the provider retired the old one must not lose the account.
        key_.refresh_token = ConcealedStr(*rotated);
        if (on_rotation_) {
          auto saving = on_rotation_(key_);
          co_await std::move(saving);
        }
      }
      const double expires_in = answer.contains("expires_in") && answer["expires_in"].is_number()
                                    ? answer["expires_in"].get<double>()
                                    : 0;
      const bool same = last_handed_ && *last_handed_ == token;
      RLOG_INFO("{} access token retrieved which will expire in {} seconds.", same ? "Old" : "New", expires_in);
      result->token = token;
      result->done.set();
      auto waiting = refresh_event_.wait_for(async::seconds(std::max(10.0, expires_in - 600)));
      co_await std::move(waiting);
    }
    refresh_event_.clear();
    if (current_->done.is_set()) current_ = std::make_shared<Result>();
  }
}

}  // namespace ruvela::cloud
