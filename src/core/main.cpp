#include "core/main.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include "api/app_api.h"
#include "async/bridge.h"
#include "async/clock.h"
#include "core/logs_setup.h"
#include "core/settings.h"
#include "db/errors.h"
#include "utils/log.h"
#include "utils/log_context.h"
#include "utils/media_types.h"

namespace ruvela::core {
namespace {

constexpr double kHaltTimeout = 10.0;
constexpr double kQuitDelay = 4.0;
constexpr double kStartupSettingTimeout = 3.0;

std::shared_ptr<CoreMain> g_core;

std::string random_letters(int n) {
  std::random_device rd;
  std::uniform_int_distribution<int> d(0, 25);
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('a' + d(rd));
  return s;
}

// Creates `path` and its parents; the folder itself is made private (0700).
void make_private_dir(const std::string& path) {
  std::filesystem::create_directories(path);
  if (chmod(path.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + path);
}

// The start-up options as the run header's `env` shows them.
nlohmann::ordered_json environment_json(const Environment& env) {
  const auto text = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
  };
  return {{"app_name", env.app_name},
          {"profile", env.profile},
          {"host", text(env.host)},
          {"ca_path", text(env.ca_path)},
          {"ca_bundle", text(env.ca_bundle)},
          {"endpoints_file", text(env.endpoints_file)},
          {"debug", env.debug},
          {"skip_logs_pruning", env.skip_logs_pruning},
          {"skip_local_scan", env.skip_local_scan},
          {"persist", env.persist},
          {"reset", env.reset},
          {"user_settings_db_path", text(env.user_settings_db_path)},
          {"log_to_stderr", env.log_to_stderr},
          {"headless", env.headless}};
}

}  // namespace

BaseMain::BaseMain(Environment env) : env_(std::move(env)) {}

BaseMain::~BaseMain() = default;

async::Awaitable<void> BaseMain::init() { co_await on_init(); }

async::Awaitable<void> BaseMain::on_init() { co_return; }

async::Awaitable<void> BaseMain::on_halt() { co_return; }

async::Awaitable<void> BaseMain::halt() {
  if (!halt_task_.valid()) halt_task_ = async::spawn([this]() { return on_halt(); });
  auto task = halt_task_;
  std::exception_ptr error;
  try {
    if (!co_await task.wait_for(kHaltTimeout)) {
      task.cancel();
      RLOG_ERROR("While halting Main: timed out after {:.0f} seconds", kHaltTimeout);
      co_return;
    }
    co_await task.wait();
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) RLOG_ERROR_TRACE(async::describe(error), "While halting Main");
}

SettingsMain::SettingsMain(Environment env, Platforms platforms)
    : BaseMain(std::move(env)), platforms_(std::move(platforms)) {
  profile_name_ = env_.profile_name();
  if (env_.user_settings_db_path) {
    // Diagnosis mode: a fresh data folder for this run.
    std::string lower = env_.app_name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    profile_name_ = lower + "-diag-" + random_letters(4);
  }
  app_data_path_ = (std::filesystem::path(platforms_.env->get_app_data_path()) / profile_name_).string();
  make_private_dir(app_data_path_);
}

SettingsMain::~SettingsMain() = default;

async::Awaitable<void> SettingsMain::on_init() {
  co_await BaseMain::on_init();
  const auto db_path = std::filesystem::path(app_data_path_) / "settings.db";
  std::error_code exists_error;
  // A link counts as present (the open below refuses it): no start-at-boot entry for it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(db_path, exists_error))) {
    // First run: start at boot, asked of the platform on a worker, at most 3 s.
    auto app = platforms_.app;
    auto startup = async::exec([app] { app->set_startup_setting(true); });
    if (!co_await startup.wait_for(kStartupSettingTimeout)) {
      RLOG_WARNING("Setting startup setting timed out after {} seconds.", kStartupSettingTimeout);
    } else if (auto e = startup.exception()) {
      RLOG_WARNING("While setting startup setting: {}", async::describe(e));
    }
  }
  auto open = async::exec([db_path] { return std::make_shared<Settings>(db_path); });
  settings_ = co_await open.wait();
  app_settings_ = std::make_shared<AppSettings>(*settings_, platforms_.app);
  auto ui = platforms_.ui;
  app_settings_->bind_setting(AppSetting::SHOW_NOTIFICATIONS, [ui](const nlohmann::ordered_json& v) {
    if (v.is_boolean()) ui->set_notification_setting(v.get<bool>());
  });
  auto provided = app_settings_;
  provisions_.push_back(
      get_app_settings.provide([provided]() -> async::Awaitable<std::shared_ptr<AppSettings>> { co_return provided; }));
  auto settings = app_settings_;
  auto env = env_;
  auto rule = async::exec([settings, env] { return apply_skip_local_scan_rule(env, *settings); });
  skip_local_scan_ = co_await rule.wait();
}

