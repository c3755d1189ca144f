#include "headless/commands.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "support/temp_dir.h"

namespace ruvela::headless {
namespace {

using nlohmann::ordered_json;

class NoStartAtBoot : public core::AppPlatform {
 public:
  std::string get_app_version() override { return "1.0"; }
  void quit() override {}
  bool get_startup_setting() override { return false; }
  void set_startup_setting(bool) override {}
};

// The settings commands answer from the store, refuse what is wrong with the
// store's own errors, and never show the proxy password.
TEST(SettingsCommands, AnswerOrRefuse) {
  ruvela::testing::TempDir dir;
  core::Settings settings(dir / "settings.db");
  core::AppSettings app(settings, std::make_shared<NoStartAtBoot>(), [](std::function<void()> job) { job(); });
  EXPECT_FALSE(handle_settings_command(app, "get_accounts", {}));
  EXPECT_EQ(handle_settings_command(app, "save_app_setting", {{"key", "allow_analytics"}, {"value", false}}),
            ordered_json(true));
  EXPECT_EQ(handle_settings_command(app, "get_app_setting", {{"key", "allow_analytics"}}), ordered_json(false));
  EXPECT_THROW(handle_settings_command(app, "get_app_setting", {{"key", "nope"}}), core::UnknownSettingError);
  EXPECT_THROW(handle_settings_command(app, "get_app_setting", {}), core::InvalidSettingValueError);
  EXPECT_THROW(handle_settings_command(app, "save_app_setting", {{"key", "allow_analytics"}}),
               core::InvalidSettingValueError);
  EXPECT_THROW(handle_settings_command(app, "set_proxy", {{"mode", "MANUAL"}, {"port", 99999}}),
               core::InvalidSettingValueError);
  EXPECT_EQ(handle_settings_command(app, "set_proxy",
                                    {{"command", "set_proxy"}, {"mode", "MANUAL"}, {"type", "HTTP"},
                                     {"host", "proxy.local"}, {"port", 3128}, {"username", "u"},
                                     {"password", "pw-Zq81-secret"}}),
            ordered_json(true));
  const auto all = handle_settings_command(app, "get_app_settings", {});
  const auto one = handle_settings_command(app, "get_app_setting", {{"key", "proxy_config"}});
  ASSERT_TRUE(all && one);
  EXPECT_EQ((*all)["proxy_config"]["password"], "***");
  EXPECT_EQ(*one, (*all)["proxy_config"]);
  EXPECT_EQ(handle_settings_command(app, "set_proxy", {{"mode", "NONE"}}), ordered_json(true));
  EXPECT_EQ(app.get_proxy_config(), core::ProxyConfig{.mode = core::ProxyMode::NONE});
}

}  // namespace
}  // namespace ruvela::headless
