// The "proxy_config" setting bound to the proxy source of the HTTP clients.
#include "core/http_main.h"

#include <gtest/gtest.h>

#include "async/loop_fixture.h"
#include "support/temp_dir.h"

namespace ruvela::core {
namespace {

class ProxyBindingTest : public async::testing::LoopTest {
 protected:
  // Lets the jobs the settings scheduled on the loop run.
  void settle() {
    for (int i = 0; i < 3; ++i) on_loop([]() -> async::Awaitable<void> { co_return; });
  }
  std::string proxy_string() {
    auto info = source_->get_info("https://example.com/");
    return info ? info->get_proxy_string().reveal() : "direct";
  }

  ruvela::testing::TempDir dir_;
  Settings settings_{dir_ / "settings.db"};
  AppSettings app_{settings_, nullptr};
  std::shared_ptr<net::SettingsProxySource> source_ = std::make_shared<net::SettingsProxySource>();
};

TEST_F(ProxyBindingTest, SourceFollowsTheSettingWithoutRestart) {
  ::unsetenv("https_proxy");
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
  net::SettingsProxySource::system_proxy_changed();
  EXPECT_FALSE(source_->proxy_config());
  bind_proxy_source(app_, source_);
  settle();
  ASSERT_TRUE(source_->proxy_config());
  EXPECT_EQ(source_->proxy_config()->mode, net::ProxyMode::SYSTEM) << "the default";

  ProxyConfig manual{.mode = ProxyMode::MANUAL,
                     .type = ProxyType::SOCKS4,
                     .host = "proxy.lan",
                     .port = 1080,
                     .username = "me",
                     .password = utils::ConcealedStr("p@ss:w")};
  app_.save_proxy_config(manual);
  settle();
  EXPECT_EQ(proxy_string(), "socks4a://me:p%40ss%3Aw@proxy.lan:1080");

  app_.save_proxy_config(ProxyConfig{.mode = ProxyMode::NONE});
  settle();
  EXPECT_EQ(proxy_string(), "direct");
}

}  // namespace
}  // namespace ruvela::core
