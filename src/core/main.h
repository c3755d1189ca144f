#pragma once
// The layered application object. Each layer builds on the one before:
//   BaseMain      the Environment; the single halt task; init and halt
//   SettingsMain  the platform adapters, profile name, app data folder and settings.db
//   LogsMain      logging into logs.db and the text sink, with pruning; the run header
//   HTTPMain      the HTTP clients and the proxy source of "proxy_config"
//   CoreMain      the platform services as internal API functions
// The sync layer (sync::SyncMain) is made beside it by the Linux application
// (headless/linux_app.h). Constructors and init() run from BaseMain upward;
// all of it lives on the core loop.

#include <memory>
#include <string>
#include <vector>

#include "api/api_function.h"
#include "async/task.h"
#include "core/environment.h"
#include "core/platform.h"

namespace ruvela::net {
class CurlHTTPClient;
class SettingsProxySource;
}  // namespace ruvela::net

namespace ruvela::core {

struct Platforms {
  std::shared_ptr<AppPlatform> app;
  std::shared_ptr<EnvPlatform> env;
  std::shared_ptr<UIPlatform> ui;
};

class BaseMain {
 public:
  explicit BaseMain(Environment env);
  virtual ~BaseMain();

  const Environment& env() const { return env_; }

  // Managed operations (loop: co_await; other threads: async::blocking).
  async::Awaitable<void> init();
  // The first call starts the halt task; every call waits for it at most 10 s,
  // then cancels it. Failures and the time-out are logged, never thrown.
  async::Awaitable<void> halt();

 protected:
  // Each layer adds its own steps, calling the layer below first.
  virtual async::Awaitable<void> on_init();
  // The halt steps, in the order the top layer gives.
  virtual async::Awaitable<void> on_halt();

  Environment env_;
  // What the layers provided as internal API functions; withdrawn when the
  // object goes.
  std::vector<api::Provision> provisions_;

 private:
  async::Task<void> halt_task_;
};

class Settings;
class AppSettings;

// The settings service, provided once settings.db is open.
inline api::APIFunction<std::shared_ptr<AppSettings>()> get_app_settings{"get_app_settings"};

class SettingsMain : public BaseMain {
 public:
  SettingsMain(Environment env, Platforms platforms);
  ~SettingsMain() override;

  const Platforms& platforms() const { return platforms_; }
  const std::string& profile_name() const { return profile_name_; }
  // ~/.config/<profile name>, created (mode 0700) by the constructor.
  const std::string& app_data_path() const { return app_data_path_; }
  // Present once init() has loaded them. Settings are safe from any thread.
  Settings* settings() const { return settings_.get(); }
  AppSettings* app_settings() const { return app_settings_.get(); }
  bool skip_local_scan() const { return skip_local_scan_; }

 protected:
  // Opens settings.db (db::DBLockedError when another process holds it).
  async::Awaitable<void> on_init() override;
  async::Awaitable<void> on_halt() override;

  Platforms platforms_;
  std::string profile_name_;
  std::string app_data_path_;
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<AppSettings> app_settings_;
  bool skip_local_scan_ = false;
};

class Logging;

class LogsMain : public SettingsMain {
 public:
  LogsMain(Environment env, Platforms platforms);
  ~LogsMain() override;

  // Stores what is queued for logs.db and closes it; later lines go to the
  // text sink only. Any thread; the last step of the daemon's stop.
  void close_logging();

 private:
  std::unique_ptr<Logging> logging_;
};

// Owns the daemon's HTTP clients: one for API and user-facing calls (at most
// 100 transfers at once) and one for the content of downloads and uploads (at
// most 8 transfers and 8 connections). Both use the proxy source bound to the
// "proxy_config" setting, whose changes apply to every request started
// afterwards, and the CA directory and bundle of the environment. Built on
// the core loop; the clients live until halt.
class HTTPMain : public LogsMain {
 public:
  HTTPMain(Environment env, Platforms platforms);
  ~HTTPMain() override;

  const std::shared_ptr<net::CurlHTTPClient>& http_client() const { return http_client_; }
  const std::shared_ptr<net::CurlHTTPClient>& http_client_for_user() const { return http_client_; }
  const std::shared_ptr<net::CurlHTTPClient>& http_client_for_data() const { return http_client_for_data_; }
  const std::shared_ptr<net::SettingsProxySource>& proxy_source() const { return proxy_source_; }
  // The web host of the program's own endpoints.
  std::string host() const;

 protected:
  // After the settings layer: binds "proxy_config" to the proxy source.
  async::Awaitable<void> on_init() override;
  // After the settings layer halted: closes both clients.
  async::Awaitable<void> on_halt() override;

 private:
  std::shared_ptr<net::SettingsProxySource> proxy_source_;
  std::shared_ptr<net::CurlHTTPClient> http_client_;
  std::shared_ptr<net::CurlHTTPClient> http_client_for_data_;
};

class CoreMain : public HTTPMain {
 public:
  CoreMain(Environment env, Platforms platforms);
};


// Creates the CoreMain and runs its init (loop). Returns null when that failed,
// after telling the user and waiting 4 s; `failure`, when given, then receives
// why, in words for the user.
async::Awaitable<std::shared_ptr<CoreMain>> init_core(Environment env, Platforms platforms,
                                                      std::shared_ptr<std::string> failure = nullptr);

// The process-wide core, once init_core succeeded (loop thread).
std::shared_ptr<CoreMain> current_core();

}  // namespace ruvela::core
