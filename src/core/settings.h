#pragma once
// The settings store: "settings.db" in the app data folder, with the account
// list, the paused flag and the application settings.
//
//   SettingsDB    the SQLite database class (tables `accounts`, `settings`,
//                 schema version 2).
//   Settings      opens SettingsDB for use from any thread (each call
//                 serialised), recovering from a damaged file.
//   AppSettings   the typed application settings: defaults, validation of
//                 every write, the proxy record, settings kept by the
//                 platform (run_on_startup) and change callbacks.
//   apply_skip_local_scan_rule: the start-up rule of skip_local_scan.
// The control-socket commands of the settings are in headless/commands.h.
//
// Secrets (the proxy password, account tokens and client secrets) are
// ConcealedStr: they are stored in the 0600 database file and appear in no
// log line, error message or reply (the proxy password shows as "***").

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <nlohmann/json.hpp>

#include "api/error.h"
#include "core/environment.h"
#include "core/platform.h"
#include "db/sqlite_db.h"
#include "db/table.h"
#include "utils/concealed.h"
#include "utils/string_enum.h"

namespace ruvela::core {

// ---- enumerations and records ----

enum class AppSetting {
  RUN_ON_STARTUP,
  SHOW_NOTIFICATIONS,
  ALLOW_ANALYTICS,
  ANALYTICS_CLIENT_ID,
  PROXY_CONFIG,
  ACTIVITY_PREF,
  APP_WINDOW_SIZE,
  APP_WINDOW_POSITION,
  ZOOM,
  SKIP_LOCAL_SCAN,
  SHOW_SYMLINK_PROMPTS,
  MISSING_FILE_BEHAVIOR,
  SHOW_MISSING_FILE_BEHAVIOR_NOTIF,
  APP_THEME_COLOR,
};
RUVELA_ENUM_TEXTS(AppSetting, {AppSetting::RUN_ON_STARTUP, "run_on_startup"},
                  {AppSetting::SHOW_NOTIFICATIONS, "show_notifications"},
                  {AppSetting::ALLOW_ANALYTICS, "allow_analytics"},
                  {AppSetting::ANALYTICS_CLIENT_ID, "analytics_client_id"},
                  {AppSetting::PROXY_CONFIG, "proxy_config"}, {AppSetting::ACTIVITY_PREF, "activity_pref"},
                  {AppSetting::APP_WINDOW_SIZE, "app_window_size"},
                  {AppSetting::APP_WINDOW_POSITION, "app_window_position"}, {AppSetting::ZOOM, "zoom"},
                  {AppSetting::SKIP_LOCAL_SCAN, "skip_local_scan"},
                  {AppSetting::SHOW_SYMLINK_PROMPTS, "show_symlink_prompts"},
                  {AppSetting::MISSING_FILE_BEHAVIOR, "missing_file_behavior"},
                  {AppSetting::SHOW_MISSING_FILE_BEHAVIOR_NOTIF, "show_missing_file_behavior_notif"},
                  {AppSetting::APP_THEME_COLOR, "app_theme_color"})

enum class MissingFileBehavior { UNSYNC, DELETE };
RUVELA_ENUM_TEXTS(MissingFileBehavior, {MissingFileBehavior::UNSYNC, "UNSYNC"}, {MissingFileBehavior::DELETE, "DELETE"})

enum class AppThemeColor { DARK, LIGHT, SYSTEM };
RUVELA_ENUM_TEXTS(AppThemeColor, {AppThemeColor::DARK, "DARK"}, {AppThemeColor::LIGHT, "LIGHT"},
                  {AppThemeColor::SYSTEM, "SYSTEM"})

enum class ProxyMode { NONE, SYSTEM, MANUAL };
RUVELA_ENUM_TEXTS(ProxyMode, {ProxyMode::NONE, "NONE"}, {ProxyMode::SYSTEM, "SYSTEM"}, {ProxyMode::MANUAL, "MANUAL"})

enum class ProxyType { HTTP, HTTPS, SOCKS4, SOCKS5 };
RUVELA_ENUM_TEXTS(ProxyType, {ProxyType::HTTP, "HTTP"}, {ProxyType::HTTPS, "HTTPS"}, {ProxyType::SOCKS4, "SOCKS4"},
                  {ProxyType::SOCKS5, "SOCKS5"})

// The proxy setting. Its JSON form through records.h (replies, logs) shows the
// password as "***"; only proxy_config_to_stored_json() reveals it.
struct ProxyConfig {
  ProxyMode mode = ProxyMode::SYSTEM;
  std::optional<ProxyType> type = std::nullopt;
  std::optional<std::string> host = std::nullopt;
  std::optional<int> port = std::nullopt;
  std::optional<std::string> username = std::nullopt;
  std::optional<utils::ConcealedStr> password = std::nullopt;
  bool operator==(const ProxyConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProxyConfig, (), (mode, type, host, port, username, password))

struct ActivityPref {
  std::map<std::string, bool> filtered_types = {};
  std::map<std::string, bool> filtered_accounts = {};
  std::map<std::string, bool> starred_types = {};
  bool operator==(const ActivityPref&) const = default;
};
BOOST_DESCRIBE_STRUCT(ActivityPref, (), (filtered_types, filtered_accounts, starred_types))

// One row of the account list. Credentials live in `secrets` (concealed);
// `extras` holds the other provider- and login-specific data. Both are kept
// in the one "extras" JSON column.
struct StoredAccount {
  std::string cloud = {};  // "gd", "od" or "dx"
  std::string id = {};
  std::string email = {};
  std::string name = {};
  std::optional<std::string> photo_url = std::nullopt;
  nlohmann::ordered_json extras = nlohmann::ordered_json::object();
  std::map<std::string, utils::ConcealedStr> secrets = {};
  double added_at = 0;  // seconds since the epoch; stored to the whole second
  bool read_only = false;
  bool operator==(const StoredAccount&) const = default;
};
BOOST_DESCRIBE_STRUCT(StoredAccount, (), (cloud, id, email, name, photo_url, extras, secrets, added_at, read_only))

// Keys of an account's extras that hold credentials; they are read into
// StoredAccount::secrets and refused in StoredAccount::extras.
inline constexpr std::string_view kSecretExtraKeys[] = {"refresh_token", "access_token", "api_secret",
                                                        "client_secret"};

// ---- errors (API kinds: they travel to the control socket as they are) ----

// A key that names no application setting.
class UnknownSettingError : public api::Error {
 public:
  using api::Error::Error;
  std::string_view type() const override { return "UnknownSettingError"; }
};

// A value of the wrong kind for its setting. The message names the setting
// and what it accepts, never the value itself.
class InvalidSettingValueError : public api::Error {
 public:
  using api::Error::Error;
  std::string_view type() const override { return "InvalidSettingValueError"; }
};

// ---- proxy record conversions (pure) ----

// {"mode": …, "type": …, "host": …, "port": …, "username": …, "password": …}
// with the real password: the stored form. Never log it.
nlohmann::ordered_json proxy_config_to_stored_json(const ProxyConfig& config);
// Builds and checks a record from a map of the six fields (absent or null
// fields are absent). Throws InvalidSettingValueError for any other member, a
// field of the wrong kind, an unknown mode or type, a port outside 1-65535, a
// host with spaces or control characters, or MANUAL without type, host and port.
ProxyConfig proxy_config_from_json(const nlohmann::ordered_json& value);

// ---- the database ----

// The settings database (schema version 2). Opening behaves as db::SqliteDB
// (0600 file, exclusive lock: DBLockedError while another process holds it,
// DBCorruptedError for a damaged file). Same thread rule as db::SqliteDB.
class SettingsDB : public db::SqliteDB {
 public:
  static constexpr int kVersion = 2;
  explicit SettingsDB(std::filesystem::path path, db::OpenOptions options = {});

