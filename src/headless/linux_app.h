#pragma once
// LinuxApp: the daemon process. start() runs the core thread (loop, Environment,
// adapters, CoreMain, socket server) and waits for it; quit() (any thread)
// starts the stop thread: socket server stopped, core halted, loop stopped,
// then "core stopped" and "clean exit".

#include <condition_variable>
#include <memory>
#include <mutex>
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
  // Requests the stop; safe from any thread, never waits. Later calls do nothing.
  void quit();
  // Waits until the loop thread and the stop thread have ended and requests in
  // progress have been answered.
  void wait_until_stopped();

 private:
  void start_core();
  void stop();
  void register_commands(IpcServer& server);
  // pause, resume, get_accounts, remove_account and the notice commands.
  void register_sync_commands(IpcServer& server);
  // The account preference commands (export option, ignore rules, conflict resolution).
  void register_preference_commands(IpcServer& server);

  std::string app_name_;
  std::vector<std::string> args_;
  std::mutex m_;
  std::condition_variable cv_;
  bool is_quitting_ = false;
  bool loop_settled_ = false;  // the core thread started the loop or gave up
  std::shared_ptr<core::CoreMain> core_;
  std::shared_ptr<sync::SyncMain> sync_main_;
  std::shared_ptr<IpcServer> server_;
  core::Platforms platforms_;
  std::thread core_thread_;
  std::thread stop_thread_;
};

// Runs the daemon in this process: installs the interrupt handling, starts the
// app and returns the exit status once it has stopped.
int run(const std::string& app_name, std::vector<std::string> args);

}  // namespace ruvela::headless
