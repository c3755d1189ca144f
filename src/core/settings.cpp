#include "core/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "async/loop.h"
#include "utils/log.h"
#include "utils/records.h"

namespace ruvela::core {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kPausedKey = "paused";
constexpr std::size_t kMaxTextLength = 4096;

// A name from a request, fit to quote in a message: short plain words only.
std::string quoted_name(std::string_view name) {
  const bool plain = !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return plain ? "'" + std::string(name) + "'" : std::string("(a name that is not a plain word)");
}

[[noreturn]] void invalid(std::string message) { throw InvalidSettingValueError(std::move(message)); }

bool has_control_or_space(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

// A null or absent member gives absent; a text of the wrong kind is refused.
std::optional<std::string> optional_text(const ordered_json& object, const char* field, const char* owner) {
  auto it = object.find(field);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) invalid(fmt::format("{}.{} must be a text or null.", owner, field));
  auto text = it->get<std::string>();
  if (text.size() > kMaxTextLength) invalid(fmt::format("{}.{} is too long.", owner, field));
  return text;
}

template <class E>
std::optional<E> optional_enum(const ordered_json& object, const char* field, const char* owner) {
  auto it = object.find(field);
  if (it == object.end() || it->is_null()) return std::nullopt;
  std::optional<E> value;
  if (it->is_string()) value = utils::from_text<E>(it->get_ref<const std::string&>());
  if (!value) invalid(fmt::format("{}.{} must be one of {}.", owner, field, utils::allowed_texts<E>()));
  return value;
}

enum class Kind { Platform, Bool, OptText, Proxy, Activity, Pair, Number, MissingFile, Theme };

Kind kind_of(AppSetting s) {
  switch (s) {
    case AppSetting::RUN_ON_STARTUP: return Kind::Platform;
    case AppSetting::SHOW_NOTIFICATIONS:
    case AppSetting::ALLOW_ANALYTICS:
    case AppSetting::SKIP_LOCAL_SCAN:
    case AppSetting::SHOW_SYMLINK_PROMPTS:
    case AppSetting::SHOW_MISSING_FILE_BEHAVIOR_NOTIF: return Kind::Bool;
    case AppSetting::ANALYTICS_CLIENT_ID: return Kind::OptText;
    case AppSetting::PROXY_CONFIG: return Kind::Proxy;
    case AppSetting::ACTIVITY_PREF: return Kind::Activity;
    case AppSetting::APP_WINDOW_SIZE:
    case AppSetting::APP_WINDOW_POSITION: return Kind::Pair;
    case AppSetting::ZOOM: return Kind::Number;
    case AppSetting::MISSING_FILE_BEHAVIOR: return Kind::MissingFile;
    case AppSetting::APP_THEME_COLOR: return Kind::Theme;
  }
  std::abort();
}

std::map<std::string, bool> bool_map(const ordered_json& object, const char* field) {
  std::map<std::string, bool> out;
  auto it = object.find(field);
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_object()) invalid(fmt::format("activity_pref.{} must be a map of booleans.", field));
  for (const auto& [key, value] : it->items()) {
    if (!value.is_boolean()) invalid(fmt::format("activity_pref.{} must be a map of booleans.", field));
    out[key] = value.get<bool>();
  }
  return out;
}

ActivityPref activity_pref_from_json(const ordered_json& value) {
  if (!value.is_object()) invalid("activity_pref must be a map.");
  for (const auto& [key, _] : value.items()) {
    if (key != "filtered_types" && key != "filtered_accounts" && key != "starred_types") {
      invalid(fmt::format("activity_pref has no field {}; fields: filtered_types, filtered_accounts, starred_types.",
                          quoted_name(key)));
    }
  }
  return {bool_map(value, "filtered_types"), bool_map(value, "filtered_accounts"), bool_map(value, "starred_types")};
}

// UTC text "%Y-%m-%d %H:%M:%S" of whole seconds, and back.
std::string utc_text(double seconds) {
  const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::optional<double> parse_utc_text(const std::string& text) {
  std::tm tm{};
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &tail) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm));
}

bool is_secret_key(std::string_view key) {
  return std::ranges::find(kSecretExtraKeys, key) != std::end(kSecretExtraKeys);
}