  db::Table accounts{*this,
                     "accounts",
                     {"id TEXT NOT NULL PRIMARY KEY", "cloud TEXT NOT NULL", "email TEXT NOT NULL",
                      "name TEXT NOT NULL", "photo_url TEXT", "read_only BOOLEAN NOT NULL DEFAULT 0",
                      "extras JSON NOT NULL", "added_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"}};
  db::KeyValueTable settings{*this, "settings"};

  // The stored value, or `fallback` when absent.
  std::optional<nlohmann::ordered_json> get(std::string_view key,
                                            std::optional<nlohmann::ordered_json> fallback = std::nullopt);
  void set(std::string_view key, const nlohmann::ordered_json& value);
  void unset(std::string_view key);

  // Updates the row of that id, or inserts it. Throws std::invalid_argument
  // when `extras` is not an object or holds one of kSecretExtraKeys.
  void add_account(const StoredAccount& account);
  // Oldest added_at first (then in insertion order).
  std::vector<StoredAccount> get_accounts();
  std::optional<StoredAccount> get_account(std::string_view account_id);
  void remove_account(std::string_view account_id);

 protected:
  // Version 1 had the same tables: nothing to change.
  UpgradeSteps upgrade_steps() override;
};

// ---- the thin settings object ----

struct SettingsOptions {
  // Make the folder that holds the file private (0700), also when it exists
  // with looser modes. Off for a file the user pointed at (diagnosis mode).
  bool private_folder = true;
  std::chrono::milliseconds busy_timeout{2000};
};

// Creates `path` with its parents and sets the folder itself to 0700. Throws
// std::system_error when it cannot; refuses (std::system_error, ENOTDIR) a
// path that exists and is not a folder.
void ensure_private_folder(const std::filesystem::path& path);

// The settings database, opened for use from any thread; every call is
// serialised by the database's lock.
class Settings {
 public:
  // Makes the folder private (see SettingsOptions), then runs the installer on
  // the file, closes it and opens it for use from any thread. A damaged file
  // is logged, moved aside ("<name>.corrupt-<time>") and replaced by a fresh
  // one. Throws db::DBLockedError while another process holds the file, and
  // db::DBError (or std::system_error for the folder) for other failures.
  explicit Settings(std::filesystem::path db_path, SettingsOptions options = {});

