#include "core/settings.h"

#include <gtest/gtest.h>

#include "support/lock_holder.h"
#include "support/temp_dir.h"
#include <sqlite3.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>

#include "utils/log.h"

namespace ruvela::core {
namespace {

using nlohmann::ordered_json;
using ordered_json_list = std::vector<ordered_json>;

constexpr const char* kSecret = "pw-Zq81-secret";

using ruvela::testing::TempDir;

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class FakeAppPlatform : public AppPlatform {
 public:
  std::string get_app_version() override { return "1.0"; }
  void quit() override {}
  bool get_startup_setting() override {
    if (fail) throw std::runtime_error("crontab unavailable");
    return startup;
  }
  void set_startup_setting(bool on) override {
    if (fail) throw std::runtime_error("crontab unavailable");
    startup = on;
    ++set_calls;
  }
  bool startup = true;
  bool fail = false;
  int set_calls = 0;
};

// Captures every log line for the test's life.
class LogCapture {
 public:
  LogCapture() { log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)}); }
  ~LogCapture() { log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()}); }
  std::string text() {
    log::flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
};

// A store on a temporary file; callbacks go to a queue that the test runs.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() { open(); }
  void open() {
    app.reset();
    settings.reset();
    settings = std::make_unique<Settings>(dir / "data" / "settings.db");
    app = std::make_unique<AppSettings>(*settings, platform, [this](std::function<void()> job) {
      jobs.push_back(std::move(job));
    });
  }
  void run_jobs() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
  // Everything stored, secrets included, as the file holds it.
  std::string stored_dump() {
    std::string out;
    for (const auto& row : settings->db().get_all("SELECT key, encoded_value FROM settings ORDER BY key")) {
      out += row.get<std::string>(0) + "=" + row.debug() + ";";
    }
    for (const auto& a : settings->get_accounts()) out += a.id + ";";
    return out;
  }

  LogCapture logs;
  TempDir dir;
  std::shared_ptr<FakeAppPlatform> platform = std::make_shared<FakeAppPlatform>();
  std::deque<std::function<void()>> jobs;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<AppSettings> app;
};

ordered_json manual_proxy(const char* password = kSecret) {
  return {{"mode", "MANUAL"}, {"type", "SOCKS5"}, {"host", "proxy.local"},
          {"port", 1080},     {"username", "ann"},  {"password", password}};
}

// ---- defaults, round trips, refusals ----

TEST_F(SettingsTest, FreshStoreGivesEveryDefaultInTableOrder) {
  const ordered_json expected = ordered_json::parse(R"({
    "run_on_startup": true, "show_notifications": true, "allow_analytics": true, "analytics_client_id": null,
    "proxy_config": {"mode": "SYSTEM", "type": null, "host": null, "port": null, "username": null, "password": null},
    "activity_pref": {"filtered_types": {}, "filtered_accounts": {}, "starred_types": {}},
    "app_window_size": null, "app_window_position": null, "zoom": 1, "skip_local_scan": false,
    "show_symlink_prompts": true, "missing_file_behavior": "DELETE", "show_missing_file_behavior_notif": true,
    "app_theme_color": "LIGHT"})");
  EXPECT_EQ(app->get_settings(), expected);
  EXPECT_FALSE(settings->get_paused());
  EXPECT_EQ(app->get_proxy_config(), ProxyConfig{});
}

struct RoundTrip {
  const char* key;
  ordered_json value;
  ordered_json read_back;  // the public form
};

TEST_F(SettingsTest, EverySettingKindRoundTripsThroughTheFile) {
  const std::vector<RoundTrip> cases = {
      {"show_notifications", false, false},
      {"allow_analytics", false, false},
      {"analytics_client_id", "cid-1", "cid-1"},
      {"proxy_config", manual_proxy(),
       {{"mode", "MANUAL"}, {"type", "SOCKS5"}, {"host", "proxy.local"}, {"port", 1080}, {"username", "ann"},
        {"password", "***"}}},
      {"activity_pref", {{"starred_types", {{"UPLOAD", true}}}},
       {{"filtered_types", ordered_json::object()}, {"filtered_accounts", ordered_json::object()},
        {"starred_types", {{"UPLOAD", true}}}}},
      {"app_window_size", {800, 600}, {800, 600}},
      {"zoom", 1.25, 1.25},
      {"skip_local_scan", true, true},
      {"show_symlink_prompts", false, false},
      {"missing_file_behavior", "UNSYNC", "UNSYNC"},
      {"show_missing_file_behavior_notif", false, false},
      {"app_theme_color", "DARK", "DARK"},
      {"run_on_startup", false, false},
  };
  for (const auto& c : cases) app->save_setting(std::string_view(c.key), c.value);
  settings->set_paused(true);
  open();  // a new connection: values come from the file
  for (const auto& c : cases) EXPECT_EQ(app->get_setting(std::string_view(c.key)), c.read_back) << c.key;
  EXPECT_TRUE(settings->get_paused());
  EXPECT_FALSE(platform->startup);
  EXPECT_EQ(app->get_proxy_config().password, utils::ConcealedStr(kSecret));
  // The stored form is the map of all six fields, with the real password.
  EXPECT_EQ(*settings->get_setting(AppSetting::PROXY_CONFIG), manual_proxy());
}