StoredAccount account_from_row(const db::Row& row) {
  StoredAccount a;
  a.id = row.get<std::string>("id");
  a.cloud = row.get<std::string>("cloud");
  a.email = row.get<std::string>("email");
  a.name = row.get<std::string>("name");
  a.photo_url = row.get<std::optional<std::string>>("photo_url");
  a.read_only = row.get<bool>("read_only");
  const auto added = row.get<std::string>("added_at");
  if (auto seconds = parse_utc_text(added)) {
    a.added_at = *seconds;
  } else {
    RLOG_WARNING("Account {} has an unreadable added_at; reading it as 0.", a.id);
  }
  const auto extras = row.get<ordered_json>("extras");
  if (!extras.is_object()) {
    RLOG_WARNING("Account {} has extras that are not a map; reading them as empty.", a.id);
    return a;
  }
  for (const auto& [key, value] : extras.items()) {
    if (!is_secret_key(key)) {
      a.extras[key] = value;
    } else if (value.is_string()) {
      a.secrets.emplace(key, utils::ConcealedStr(value.get<std::string>()));
    } else if (!value.is_null()) {
      a.secrets.emplace(key, utils::ConcealedStr(value.dump()));
    }
  }
  return a;
}

}  // namespace

// ---- proxy record ----

ordered_json proxy_config_to_stored_json(const ProxyConfig& c) {
  ordered_json j = ordered_json::object();
  j["mode"] = utils::to_text(c.mode);
  j["type"] = c.type ? ordered_json(utils::to_text(*c.type)) : ordered_json(nullptr);
  j["host"] = c.host ? ordered_json(*c.host) : ordered_json(nullptr);
  j["port"] = c.port ? ordered_json(*c.port) : ordered_json(nullptr);
  j["username"] = c.username ? ordered_json(*c.username) : ordered_json(nullptr);
  j["password"] = c.password ? ordered_json(c.password->reveal()) : ordered_json(nullptr);
  return j;
}

ProxyConfig proxy_config_from_json(const ordered_json& value) {
  static constexpr const char* kOwner = "proxy_config";
  if (!value.is_object()) invalid("proxy_config must be a map with the fields mode, type, host, port, username, password.");
  for (const auto& [key, _] : value.items()) {
    if (key != "mode" && key != "type" && key != "host" && key != "port" && key != "username" && key != "password") {
      invalid(fmt::format("proxy_config has no field {}; fields: mode, type, host, port, username, password.",
                          quoted_name(key)));
    }
  }
  ProxyConfig c;
  auto mode = optional_enum<ProxyMode>(value, "mode", kOwner);
  if (!mode) invalid(fmt::format("proxy_config.mode is required: one of {}.", utils::allowed_texts<ProxyMode>()));
  c.mode = *mode;
  c.type = optional_enum<ProxyType>(value, "type", kOwner);
  c.host = optional_text(value, "host", kOwner);
  if (c.host && (c.host->empty() || c.host->size() > 255 || has_control_or_space(*c.host) ||
                 c.host->find_first_of("/@?#") != std::string::npos)) {
    invalid("proxy_config.host must be a host name or address, without spaces, '/', '@', '?' or '#'.");
  }
  if (auto it = value.find("port"); it != value.end() && !it->is_null()) {
    const bool whole = it->is_number_integer() || it->is_number_unsigned();
    if (!whole || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > 65535) {
      invalid("proxy_config.port must be a whole number from 1 to 65535.");
    }
    c.port = it->get<int>();
  }
  c.username = optional_text(value, "username", kOwner);
  c.password = utils::conceal(optional_text(value, "password", kOwner));
  if (c.mode == ProxyMode::MANUAL && (!c.type || !c.host || !c.port)) {
    invalid("A MANUAL proxy_config needs type, host and port.");
  }
  return c;
}

// ---- SettingsDB ----

SettingsDB::SettingsDB(std::filesystem::path path, db::OpenOptions options)
    : SqliteDB("SettingsDB", kVersion, std::move(path), options) {}

SettingsDB::UpgradeSteps SettingsDB::upgrade_steps() {
  return {{1, [] { return 2; }}};
}

std::optional<ordered_json> SettingsDB::get(std::string_view key, std::optional<ordered_json> fallback) {
  if (auto value = settings.get(key)) return value;
  return fallback;
}

void SettingsDB::set(std::string_view key, const ordered_json& value) { settings.set(key, value); }

void SettingsDB::unset(std::string_view key) { settings.unset(key); }