  const std::filesystem::path& path() const { return path_; }
  // Where a damaged file found at opening was moved, when one was.
  const std::optional<std::filesystem::path>& moved_aside() const { return moved_aside_; }

  void close() noexcept;

  void add_account(const StoredAccount& account) { db_->add_account(account); }
  std::vector<StoredAccount> get_accounts() { return db_->get_accounts(); }
  std::optional<StoredAccount> get_account(std::string_view id) { return db_->get_account(id); }
  void remove_account(std::string_view id) { db_->remove_account(id); }

  // "paused", false by default; a stored value that is not a boolean reads false.
  bool get_paused();
  void set_paused(bool paused);

  // Sign-in attempts in progress (state and PKCE verifier per attempt), kept
  // so that a restart between the sign-in address and the pasted code loses
  // nothing. Secrets: never logged.
  nlohmann::ordered_json get_login_attempts();
  void set_login_attempts(const nlohmann::ordered_json& attempts);

  // The stored JSON of a setting (real secrets inside: never log it), or
  // `fallback` when absent. No validation here: AppSettings validates.
  std::optional<nlohmann::ordered_json> get_setting(AppSetting setting,
                                                    std::optional<nlohmann::ordered_json> fallback = std::nullopt);
  void save_setting(AppSetting setting, const nlohmann::ordered_json& value);
  void unset_setting(AppSetting setting);

