#pragma once
// The pieces of the HTTP layer of the application object (HTTPMain, in
// main.h): the proxy setting as the HTTP client sees it, and the options of
// the daemon's HTTP clients.

#include <memory>
#include <optional>

#include "core/environment.h"
#include "core/settings.h"
#include "net/curl_http_client.h"
#include "net/proxy.h"

namespace ruvela::core {

// Transfers at once of the bulk-data client (also its connection limit).
inline constexpr int kDataClientConnections = 8;

// The "proxy_config" setting in the proxy source's terms.
net::ProxySetting to_proxy_setting(const ProxyConfig& config);

// Binds the "proxy_config" setting to `source`: it receives the current value
// on the next turn of the core loop and every later change, so each request
// started afterwards uses the new setting without a restart.
void bind_proxy_source(AppSettings& settings, std::shared_ptr<net::SettingsProxySource> source);

// Options of a daemon client: the shared proxy source and the CA directory and
// CA bundle of the environment (--ca-path, --ca-bundle).
net::ClientOptions http_client_options(const Environment& env, std::shared_ptr<net::ProxySource> source,
                                       std::optional<int> max_connections = std::nullopt);

}  // namespace ruvela::core
