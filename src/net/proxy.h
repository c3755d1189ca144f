#pragma once
// Proxy information and proxy sources.
//
// ProxyInfo kinds, registered by type name:
//   "HTTP"   HttpProxyInfo    http://
//   "HTTPS"  HttpsProxyInfo   https://
//   "SOCKS4" Socks4ProxyInfo  socks4a:// (socks4:// when `resolve` is false)
//   "SOCKS5" Socks5ProxyInfo  socks5h:// (host names resolved by the proxy)
// The proxy string is "{scheme}://[{user}:{password}@]{host}:{port}" with user
// and password percent-encoded; it carries the password, so it is concealed.
//
// SettingsProxySource answers, per request, from the "proxy_config" setting:
// NONE or no setting yet: direct; MANUAL: the given proxy; SYSTEM: the proxy
// of the usual environment variables, computed once per process and cached.
// Loop thread only, but for the process-wide cache, which any thread may use.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/errors.h"
#include "utils/concealed.h"

namespace ruvela::net {

class ProxyInfo {
 public:
  ProxyInfo(std::string host, int port, std::optional<std::string> username,
            std::optional<utils::ConcealedStr> password);
  virtual ~ProxyInfo() = default;

  // The kind's type name ("HTTP", …) and URL scheme ("http", …).
  virtual std::string_view type_name() const = 0;
  virtual std::string_view scheme() const = 0;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<utils::ConcealedStr>& password() const { return password_; }

  utils::ConcealedStr get_proxy_string() const;
  // The proxy string with the user information left out, for log lines.
  std::string describe() const;

  // The kind registered for `type_name`. Throws ProxyConfigError for a missing
  // or unknown type name.
  static std::shared_ptr<const ProxyInfo> build(const std::optional<std::string>& type_name, std::string host,
                                                int port, std::optional<std::string> username = std::nullopt,
                                                std::optional<utils::ConcealedStr> password = std::nullopt);

 private:
  std::string host_;
  int port_;
  std::optional<std::string> username_;
  std::optional<utils::ConcealedStr> password_;
};

class HttpProxyInfo : public ProxyInfo {
 public:
  using ProxyInfo::ProxyInfo;
  std::string_view type_name() const override { return "HTTP"; }
  std::string_view scheme() const override { return "http"; }
};

class HttpsProxyInfo : public ProxyInfo {
 public:
  using ProxyInfo::ProxyInfo;
  std::string_view type_name() const override { return "HTTPS"; }
  std::string_view scheme() const override { return "https"; }
};

class Socks4ProxyInfo : public ProxyInfo {
 public:
  using ProxyInfo::ProxyInfo;
  std::string_view type_name() const override { return "SOCKS4"; }
  std::string_view scheme() const override { return resolve ? "socks4a" : "socks4"; }
  bool resolve = true;
};

class Socks5ProxyInfo : public ProxyInfo {
 public:
  using ProxyInfo::ProxyInfo;
  std::string_view type_name() const override { return "SOCKS5"; }
  std::string_view scheme() const override { return "socks5h"; }
};

// A proxy setting that cannot become proxy information (a MANUAL setting
// without a known type). Every request fails with it until the setting changes.
class ProxyConfigError : public HTTPError {
 public:
  explicit ProxyConfigError(const std::string& what) : std::runtime_error(what), HTTPError(what) {}
};

// Where the proxy of each request comes from. Absent: a direct connection.
class ProxySource {
 public:
  virtual ~ProxySource() = default;
  virtual std::shared_ptr<const ProxyInfo> get_info(std::string_view url) = 0;
  virtual void on_error() {}
};

enum class ProxyMode { NONE, SYSTEM, MANUAL };

// The proxy setting as this layer sees it (the application's ProxyConfig
// record, with the type as its type name).
struct ProxySetting {
  ProxyMode mode = ProxyMode::SYSTEM;
  std::optional<std::string> type = std::nullopt;
  std::string host = {};
  int port = 0;
  std::optional<std::string> username = std::nullopt;
  std::optional<utils::ConcealedStr> password = std::nullopt;
};

// The proxy of the environment variables "{scheme}_proxy" (lower case first,
// then upper case): the first present of https, socks, all, http. Scheme
// "socks" and "socks5h" give SOCKS5, "socks4a" SOCKS4, a value without scheme
// HTTP; a value without port uses port 80. A value of an unknown scheme is
// logged and passed over. no_proxy is not consulted. Absent: no proxy.
std::shared_ptr<const ProxyInfo> read_system_proxy(const std::function<const char*(const char*)>& getenv);

class SettingsProxySource : public ProxySource {
 public:
  void set_proxy_config(ProxySetting setting) { setting_ = std::move(setting); }
  const std::optional<ProxySetting>& proxy_config() const { return setting_; }

  // Throws ProxyConfigError for a MANUAL setting without a known type.
  std::shared_ptr<const ProxyInfo> get_info(std::string_view url) override;

  // Forgets the cached system proxy (process-wide); the next request reads
  // the environment again.
  static void system_proxy_changed();

 private:
  std::optional<ProxySetting> setting_;
};

}  // namespace ruvela::net