void SettingsDB::add_account(const StoredAccount& a) {
  if (!a.extras.is_object()) throw std::invalid_argument("Account extras must be a map.");
  ordered_json extras = a.extras;
  for (const auto& [key, _] : a.extras.items()) {
    if (is_secret_key(key)) {
      throw std::invalid_argument(fmt::format("Account extras must not hold '{}': keep it in the secrets.", key));
    }
  }
  for (const auto& [key, secret] : a.secrets) extras[key] = secret.reveal();
  accounts.update_or_insert({{"cloud", a.cloud},
                             {"email", a.email},
                             {"name", a.name},
                             {"photo_url", a.photo_url},
                             {"read_only", a.read_only},
                             {"extras", extras},
                             {"added_at", utc_text(a.added_at)}},
                            {{"id", a.id}});
}

std::vector<StoredAccount> SettingsDB::get_accounts() {
  std::vector<StoredAccount> out;
  for (const auto& row : get_all("SELECT * FROM accounts ORDER BY added_at, rowid")) out.push_back(account_from_row(row));
  return out;
}

std::optional<StoredAccount> SettingsDB::get_account(std::string_view account_id) {
  auto row = accounts.select_first({}, {{"id", account_id}});
  if (!row) return std::nullopt;
  return account_from_row(*row);
}

void SettingsDB::remove_account(std::string_view account_id) { accounts.remove({{"id", account_id}}); }

// ---- Settings ----

void ensure_private_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw std::system_error(ec, "create folder " + path.string());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path.string());
  if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), path.string());
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
  }
}

Settings::Settings(std::filesystem::path db_path, SettingsOptions options) : path_(std::move(db_path)) {
  if (options.private_folder && path_.has_parent_path()) ensure_private_folder(path_.parent_path());
  db::OpenOptions open_options;
  open_options.busy_timeout = options.busy_timeout;
  const auto install = [&] {
    SettingsDB db(path_, open_options);
    db.install();
  };
  try {
    install();
  } catch (const db::DBCorruptedError& e) {
    RLOG_ERROR("The settings database {} is damaged: {} Keeping it aside and starting a fresh one.", path_.string(),
               e.what());
    moved_aside_ = db::move_corrupted_aside(path_);
    if (moved_aside_) RLOG_ERROR("The damaged settings database was moved to {}", moved_aside_->string());
    install();
  }
  open_options.allow_other_threads = true;
  db_ = std::make_unique<SettingsDB>(path_, open_options);
}

void Settings::close() noexcept {
  if (db_) db_->close();
}

bool Settings::get_paused() {
  auto value = db_->get(kPausedKey);
  if (value && !value->is_boolean()) RLOG_WARNING("The stored paused state is not a boolean; reading false.");
  return value && value->is_boolean() && value->get<bool>();
}

void Settings::set_paused(bool paused) { db_->set(kPausedKey, paused); }

nlohmann::ordered_json Settings::get_login_attempts() {
  auto value = db_->get("login_attempts");
  return value && value->is_object() ? *value : ordered_json::object();
}

void Settings::set_login_attempts(const ordered_json& attempts) { db_->set("login_attempts", attempts); }

std::optional<ordered_json> Settings::get_setting(AppSetting setting, std::optional<ordered_json> fallback) {
  return db_->get(utils::to_text(setting), std::move(fallback));
}

void Settings::save_setting(AppSetting setting, const ordered_json& value) { db_->set(utils::to_text(setting), value); }

void Settings::unset_setting(AppSetting setting) { db_->unset(utils::to_text(setting)); }

// ---- AppSettings ----

Scheduler loop_scheduler() {
  return [](std::function<void()> job) {
    auto guarded = [job = std::move(job)] {
      try {
        job();
      } catch (const std::exception& e) {
        RLOG_ERROR("A setting callback failed: {}", e.what());
      }
    };
    if (!async::post_to_loop(guarded)) async::detail::send_job(std::move(guarded));
  };
}

AppSettings::AppSettings(Settings& settings, std::shared_ptr<AppPlatform> platform, Scheduler scheduler)
    : settings_(settings), platform_(std::move(platform)), scheduler_(std::move(scheduler)) {}

std::optional<AppSetting> AppSettings::parse_key(std::string_view key) { return utils::from_text<AppSetting>(key); }

