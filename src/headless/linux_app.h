#pragma once
// LinuxApp: the daemon process. start() runs the core thread (loop, Environment,
// adapters, CoreMain, socket server) and waits for it; quit() (any thread)
// starts the stop thread: socket server stopped, core halted, loop stopped,
// then "core stopped" and "clean exit".

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/main.h"
#include "headless/ipc.h"
#include "sync/sync_main.h"

namespace ruvela::headless {

class LinuxApp {
 public:
  LinuxApp(std::string app_name, std::vector<std::string> args);
  ~LinuxApp();

  // Runs the core thread and waits for it to finish its start-up work.
  void start();
  // After start(): why the start failed (in words for the user), absent when
  // the socket server runs or the start was stopped on request.
  std::optional<std::string> start_error();
  // Whether the socket server is accepting connections.
  bool serving();
  // Requests the stop; safe from any thread, never waits. Later calls do nothing.
  void quit();
  // Waits until the loop thread and the stop thread have ended and requests in
  // progress have been answered.
  void wait_until_stopped();

 private:
  void start_core();
  // Records the first reason the start failed and logs it.
  void fail_start(const std::string& reason);
  void stop();
  // Every command of the control socket (commands.h), bound to this app.
  void register_commands(IpcServer& server);

  std::string app_name_;
  std::vector<std::string> args_;
  std::mutex m_;
  std::condition_variable cv_;
  bool is_quitting_ = false;
  bool loop_settled_ = false;  // the core thread started the loop or gave up
  std::atomic<bool> sync_ready_{false};  // the sync layer's API functions are provided
  std::optional<std::string> start_error_;
  std::shared_ptr<core::CoreMain> core_;
  std::shared_ptr<sync::SyncMain> sync_main_;
  std::shared_ptr<IpcServer> server_;
  core::Platforms platforms_;
  std::thread core_thread_;
  std::thread stop_thread_;
};

// How long the stop waits for the sync layer to halt before cancelling it.
inline constexpr double kSyncHaltTimeout = 10.0;

// Runs `halt` on the loop and waits at most `limit` seconds of loop time; then
// cancels it and logs "While halting <what>" with the number of tasks still
// pending. Errors are logged, never thrown. Loop.
async::Awaitable<void> halt_within(std::function<async::Awaitable<void>()> halt, double limit, std::string what);

// Runs the daemon in this process: ignores SIGPIPE, stops cleanly on the first
// SIGINT, SIGTERM or SIGHUP, starts the app and returns the exit status once it
// has stopped: 1 when the start failed, else 0. The outcome of the start is
// written to `report_fd` when it is open ("OK", or "ERR " and the reason; the
// descriptor is then closed), else a failure is printed on standard error.
int run(const std::string& app_name, std::vector<std::string> args, int report_fd = -1);

}  // namespace ruvela::headless