struct Refusal {
  const char* name;
  const char* key;
  ordered_json value;
  bool unknown_key;
};

TEST_F(SettingsTest, UnknownKeysAndWrongKindsAreRefusedWithNothingChanged) {
  const std::vector<Refusal> cases = {
      {"unknown_key", "show_notification", true, true},
      {"text_for_boolean", "show_notifications", "false", false},
      {"number_for_boolean", "run_on_startup", 0, false},
      {"null_for_boolean", "allow_analytics", nullptr, false},
      {"unknown_mode", "proxy_config", {{"mode", "MANAUL"}, {"password", kSecret}}, false},
      {"unknown_type", "proxy_config", {{"mode", "MANUAL"}, {"type", "FTP"}, {"host", "h"}, {"port", 1}}, false},
      {"port_zero", "proxy_config", {{"mode", "MANUAL"}, {"type", "HTTP"}, {"host", "h"}, {"port", 0}}, false},
      {"port_too_big", "proxy_config", {{"mode", "MANUAL"}, {"type", "HTTP"}, {"host", "h"}, {"port", 65536}}, false},
      {"port_as_text", "proxy_config", {{"mode", "MANUAL"}, {"type", "HTTP"}, {"host", "h"}, {"port", "80"}}, false},
      {"manual_without_host", "proxy_config", {{"mode", "MANUAL"}, {"type", "HTTP"}, {"port", 80}}, false},
      {"host_with_space", "proxy_config", {{"mode", "MANUAL"}, {"type", "HTTP"}, {"host", "a b"}, {"port", 80}}, false},
      {"unknown_proxy_field", "proxy_config", {{"mode", "NONE"}, {"pasword", kSecret}}, false},
      {"password_not_text", "proxy_config", {{"mode", "NONE"}, {"password", 12}}, false},
      {"proxy_not_a_map", "proxy_config", "SYSTEM", false},
      {"activity_not_bool", "activity_pref", {{"starred_types", {{"UPLOAD", 1}}}}, false},
      {"zoom_negative", "zoom", -1, false},
      {"zoom_text", "zoom", "2", false},
      {"unknown_theme", "app_theme_color", "PINK", false},
      {"unknown_behavior", "missing_file_behavior", "KEEP", false},
      {"window_size_shape", "app_window_size", {1, 2, 3}, false},
  };
  app->save_setting(AppSetting::PROXY_CONFIG, manual_proxy());
  const auto before = stored_dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      app->save_setting(std::string_view(c.key), c.value);
      ADD_FAILURE() << "accepted";
    } catch (const UnknownSettingError& e) {
      EXPECT_TRUE(c.unknown_key) << e.what();
      EXPECT_EQ(e.to_json()["type"], "UnknownSettingError");
    } catch (const InvalidSettingValueError& e) {
      EXPECT_FALSE(c.unknown_key) << e.what();
      EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos);
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  // One bad entry in a batch stores none of it.
  EXPECT_THROW(app->save_settings({{AppSetting::ZOOM, 2}, {AppSetting::SHOW_NOTIFICATIONS, "yes"}}),
               InvalidSettingValueError);
  EXPECT_EQ(stored_dump(), before);
  EXPECT_EQ(platform->set_calls, 0);
  EXPECT_TRUE(jobs.empty());
}