ordered_json AppSettings::default_value(AppSetting setting) {
  switch (setting) {
    case AppSetting::SHOW_NOTIFICATIONS:
    case AppSetting::ALLOW_ANALYTICS:
    case AppSetting::SHOW_SYMLINK_PROMPTS:
    case AppSetting::SHOW_MISSING_FILE_BEHAVIOR_NOTIF: return true;
    case AppSetting::SKIP_LOCAL_SCAN: return false;
    case AppSetting::PROXY_CONFIG: return utils::to_json_value(ProxyConfig{});
    case AppSetting::ACTIVITY_PREF: return utils::to_json_value(ActivityPref{});
    case AppSetting::ZOOM: return 1;
    case AppSetting::MISSING_FILE_BEHAVIOR: return utils::to_text(MissingFileBehavior::DELETE);
    case AppSetting::APP_THEME_COLOR: return utils::to_text(AppThemeColor::LIGHT);
    case AppSetting::RUN_ON_STARTUP:
    case AppSetting::ANALYTICS_CLIENT_ID:
    case AppSetting::APP_WINDOW_SIZE:
    case AppSetting::APP_WINDOW_POSITION: return nullptr;
  }
  std::abort();
}

ordered_json AppSettings::checked_stored_form(AppSetting setting, const ordered_json& value) {
  const auto key = utils::to_text(setting);
  switch (kind_of(setting)) {
    case Kind::Platform:
    case Kind::Bool:
      if (!value.is_boolean()) invalid(fmt::format("Setting '{}' takes a boolean (true or false).", key));
      return value;
    case Kind::OptText:
      if (!value.is_null() && !value.is_string()) invalid(fmt::format("Setting '{}' takes a text or null.", key));
      if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxTextLength) {
        invalid(fmt::format("Setting '{}' is too long.", key));
      }
      return value;
    case Kind::Proxy: {
      ProxyConfig config = proxy_config_from_json(value);
      // "***" is how replies show the stored password: sent back unchanged, it
      // keeps the stored password rather than becoming the password.
      if (config.password && *config.password == std::string_view("***")) config.password = get_proxy_config().password;
      return proxy_config_to_stored_json(config);
    }
    case Kind::Activity: return utils::to_json_value(activity_pref_from_json(value));
    case Kind::Pair:
      if (!value.is_null() &&
          !(value.is_array() && value.size() == 2 && value[0].is_number() && value[1].is_number())) {
        invalid(fmt::format("Setting '{}' takes a pair of numbers or null.", key));
      }
      return value;
    case Kind::Number:
      if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() <= 0) {
        invalid(fmt::format("Setting '{}' takes a positive number.", key));
      }
      return value;
    case Kind::MissingFile:
      if (!value.is_string() || !utils::from_text<MissingFileBehavior>(value.get_ref<const std::string&>())) {
        invalid(fmt::format("Setting '{}' takes one of {}.", key, utils::allowed_texts<MissingFileBehavior>()));
      }
      return value;
    case Kind::Theme:
      if (!value.is_string() || !utils::from_text<AppThemeColor>(value.get_ref<const std::string&>())) {
        invalid(fmt::format("Setting '{}' takes one of {}.", key, utils::allowed_texts<AppThemeColor>()));
      }
      return value;
  }
  std::abort();
}

ordered_json AppSettings::get_setting(AppSetting setting) {
  if (setting == AppSetting::RUN_ON_STARTUP) return platform_->get_startup_setting();
  auto stored = settings_.get_setting(setting);
  if (!stored) return default_value(setting);
  try {
    if (setting == AppSetting::PROXY_CONFIG) return utils::to_json_value(proxy_config_from_json(*stored));
    return checked_stored_form(setting, *stored);
  } catch (const InvalidSettingValueError& e) {
    RLOG_WARNING("The stored value of setting '{}' is not valid ({}); using its default.", utils::to_text(setting),
                 e.what());
    return default_value(setting);
  }
}

ordered_json AppSettings::get_setting(std::string_view key) {
  auto setting = parse_key(key);
  if (!setting) throw UnknownSettingError(fmt::format("There is no setting named {}.", quoted_name(key)));
  return get_setting(*setting);
}

ordered_json AppSettings::get_settings() {
  ordered_json out = ordered_json::object();
  for (AppSetting setting : utils::all_values<AppSetting>()) {
    const std::string key(utils::to_text(setting));
    try {
      out[key] = get_setting(setting);
    } catch (const std::exception& e) {
      if (setting != AppSetting::RUN_ON_STARTUP) throw;
      RLOG_ERROR("While reading the startup setting: {}", e.what());
      out[key] = nullptr;
    }
  }
  return out;
}