async::Awaitable<void> SettingsMain::on_halt() {
  co_await BaseMain::on_halt();
  if (settings_) settings_->close();
}

LogsMain::LogsMain(Environment env, Platforms platforms) : SettingsMain(std::move(env), std::move(platforms)) {
  LoggingOptions options;
  options.data_dir = app_data_path_;
  options.debug = env_.debug;
  options.skip_logs_pruning = env_.skip_logs_pruning;
  // Attached (a terminal, or start --no-daemon): lines go to standard error.
  // Detached: standard streams go to out.txt, and the log lines with them, so
  // that out.txt tells what the daemon did without opening logs.db.
  options.log_to_stderr = !detached();
  options.text_sink_when_detached = true;
  logging_ = setup_logging(options);
  try {
    log_run_header(platforms_.app->get_app_version(), platforms_.env->get_platform_string(),
                   platforms_.env->get_machine_name(), environment_json(env_));
  } catch (const std::exception& e) {
    RLOG_ERROR("While setting up logging: {}", e.what());
  }
  // Task creation traces cost time; kept only for the most verbose level.
  async::set_debug_mode(env_.debug >= 2);
}

LogsMain::~LogsMain() = default;

void LogsMain::close_logging() {
  if (logging_) logging_->close();
}

CoreMain::CoreMain(Environment env, Platforms platforms) : HTTPMain(std::move(env), std::move(platforms)) {
  utils::init_media_types();
  // Platform services as internal API functions (plain: they run on the pool).
  auto app = platforms_.app;
  auto ui = platforms_.ui;
  auto env_platform = platforms_.env;
  provisions_.push_back(api::app::quit.provide_plain([app] { app->quit(); }));
  provisions_.push_back(api::app::get_version.provide_plain([app] { return app->get_app_version(); }));
  provisions_.push_back(api::desktop::display_notification.provide_plain(
      [ui](std::string message, std::string action, bool important) { ui->display_notification(message, action, important); }));
  provisions_.push_back(api::desktop::get_platform_pair.provide_plain([env_platform] { return env_platform->get_platform_pair(); }));
  provisions_.push_back(api::desktop::get_storages.provide_plain(
      [env_platform](bool include_remote, bool allow_duplicates) { return env_platform->get_storages(include_remote, allow_duplicates); }));
  provisions_.push_back(api::desktop::get_app_version.provide_plain([app] { return app->get_app_version(); }));
  provisions_.push_back(api::desktop::get_platform_string.provide_plain([env_platform] { return env_platform->get_platform_string(); }));
  provisions_.push_back(api::desktop::get_user_agent_platform.provide_plain([env_platform] { return env_platform->get_user_agent_platform(); }));
}

async::Awaitable<std::shared_ptr<CoreMain>> init_core(Environment env, Platforms platforms,
                                                      std::shared_ptr<std::string> failure) {
  auto ui = platforms.ui;
  std::string app = env.app_name;
  if (!app.empty()) app[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(app[0])));
  std::exception_ptr error;
  try {
    auto core = std::make_shared<CoreMain>(std::move(env), std::move(platforms));
    co_await core->init();
    g_core = core;
    co_return core;
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  std::string message = "An unexpected critical error occurred. Will quit now.";
  std::string reason;
  bool critical = false;
  try {
    std::rethrow_exception(error);
  } catch (const db::DBLockedError&) {
    RLOG_INFO("DB is locked!");
    message = "It seems that another " + app + " app is currently running. Will quit now.";
    reason = "It seems that another " + app + " app is currently running: its settings database is locked.";
  } catch (const std::exception& e) {
    critical = true;
    reason = std::string("An unexpected critical error occurred: ") + e.what();
  } catch (...) {
    critical = true;
    reason = "An unexpected critical error occurred.";
  }
  if (critical) {
    log::ScopedLogContext trace({.account_id = {}, .email = {}, .exc_text = async::describe(error), .extras = {}});
    RLOG_CRITICAL("while creating Core main");
  }
  if (failure) *failure = reason;
  ui->display_notification(message, "", true);
  co_await async::sleep(kQuitDelay);
  co_return nullptr;
}

std::shared_ptr<CoreMain> current_core() { return g_core; }

}  // namespace ruvela::core