TEST_F(SettingsTest, ABadStoredValueReadsAsTheDefaultInsteadOfBreakingTheReply) {
  settings->save_setting(AppSetting::ZOOM, "huge");
  settings->save_setting(AppSetting::PROXY_CONFIG, {{"mode", "SYSTEM"}, {"extra", 1}});
  const auto all = app->get_settings();
  EXPECT_EQ(all["zoom"], 1);
  EXPECT_EQ(all["proxy_config"]["mode"], "SYSTEM");
  EXPECT_NE(logs.text().find("'zoom' is not valid"), std::string::npos);
  // A failing platform hides only its own setting.
  platform->fail = true;
  EXPECT_EQ(app->get_settings()["run_on_startup"], nullptr);
  EXPECT_THROW(app->save_setting(AppSetting::RUN_ON_STARTUP, false), std::runtime_error);
}

// ---- secrets ----

TEST_F(SettingsTest, ProxyPasswordNeverLeavesThroughRepliesLogsOrErrors) {
  app->bind_proxy_config([](const ProxyConfig& c) { RLOG_INFO("proxy now {}", utils::repr(c)); });
  app->save_setting(AppSetting::PROXY_CONFIG, manual_proxy());
  run_jobs();
  const std::optional<ordered_json> all = app->get_settings();
  const std::optional<ordered_json> one = app->get_setting(std::string_view("proxy_config"));
  ASSERT_TRUE(all && one);
  EXPECT_EQ((*all)["proxy_config"]["password"], "***");
  EXPECT_EQ(*one, (*all)["proxy_config"]);
  RLOG_INFO("settings {} and {}", all->dump(), utils::repr(app->get_proxy_config()));
  try {
    app->save_setting(AppSetting::PROXY_CONFIG, {{"mode", "MANUAL"}, {"password", kSecret}});
  } catch (const std::exception& e) {
    RLOG_ERROR("refused: {}", e.what());
  }
  for (const auto& text : {all->dump(), one->dump(), logs.text()}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
  // The reply sent back as it was ("***") keeps the stored password.
  app->save_setting(AppSetting::PROXY_CONFIG, *one);
  ASSERT_TRUE(app->get_proxy_config().password);
  EXPECT_EQ(*app->get_proxy_config().password, std::string_view(kSecret));
  EXPECT_NE(logs.text().find("proxy now"), std::string::npos);
  // Only the private file holds it.
  settings->close();
  EXPECT_NE(read_bytes(dir / "data" / "settings.db").find(kSecret), std::string::npos);
  EXPECT_EQ(mode_of(dir / "data" / "settings.db"), 0600u);
}

TEST_F(SettingsTest, AccountsKeepCredentialsConcealedAndComeBackOldestFirst) {
  StoredAccount newer{.cloud = "gd", .id = "a-1", .email = "a@x", .name = "A", .added_at = 2'000'000'000.75};
  newer.extras = {{"has_teams_folders", true}};
  newer.secrets = {{"refresh_token", utils::ConcealedStr(kSecret)}, {"api_secret", utils::ConcealedStr("cs-9")}};
  StoredAccount older{.cloud = "od", .id = "z-9", .email = "z@x", .name = "Z", .photo_url = "http://p",
                      .added_at = 1'000'000'000, .read_only = true};
  settings->add_account(newer);
  settings->add_account(older);
  newer.name = "A2";
  settings->add_account(newer);  // updates in place

  const auto accounts = settings->get_accounts();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0], older);
  newer.added_at = 2'000'000'000;  // stored to the whole second
  EXPECT_EQ(accounts[1], newer);
  EXPECT_EQ(settings->get_account("a-1"), newer);
  EXPECT_FALSE(settings->get_account("nope"));
  EXPECT_EQ(utils::repr(accounts[1]).find(kSecret), std::string::npos);
  EXPECT_EQ(utils::to_json_value(accounts[1]).dump().find(kSecret), std::string::npos);

  StoredAccount leaky = older;
  leaky.extras = {{"refresh_token", "plain"}};
  EXPECT_THROW(settings->add_account(leaky), std::invalid_argument);
  settings->remove_account("z-9");
  EXPECT_EQ(settings->get_accounts().size(), 1u);
}

// ---- callbacks and the start-up rule ----

TEST_F(SettingsTest, BoundCallbackRunsOnTheSchedulerOnceAtBindAndAfterEachSave) {
  std::vector<ordered_json> seen;
  app->bind_setting(AppSetting::SHOW_NOTIFICATIONS, [&](const ordered_json& v) { seen.push_back(v); });
  EXPECT_TRUE(seen.empty());  // never inline
  run_jobs();
  app->save_setting(AppSetting::SHOW_NOTIFICATIONS, false);
  app->save_setting(AppSetting::ZOOM, 2);  // another key: no call
  run_jobs();
  EXPECT_EQ(seen, (ordered_json_list{true, false}));
  std::vector<ordered_json> replaced;
  app->bind_setting(AppSetting::SHOW_NOTIFICATIONS, [&](const ordered_json& v) { replaced.push_back(v); });
  app->save_setting(AppSetting::SHOW_NOTIFICATIONS, true);
  run_jobs();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(replaced, (ordered_json_list{false, true}));
}

struct ScanCase {
  const char* name;
  bool stored, option, persist, reset;
  bool effective, stored_after;
};

TEST_F(SettingsTest, SkipLocalScanRule) {
  const std::vector<ScanCase> cases = {
      {"stored_only", true, false, false, false, true, true},
      {"persist_without_option_does_nothing", false, false, true, false, false, false},
      {"reset_without_option_does_nothing", true, false, false, true, true, true},
      {"option_for_this_run_only", false, true, false, false, true, false},
      {"option_with_persist_saves_true", false, true, true, false, true, true},
      {"option_with_reset_restores_default", true, true, false, true, false, false},
      {"reset_wins_over_persist", true, true, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->save_setting(AppSetting::SKIP_LOCAL_SCAN, c.stored);
    Environment env;
    env.skip_local_scan = c.option;
    env.persist = c.persist;
    env.reset = c.reset;
    EXPECT_EQ(apply_skip_local_scan_rule(env, *app), c.effective);
    EXPECT_EQ(app->get_bool(AppSetting::SKIP_LOCAL_SCAN), c.stored_after);
  }
}

// ---- the file: modes, lock, damage ----

TEST(SettingsFile, LooserFolderAndFileModesAreTightened) {
  TempDir dir;
  const auto folder = dir / "data";
  { Settings s(folder / "settings.db"); }
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder / "settings.db").c_str(), 0644), 0);
  Settings s(folder / "settings.db");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "settings.db"), 0600u);
}

