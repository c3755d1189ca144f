#pragma once
// Headless Linux adapters. They keep a link to the LinuxApp so that the
// application and the interface can ask it to quit.

#include <functional>

#include "core/platform.h"

namespace ruvela::headless {

using QuitFn = std::function<void()>;

class LinuxAppPlatform final : public core::AppPlatform {
 public:
  explicit LinuxAppPlatform(QuitFn quit) : quit_(std::move(quit)) {}
  std::string get_app_version() override;
  void quit() override { quit_(); }

 private:
  QuitFn quit_;
};

class LinuxEnvPlatform final : public core::EnvPlatform {
 public:
  std::string get_app_data_path() override;
  std::string get_default_folder_path() override;
};

class LinuxUIPlatform final : public core::UIPlatform {
 public:
  explicit LinuxUIPlatform(QuitFn quit) : quit_(std::move(quit)) {}
  // Printed to standard output, and only when that is a terminal.
  void display_notification(const std::string& message, const std::string& action, bool important) override;
  void quit() override { quit_(); }

 private:
  QuitFn quit_;
};

// The user's home folder ($HOME, else the password database).
std::string home_dir();

}  // namespace ruvela::headless
