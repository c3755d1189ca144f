#pragma once
// The three adapters through which the core reaches the operating system.
// Their Linux implementations live in headless/. Called from the worker pool
// or the start-up thread unless noted.

#include <string>

namespace ruvela::core {

class AppPlatform {
 public:
  virtual ~AppPlatform() = default;
  virtual std::string get_app_version() = 0;
  // Asks the application to quit; any thread, never waits.
  virtual void quit() = 0;
};

class EnvPlatform {
 public:
  virtual ~EnvPlatform() = default;
  // The base of the app data folder ("~/.config", expanded).
  virtual std::string get_app_data_path() = 0;
  virtual std::string get_default_folder_path() = 0;
};

class UIPlatform {
 public:
  virtual ~UIPlatform() = default;
  virtual void display_notification(const std::string& message, const std::string& action, bool important) = 0;
  // Asks the application to quit (the interface's "quit" action).
  virtual void quit() = 0;
};

}  // namespace ruvela::core