void AppSettings::store(AppSetting setting, const ordered_json& stored) {
  if (setting == AppSetting::RUN_ON_STARTUP) {
    platform_->set_startup_setting(stored.get<bool>());
  } else {
    settings_.save_setting(setting, stored);
  }
  notify(setting);
}

void AppSettings::save_setting(AppSetting setting, const ordered_json& value) {
  store(setting, checked_stored_form(setting, value));
}

void AppSettings::save_setting(std::string_view key, const ordered_json& value) {
  auto setting = parse_key(key);
  if (!setting) throw UnknownSettingError(fmt::format("There is no setting named {}.", quoted_name(key)));
  save_setting(*setting, value);
}

void AppSettings::save_settings(const std::vector<std::pair<AppSetting, ordered_json>>& changes) {
  std::vector<std::pair<AppSetting, ordered_json>> checked;
  for (const auto& [setting, value] : changes) checked.emplace_back(setting, checked_stored_form(setting, value));
  for (const auto& [setting, stored] : checked) store(setting, stored);
}

ProxyConfig AppSettings::get_proxy_config() {
  auto stored = settings_.get_setting(AppSetting::PROXY_CONFIG);
  if (!stored) return {};
  try {
    return proxy_config_from_json(*stored);
  } catch (const InvalidSettingValueError& e) {
    RLOG_WARNING("The stored value of setting 'proxy_config' is not valid ({}); using its default.", e.what());
    return {};
  }
}

void AppSettings::save_proxy_config(const ProxyConfig& config) {
  // Through the checks, as a request would be: a typed record can still hold a bad port.
  store(AppSetting::PROXY_CONFIG, proxy_config_to_stored_json(proxy_config_from_json(proxy_config_to_stored_json(config))));
}

ActivityPref AppSettings::get_activity_pref() { return activity_pref_from_json(get_setting(AppSetting::ACTIVITY_PREF)); }

bool AppSettings::get_bool(AppSetting setting) {
  const auto kind = kind_of(setting);
  if (kind != Kind::Bool && kind != Kind::Platform) {
    invalid(fmt::format("Setting '{}' is not a boolean.", utils::to_text(setting)));
  }
  return get_setting(setting).get<bool>();
}

void AppSettings::notify(AppSetting setting) {
  Notifier notifier;
  {
    std::lock_guard lock(bindings_mutex_);
    auto it = bindings_.find(setting);
    if (it == bindings_.end()) return;
    notifier = it->second;
  }
  // The value is already stored: a failing read-back must not make the save look failed.
  try {
    scheduler_(notifier());
  } catch (const std::exception& e) {
    RLOG_ERROR("While reading back setting '{}' for its callback: {}", utils::to_text(setting), e.what());
  }
}

void AppSettings::bind(AppSetting setting, Notifier notifier) {
  {
    std::lock_guard lock(bindings_mutex_);
    bindings_[setting] = std::move(notifier);
  }
  notify(setting);
}

void AppSettings::bind_setting(AppSetting setting, std::function<void(const ordered_json&)> callback) {
  bind(setting, [this, setting, callback = std::move(callback)]() -> std::function<void()> {
    return [callback, value = get_setting(setting)] { callback(value); };
  });
}

void AppSettings::bind_proxy_config(std::function<void(const ProxyConfig&)> callback) {
  bind(AppSetting::PROXY_CONFIG, [this, callback = std::move(callback)]() -> std::function<void()> {
    return [callback, value = get_proxy_config()] { callback(value); };
  });
}

void AppSettings::unbind_setting(AppSetting setting) {
  std::lock_guard lock(bindings_mutex_);
  bindings_.erase(setting);
}

// ---- start-up rule ----

bool apply_skip_local_scan_rule(const Environment& env, AppSettings& settings) {
  const bool stored = settings.get_bool(AppSetting::SKIP_LOCAL_SCAN);
  if (!env.skip_local_scan) return stored;
  if (env.reset) {
    const auto fallback = AppSettings::default_value(AppSetting::SKIP_LOCAL_SCAN);
    settings.save_setting(AppSetting::SKIP_LOCAL_SCAN, fallback);
    return fallback.get<bool>();
  }
  if (env.persist) settings.save_setting(AppSetting::SKIP_LOCAL_SCAN, true);
  return true;
}

}  // namespace ruvela::core
