#include "headless/linux_app.h"

#include "cloud/endpoints.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "async/bridge.h"
#include "api/app_api.h"
#include "core/settings.h"
#include "gd/gd_syncer.h"
#include "sync/sync_preferences.h"
#include "utils/records.h"
#include "headless/commands.h"
#include "headless/linux_platform.h"
#include "headless/linux_system.h"
#include "utils/log.h"
#include "utils/log_context.h"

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

  core::Environment env;
  try {
    env = core::Environment::build(app_name_, args_);
  } catch (const std::exception& e) {
    fail_start(e.what());
    quit();
    return;
  }
  env.headless = true;
  if (env.endpoints_file) {
    // Read before any provider client exists; a file that cannot be used
    // stops the start with its reason.
    try {
      cloud::set_endpoints(cloud::load_endpoints_file(*env.endpoints_file));
    } catch (const std::exception& e) {
      fail_start(e.what());
      quit();
      return;
    }
    RLOG_WARNING("Provider addresses and the OAuth2 client come from the endpoints file {}", *env.endpoints_file);
  }
  if (!env.ca_path) env.ca_path = get_ca_path();
  if (!env.ca_bundle) env.ca_bundle = get_ca_bundle();
  if (env.profile == "prod") env.profile = "headless";
  log::set_debug_level(env.debug);

  // The socket path is claimed before anything else starts, so that a start
  // that cannot serve it fails at once and changes nothing.
  IpcServerOptions server_options;
  server_options.log_requests = env.debug >= 1;
  auto server = std::make_shared<IpcServer>(socket_path(), server_options);
  try {
    server->claim();
  } catch (const std::exception& e) {
    fail_start(e.what());
    quit();
    return;
  }
  {
    std::lock_guard lk(m_);
    server_ = server;  // kept for the process's life: it holds the socket's lock
  }

  auto quit_fn = [this] { quit(); };
  platforms_ = {std::make_shared<LinuxAppPlatform>(quit_fn), std::make_shared<LinuxEnvPlatform>(),
                std::make_shared<LinuxUIPlatform>(quit_fn)};

  std::shared_ptr<core::CoreMain> core;
  auto failure = std::make_shared<std::string>();
  try {
    auto platforms = platforms_;
    core = async::run([env, platforms, failure]() { return core::init_core(env, platforms, failure); }).result();
  } catch (...) {
    // Cancelled by a stop during start-up, or the loop closed.
  }
  if (!core) {
    bool requested;
    {
      std::lock_guard lk(m_);
      requested = is_quitting_;
    }
    if (!requested) fail_start(failure->empty() ? "The core could not be created." : *failure);
    quit();
    return;
  }
  RLOG_INFO("core started");
  std::shared_ptr<sync::SyncMain> sync_main;
  try {
    sync_main = async::run([core, env]() -> async::Awaitable<std::shared_ptr<sync::SyncMain>> {
                  sync::SyncMainConfig config;
                  config.system.app_data_path = core->app_data_path();
                  // Shares the core's ownership: the store lives as long as the core.
                  config.system.settings = std::shared_ptr<core::Settings>(core, core->settings());
                  config.system.host = env.host.value_or(core::default_app_host(env.app_name));
                  config.system.http_client = core->http_client();
                  config.system.data_http_client = core->http_client_for_data();
                  config.register_providers = [](sync::SyncerSystem& system) { gd::register_gd(system); };
                  config.system.profile_name = core->profile_name();
                  config.system.headless = true;
                  config.system.skip_local_scan = core->skip_local_scan();
                  auto main = std::make_shared<sync::SyncMain>(config);
                  main->start();
                  co_return main;
                }).result();
  } catch (const std::exception& e) {
    RLOG_CRITICAL("could not start syncing: {}", e.what());
  }
  {
    std::lock_guard lk(m_);
    core_ = core;
    sync_main_ = sync_main;
    if (is_quitting_) return;  // the stop thread halts what it finds
  }
  if (sync_main) {
    // The socket opens once every stored account's syncer has booted and the
    // sync layer's internal functions are provided, so that no request waits
    // for a function that is not there yet.
    try {
      async::run([sync_main]() { return sync_main->wait_started(); }).result();
      sync_ready_ = true;
    } catch (const std::exception& e) {
      RLOG_CRITICAL("could not start syncing: {}", e.what());
    } catch (...) {
      // Cancelled by a stop during start-up, or the loop closed.
    }
  }
  register_commands(*server);
  {
    std::lock_guard lk(m_);
    if (is_quitting_) return;
  }
  try {
    server->start();
  } catch (const std::exception& e) {
    fail_start(e.what());
    quit();
  }
}