  SettingsDB& db() { return *db_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<SettingsDB> db_;
  std::optional<std::filesystem::path> moved_aside_;
};

// ---- the application settings service ----

// Runs a job later on the core loop. The default posts it to the loop;
// tests pass their own.
using Scheduler = std::function<void(std::function<void()>)>;
Scheduler loop_scheduler();

// The typed application settings over a Settings object.
//
// Values cross this interface in their public JSON form: booleans, numbers,
// texts, enumeration texts, null for an absent text, the ProxyConfig map with
// the password as "***" (null when there is none), the ActivityPref map.
//
// Threads: any thread; reads go to the database every time (no cache), so a
// value saved by one thread is seen by the next read of another. Calls for
// RUN_ON_STARTUP block in the platform adapter: call them off the core loop.
// Callbacks run through the scheduler (the core loop), never inline.
class AppSettings {
 public:
  AppSettings(Settings& settings, std::shared_ptr<AppPlatform> platform, Scheduler scheduler = loop_scheduler());

  // The setting named `key`, or absent.
  static std::optional<AppSetting> parse_key(std::string_view key);
  // The default's public form; null for settings without a default.
  static nlohmann::ordered_json default_value(AppSetting setting);

  // RUN_ON_STARTUP: the platform's answer (its errors propagate). Otherwise
  // the stored value, or the default when absent. A stored value of the wrong
  // kind (written by something else) is logged by key and reads as the default.
  nlohmann::ordered_json get_setting(AppSetting setting);
  // Throws UnknownSettingError for a key that is no setting.
  nlohmann::ordered_json get_setting(std::string_view key);
  // Every setting in table order. A platform failure for RUN_ON_STARTUP is
  // logged and gives null, so one broken adapter does not hide the rest.
  nlohmann::ordered_json get_settings();

  // Checks `value` against the setting's kind, then stores it (RUN_ON_STARTUP:
  // tells the platform), then schedules the bound callback with the value read
  // back. Throws UnknownSettingError / InvalidSettingValueError with nothing
  // stored; platform errors propagate (the adapter changes nothing on failure).
  void save_setting(AppSetting setting, const nlohmann::ordered_json& value);
  void save_setting(std::string_view key, const nlohmann::ordered_json& value);
  // Checks every entry first, then saves them in order; one bad entry stores none.
  void save_settings(const std::vector<std::pair<AppSetting, nlohmann::ordered_json>>& changes);

  // Typed forms. get_proxy_config() carries the real password (concealed).
  ProxyConfig get_proxy_config();
  void save_proxy_config(const ProxyConfig& config);
  ActivityPref get_activity_pref();
  // The boolean settings; anything else throws InvalidSettingValueError.
  bool get_bool(AppSetting setting);

  // Binds one callback to the setting (a later bind replaces it) and schedules
  // a first call with the current value; later saves of the setting schedule
  // it again with the new value. Any thread.
  void bind_setting(AppSetting setting, std::function<void(const nlohmann::ordered_json&)> callback);
  // The proxy source's form: the typed record with the real password.
  void bind_proxy_config(std::function<void(const ProxyConfig&)> callback);
  void unbind_setting(AppSetting setting);

 private:
  using Notifier = std::function<std::function<void()>()>;  // reads back, gives the job to schedule
  // The stored JSON of a checked value (the proxy record with its password).
  nlohmann::ordered_json checked_stored_form(AppSetting setting, const nlohmann::ordered_json& value);
  void store(AppSetting setting, const nlohmann::ordered_json& stored);
  void notify(AppSetting setting);
  void bind(AppSetting setting, Notifier notifier);

  Settings& settings_;
  std::shared_ptr<AppPlatform> platform_;
  Scheduler scheduler_;
  std::mutex bindings_mutex_;
  std::map<AppSetting, Notifier> bindings_;
};

// The start-up rule of the `skip_local_scan` option: the effective value is
// the stored setting; the option makes it true for this run; with `reset` as
// well, the setting goes back to its default (false), which is stored and
// used; otherwise with `persist`, true is stored. `persist` and `reset` do
// nothing without the option. Gives the effective value.
bool apply_skip_local_scan_rule(const Environment& env, AppSettings& settings);

}  // namespace ruvela::core
