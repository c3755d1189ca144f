#include "core/http_main.h"

#include "core/main.h"
#include "utils/log.h"

namespace ruvela::core {

net::ProxySetting to_proxy_setting(const ProxyConfig& config) {
  net::ProxySetting s;
  switch (config.mode) {
    case ProxyMode::NONE: s.mode = net::ProxyMode::NONE; break;
    case ProxyMode::SYSTEM: s.mode = net::ProxyMode::SYSTEM; break;
    case ProxyMode::MANUAL: s.mode = net::ProxyMode::MANUAL; break;
  }
  if (config.type) s.type = std::string(utils::to_text(*config.type));
  s.host = config.host.value_or("");
  s.port = config.port.value_or(0);
  s.username = config.username;
  s.password = config.password;
  return s;
}

void bind_proxy_source(AppSettings& settings, std::shared_ptr<net::SettingsProxySource> source) {
  settings.bind_proxy_config([source](const ProxyConfig& config) {
    RLOG_INFO("Proxy setting: {}", utils::to_text(config.mode));
    source->set_proxy_config(to_proxy_setting(config));
  });
}

net::ClientOptions http_client_options(const Environment& env, std::shared_ptr<net::ProxySource> source,
                                       std::optional<int> max_connections) {
  net::ClientOptions o;
  o.max_connections = max_connections;
  o.proxy_source = std::move(source);
  o.ca_path = env.ca_path;
  o.ca_bundle = env.ca_bundle;
  return o;
}

// ---- HTTPMain ----

HTTPMain::HTTPMain(Environment env, Platforms platforms)
    : LogsMain(std::move(env), std::move(platforms)), proxy_source_(std::make_shared<net::SettingsProxySource>()) {
  http_client_ = std::make_shared<net::CurlHTTPClient>(http_client_options(env_, proxy_source_));
  http_client_for_data_ =
      std::make_shared<net::CurlHTTPClient>(http_client_options(env_, proxy_source_, kDataClientConnections));
}

HTTPMain::~HTTPMain() = default;

std::string HTTPMain::host() const { return env_.host.value_or(default_app_host(env_.app_name)); }

async::Awaitable<void> HTTPMain::on_init() {
  co_await LogsMain::on_init();
  bind_proxy_source(*app_settings_, proxy_source_);
}

async::Awaitable<void> HTTPMain::on_halt() {
  if (app_settings_) app_settings_->unbind_setting(AppSetting::PROXY_CONFIG);
  co_await LogsMain::on_halt();
  http_client_->close();
  http_client_for_data_->close();
}

}  // namespace ruvela::core
