#include "headless/linux_app.h"

#include <pthread.h>
#include <signal.h>

#include "async/bridge.h"
#include "core/settings.h"
#include "headless/linux_platform.h"
#include "headless/linux_system.h"
#include "utils/log.h"

namespace ruvela::headless {

LinuxApp::LinuxApp(std::string app_name, std::vector<std::string> args)
    : app_name_(std::move(app_name)), args_(std::move(args)) {}

LinuxApp::~LinuxApp() {
  if (core_thread_.joinable()) core_thread_.join();
  if (stop_thread_.joinable()) stop_thread_.join();
}

void LinuxApp::start() {
  RLOG_INFO("starting client");
  core_thread_ = std::thread([this] { start_core(); });
  core_thread_.join();
}

void LinuxApp::start_core() {
  pthread_setname_np(pthread_self(), "core");
  {
    std::lock_guard lk(m_);
    if (is_quitting_) {
      loop_settled_ = true;
      cv_.notify_all();
      return;
    }
    async::start();
    loop_settled_ = true;
  }
  cv_.notify_all();

  auto env = core::Environment::build(app_name_, args_);
  env.headless = true;
  if (!env.ca_path) env.ca_path = get_ca_path();
  if (!env.ca_bundle) env.ca_bundle = get_ca_bundle();
  if (env.profile == "prod") env.profile = "headless";
  log::set_debug_level(env.debug);

  auto quit_fn = [this] { quit(); };
  platforms_ = {std::make_shared<LinuxAppPlatform>(quit_fn), std::make_shared<LinuxEnvPlatform>(),
                std::make_shared<LinuxUIPlatform>(quit_fn)};

  std::shared_ptr<core::CoreMain> core;
  try {
    auto platforms = platforms_;
    core = async::run([env, platforms]() { return core::init_core(env, platforms); }).result();
  } catch (...) {
    // Cancelled by a stop during start-up, or the loop closed.
  }
  if (!core) {
    quit();
    return;
  }
  RLOG_INFO("core started");
  auto server = std::make_shared<IpcServer>();
  register_commands(*server);
  {
    std::lock_guard lk(m_);
    core_ = core;
    if (is_quitting_) return;  // the stop thread halts what it finds
    server_ = server;
  }
  try {
    server->start();
  } catch (const std::exception& e) {
    RLOG_CRITICAL("could not open the control socket: {}", e.what());
    quit();
  }
}

void LinuxApp::register_commands(IpcServer& server) {
  auto yes = [](const nlohmann::json&) -> std::optional<nlohmann::ordered_json> { return true; };
  server.add_command("is_alive", yes);
  // The app dialog has no window in the headless daemon.
  server.add_command("show", yes);
  server.add_command("hide", yes);
  server.add_command("quit", [this](const nlohmann::json&) -> std::optional<nlohmann::ordered_json> {
    // Straight to the app, not through the loop, which is about to stop.
    platforms_.app->quit();
    return true;
  });
  // Settings: answered on the connection thread (the settings store is safe
  // from any thread; its callbacks are scheduled on the loop).
  for (const char* name : {"get_app_settings", "get_app_setting", "save_app_setting", "set_proxy"}) {
    std::string command = name;
    server.add_command(command, [this, command](const nlohmann::json& args) -> std::optional<nlohmann::ordered_json> {
      std::shared_ptr<core::CoreMain> core;
      {
        std::lock_guard lk(m_);
        core = core_;
      }
      if (!core || !core->app_settings()) return std::nullopt;
      return core::handle_settings_command(*core->app_settings(), command, nlohmann::ordered_json(args));
    });
  }
  server.add_command("is_file_shared",
                     [](const nlohmann::json&) -> std::optional<nlohmann::ordered_json> { return false; });
}

void LinuxApp::quit() {
  std::lock_guard lk(m_);
  if (is_quitting_) return;
  is_quitting_ = true;
  RLOG_INFO("quitting");
  stop_thread_ = std::thread([this] { stop(); });
}

void LinuxApp::stop() {
  pthread_setname_np(pthread_self(), "stop");
  std::shared_ptr<IpcServer> server;
  std::shared_ptr<core::CoreMain> core;
  {
    // A core thread still starting the loop finishes that first, so the loop
    // it creates is the one stopped below.
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return loop_settled_; });
    server = server_;
    core = core_;
  }
  if (server) server->stop();
  if (core) {
    try {
      async::blocking([core] { return core->halt(); });
    } catch (const std::exception& e) {
      RLOG_ERROR("While halting Main: {}", e.what());
    } catch (...) {
    }
  }
  async::stop();
  RLOG_INFO("core stopped");
  RLOG_INFO("clean exit");
  if (core) core->close_logging();
}

void LinuxApp::wait_until_stopped() {
  async::join();
  {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return is_quitting_; });
  }
  if (stop_thread_.joinable()) stop_thread_.join();
  if (server_) server_->wait_idle(5.0);
  log::flush();
}

int run(const std::string& app_name, std::vector<std::string> args) {
  // SIGINT is taken by a thread of its own (sigwait): the first one quits, later
  // ones are ignored. Other signals keep their default actions.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto app = std::make_shared<LinuxApp>(app_name, std::move(args));
  std::thread([app, set] {
    pthread_setname_np(pthread_self(), "signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && sig == SIGINT) app->quit();
    }
  }).detach();

  app->start();
  app->wait_until_stopped();
  return 0;
}

}  // namespace ruvela::headless
