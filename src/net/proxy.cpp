/*
 * Decides which proxy a request uses and renders proxies as strings. SettingsProxySource::get_info
 * goes by the setting's mode: it answers null for a direct connection, builds a proxy from the
 * manual fields, or reads the environment through read_system_proxy. Both proxy paths end in
 * ProxyInfo::build, which maps a type name to a class. The environment result sits in one
 * mutex-guarded cache shared by all sources until system_proxy_changed clears it.
 */
#include "net/proxy.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "net/uri.h"
#include "utils/log.h"

namespace ruvela::net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The type name for a scheme of a proxy variable; absent for unknown schemes.
std::optional<std::string> type_for_scheme(const std::string& scheme) {
  if (scheme.empty() || scheme == "http") return "HTTP";
  if (scheme == "https") return "HTTPS";
  if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") return "SOCKS5";
  if (scheme == "socks4" || scheme == "socks4a") return "SOCKS4";
  return std::nullopt;
}

std::shared_ptr<const ProxyInfo> parse_proxy_value(const std::string& name, std::string_view value) {
  std::string scheme;
  if (auto p = value.find("://"); p != std::string_view::npos) {
    scheme = lower(value.substr(0, p));
    value = value.substr(p + 3);
  }
  // This cut comes before the user information is split off, so a "/" in a password has to be
  // written as %2F.
  if (auto slash = value.find('/'); slash != std::string_view::npos) value = value.substr(0, slash);
  std::optional<std::string> user;
  std::optional<utils::ConcealedStr> password;
  // The last "@" ends the user information, so "u:p@q@host" still gives the password "p@q".
  if (auto at = value.rfind('@'); at != std::string_view::npos) {
    std::string_view info = value.substr(0, at);
    value = value.substr(at + 1);
    auto colon = info.find(':');
    user = percent_decode(info.substr(0, colon));
    if (colon != std::string_view::npos) password = utils::ConcealedStr(percent_decode(info.substr(colon + 1)));
  }
  std::string host(value);
  int port = 80;
  // "[::1]:3128": the port follows the closing bracket.
  auto colon = host.rfind(':');
  // A "]" after the last colon means that the colon belongs to a bare IPv6 address: "[::1]" has no
  // port and keeps the default.
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    try {
      // std::stoi throws when there is no leading number, as in "host:", or when it does not fit
      // an int. The warning names only the variable, because its value may hold a password.
      port = std::stoi(host.substr(colon + 1));
    } catch (const std::exception&) {
      RLOG_WARNING("Ignoring proxy variable {}: bad port", name);
      return nullptr;
    }
    host.resize(colon);
  }
  auto type = type_for_scheme(scheme);
  if (!type || host.empty()) {
    RLOG_WARNING("Ignoring proxy variable {}: unsupported proxy scheme {:?}", name, scheme);
    return nullptr;
  }
  return ProxyInfo::build(type, host, port, user, password);
}

// The flag is separate from the pointer because null is a valid result: "no proxy" is cached too,
// and the environment is not read again for it.
struct SystemProxyCache {
  std::mutex m;
  bool computed = false;
  std::shared_ptr<const ProxyInfo> info;
};

SystemProxyCache& cache() {
  static SystemProxyCache c;
  return c;
}

}  // namespace

ProxyInfo::ProxyInfo(std::string host, int port, std::optional<std::string> username,
                     std::optional<utils::ConcealedStr> password)
    : host_(std::move(host)), port_(port), username_(std::move(username)), password_(std::move(password)) {}

utils::ConcealedStr ProxyInfo::get_proxy_string() const {
  std::string s = std::string(scheme()) + "://";
  if (username_) {
    // Encoding keeps a ":" or "@" in the user information from being read as a separator. A user
    // without a password gives "user:@", and a password without a user is left out.
    s += percent_encode(*username_) + ":" + percent_encode(password_ ? password_->reveal() : std::string()) + "@";
  }
  s += fmt::format("{}:{}", host_, port_);
  return utils::ConcealedStr(std::move(s));
}

std::string ProxyInfo::describe() const { return fmt::format("{}://{}:{}", scheme(), host_, port_); }

// Type names match exactly, upper case included. The result is const and shared, so several
// holders can keep it.
std::shared_ptr<const ProxyInfo> ProxyInfo::build(const std::optional<std::string>& type_name, std::string host,
                                                  int port, std::optional<std::string> username,
                                                  std::optional<utils::ConcealedStr> password) {
  if (!type_name) throw ProxyConfigError("Proxy type is missing");
  const std::string& t = *type_name;
  if (t == "HTTP") return std::make_shared<HttpProxyInfo>(std::move(host), port, std::move(username), std::move(password));
  if (t == "HTTPS")
    return std::make_shared<HttpsProxyInfo>(std::move(host), port, std::move(username), std::move(password));
  if (t == "SOCKS4")
    return std::make_shared<Socks4ProxyInfo>(std::move(host), port, std::move(username), std::move(password));
  if (t == "SOCKS5")
    return std::make_shared<Socks5ProxyInfo>(std::move(host), port, std::move(username), std::move(password));
  throw ProxyConfigError(fmt::format("Unknown proxy type {:?}", t));
}

std::shared_ptr<const ProxyInfo> read_system_proxy(const std::function<const char*(const char*)>& getenv) {
  for (const char* scheme : {"https", "socks", "all", "http"}) {
    const std::string low = std::string(scheme) + "_proxy";
    std::string up = low;
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An unusable value does not end the search: after a bad https_proxy come HTTPS_PROXY, then
    // socks_proxy and so on. A variable set to the empty string counts as unset.
    for (const std::string& name : {low, up}) {
      const char* v = getenv(name.c_str());
      if (!v || !*v) continue;
      if (auto info = parse_proxy_value(name, v)) return info;
    }
  }
  return nullptr;
}

// The address is not looked at, so the answer is the same for every URL.
std::shared_ptr<const ProxyInfo> SettingsProxySource::get_info(std::string_view) {
  if (!setting_ || setting_->mode == ProxyMode::NONE) return nullptr;
  if (setting_->mode == ProxyMode::MANUAL) {
    // Built anew on each call, so a changed setting takes effect with the next request.
    return ProxyInfo::build(setting_->type, setting_->host, setting_->port, setting_->username, setting_->password);
  }
  auto& c = cache();
  // The lock is held while the environment is read, so callers arriving together compute the value
  // once and the others wait for it.
  std::lock_guard lk(c.m);
  if (!c.computed) {
    c.info = read_system_proxy([](const char* n) -> const char* { return std::getenv(n); });
    c.computed = true;
    if (c.info) RLOG_INFO("Using system proxy {}", c.info->describe());
  }
  return c.info;
}

// Proxies handed out earlier stay valid, since their holders share ownership; only later calls see
// the new environment.
void SettingsProxySource::system_proxy_changed() {
  auto& c = cache();
  std::lock_guard lk(c.m);
  c.computed = false;
  c.info = nullptr;
}

}  // namespace ruvela::net
