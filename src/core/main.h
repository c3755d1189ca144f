#pragma once
// The layered application object. Each layer builds on the one before:
//   BaseMain      the Environment; the single halt task; init and halt
//   SettingsMain  the platform adapters, profile name and app data folder
//   CoreMain      the top layer of the daemon
// Settings, logs, HTTP and sync layers join between SettingsMain and CoreMain
// as they are built. Constructors and init() run from BaseMain upward; all of
// it lives on the core loop.

#include <memory>
#include <string>

#include "async/task.h"
#include "core/environment.h"
#include "core/platform.h"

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

 private:
  async::Task<void> halt_task_;
};

class SettingsMain : public BaseMain {
 public:
  SettingsMain(Environment env, Platforms platforms);

  const Platforms& platforms() const { return platforms_; }
  const std::string& profile_name() const { return profile_name_; }
  // ~/.config/<profile name>, created (mode 0700) by the constructor.
  const std::string& app_data_path() const { return app_data_path_; }

 protected:
  Platforms platforms_;
  std::string profile_name_;
  std::string app_data_path_;
};

class CoreMain : public SettingsMain {
 public:
  CoreMain(Environment env, Platforms platforms);
};

// Creates the CoreMain and runs its init (loop). Returns null when that failed,
// after telling the user and waiting 4 s.
async::Awaitable<std::shared_ptr<CoreMain>> init_core(Environment env, Platforms platforms);

// The process-wide core, once init_core succeeded (loop thread).
std::shared_ptr<CoreMain> current_core();

}  // namespace ruvela::core
