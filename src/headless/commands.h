#pragma once
// The control socket's commands, all in one place: what each command of the
// daemon does and answers (the server itself is ipc.h). Commands run on the
// connection's thread; what touches the core goes through the loop's bridges
// or the internal API functions.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "headless/ipc.h"

namespace ruvela::core {
class AppSettings;
class CoreMain;
}  // namespace ruvela::core

namespace ruvela::headless {

// What the commands need of the application; any thread.
struct CommandContext {
  // The application object, null until it exists.
  std::function<std::shared_ptr<core::CoreMain>()> core;
  // The sync layer started: its API functions are provided. Until then the
  // commands that need it answer an error at once.
  std::function<bool()> sync_ready;
  // Asks the application to quit without waiting.
  std::function<void()> quit;
};

// Registers every command on the server.
void register_commands(IpcServer& server, CommandContext context);

// The control-socket commands of the settings: "get_app_settings",
// "get_app_setting" {key}, "save_app_setting" {key, value} and "set_proxy"
// {mode, type?, host?, port?, username?, password?}. Gives the reply, or
// absent when `command` is none of these. Throws core::UnknownSettingError or
// core::InvalidSettingValueError (also for missing or mistyped arguments).
// Blocking (the platform adapter for run_on_startup): run it off the core loop.
std::optional<nlohmann::ordered_json> handle_settings_command(core::AppSettings& settings, std::string_view command,
                                                              const nlohmann::ordered_json& args);

}  // namespace ruvela::headless