void LinuxApp::fail_start(const std::string& reason) {
  RLOG_CRITICAL("could not start: {}", reason);
  std::lock_guard lk(m_);
  if (!start_error_) start_error_ = reason;
}

std::optional<std::string> LinuxApp::start_error() {
  std::lock_guard lk(m_);
  return start_error_;
}

bool LinuxApp::serving() {
  std::lock_guard lk(m_);
  return server_ && server_->running();
}

void LinuxApp::register_commands(IpcServer& server) {
  CommandContext context;
  context.core = [this] {
    std::lock_guard lk(m_);
    return core_;
  };
  context.sync_ready = [this] { return sync_ready_.load(); };
  // Straight to the app, not through the loop, which is about to stop.
  context.quit = [this] { platforms_.app->quit(); };
  headless::register_commands(server, std::move(context));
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
  std::shared_ptr<sync::SyncMain> sync_main;
  {
    // A core thread still starting the loop finishes that first, so the loop
    // it creates is the one stopped below.
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return loop_settled_; });
    server = server_;
    core = core_;
    sync_main = sync_main_;
  }
  if (server) server->stop();
  if (sync_main) {
    try {
      async::blocking([sync_main] {
        return halt_within([sync_main] { return sync_main->halt(); }, kSyncHaltTimeout, "syncing");
      });
    } catch (const std::exception& e) {
      RLOG_ERROR("While halting syncing: {}", e.what());
    } catch (...) {
    }
  }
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

async::Awaitable<void> halt_within(std::function<async::Awaitable<void>()> halt, double limit, std::string what) {
  auto task = async::spawn([halt]() { return halt(); });
  std::exception_ptr error;
  try {
    if (!co_await task.wait_for(limit)) {
      task.cancel();
      RLOG_ERROR("While halting {}: still running after {:.0f} seconds ({} tasks pending); cancelled", what, limit,
                 async::TaskCore::pending_count());
      co_return;
    }
    co_await task.wait();
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) RLOG_ERROR_TRACE(async::describe(error), "While halting {}", what);
}

namespace {

void report_start(int fd, const std::optional<std::string>& error) {
  std::string text = error ? "ERR " + *error : std::string("OK");
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

int run(const std::string& app_name, std::vector<std::string> args, int report_fd) {
  // Output to a closed pipe (standard error read by `head`, say) must not end
  // the daemon: the write fails and the daemon goes on.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGINT, and SIGTERM and SIGHUP (how service managers and closing terminals
  // stop a process), are taken by a thread of its own (sigwait): the first one
  // stops cleanly, later ones are ignored. Other signals keep their default actions.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto app = std::make_shared<LinuxApp>(app_name, std::move(args));
  std::thread([app, set] {
    pthread_setname_np(pthread_self(), "signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) {
        RLOG_INFO("received signal {}", sig);
        app->quit();
      }
    }
  }).detach();

  app->start();
  const auto error = app->start_error();
  if (report_fd >= 0) {
    // The `start` command waiting for this report also fails when a signal
    // stopped the daemon before it was ready.
    report_start(report_fd, error || app->serving() ? error : std::optional<std::string>("Ruvela was stopped before it was ready."));
  } else if (error) {
    std::fprintf(stderr, "Ruvela could not start: %s\n", error->c_str());
  }
  app->wait_until_stopped();
  return error ? 1 : 0;
}

}  // namespace ruvela::headless