// A settings.db or logs.db that is a link: refused with a clear error; the
// link's target keeps its mode and is never turned into a database.
TEST(SettingsFile, ALinkInPlaceOfTheFileIsRefusedAndItsTargetUntouched) {
  TempDir dir;
  const auto target = dir / "elsewhere";
  { std::ofstream(target) << "the user's notes"; }
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  for (const char* name : {"settings.db", "settings.db-wal", "settings.db-journal"}) {
    const auto link = dir / name;
    std::filesystem::create_symlink(target, link);
    try {
      Settings s(dir / "settings.db");
      ADD_FAILURE() << name << ": opened";
    } catch (const db::DBError& e) {
      EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << name << ": " << e.what();
    }
    EXPECT_EQ(mode_of(target), 0644u) << name;
    EXPECT_EQ(read_bytes(target), "the user's notes") << name;
    std::filesystem::remove(link);
    std::filesystem::remove(dir / "settings.db");
  }
}

using ruvela::testing::LockHolder;

TEST(SettingsFile, FileHeldByAnotherProcessRaisesDBLockedError) {
  TempDir dir;
  const auto path = dir / "settings.db";
  { Settings s(path); }
  {
    LockHolder holder(path);
    ASSERT_TRUE(holder.locked());
    EXPECT_THROW(Settings(path, {.busy_timeout = std::chrono::milliseconds(100)}), db::DBLockedError);
  }
  EXPECT_NO_THROW(Settings s(path));  // free again once the other process let go
}

TEST(SettingsFile, DamagedFileIsKeptAsideLoggedAndReplaced) {
  LogCapture logs;
  TempDir dir;
  const auto path = dir / "settings.db";
  {
    Settings s(path);
    s.save_setting(AppSetting::ZOOM, 3);
  }
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f << std::string(100, 'x');  // the header
  }
  const std::string damaged = read_bytes(path);

  Settings s(path);
  ASSERT_TRUE(s.moved_aside());
  EXPECT_EQ(read_bytes(*s.moved_aside()), damaged);
  EXPECT_FALSE(s.get_setting(AppSetting::ZOOM));
  s.save_setting(AppSetting::ZOOM, 2);
  EXPECT_EQ(s.get_setting(AppSetting::ZOOM), ordered_json(2));
  const auto text = logs.text();
  EXPECT_NE(text.find("settings database"), std::string::npos);
  EXPECT_NE(text.find(s.moved_aside()->filename().string()), std::string::npos) << text;
}

}  // namespace
}  // namespace ruvela::core
