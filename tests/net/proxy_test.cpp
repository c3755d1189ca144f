#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace ruvela::net {
namespace {

using Env = std::map<std::string, std::string>;

std::shared_ptr<const ProxyInfo> from_env(const Env& env) {
  return read_system_proxy([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxyInfoTest, ProxyStringsPerKind) {
  struct Case {
    const char* type;
    std::optional<std::string> user;
    std::optional<std::string> password;
    const char* expected;
  } cases[] = {
      {"HTTP", {}, {}, "http://proxy.lan:3128"},
      {"HTTPS", {}, {}, "https://proxy.lan:3128"},
      {"SOCKS4", {}, {}, "socks4a://proxy.lan:3128"},
      {"SOCKS5", {}, {}, "socks5h://proxy.lan:3128"},
      // "@" and ":" in the user information reach the proxy intact.
      {"HTTP", "me@corp", "p:ss@1/", "http://me%40corp:p%3Ass%401%2F@proxy.lan:3128"},
  };
  for (const auto& c : cases) {
    auto info = ProxyInfo::build(std::string(c.type), "proxy.lan", 3128, c.user, utils::conceal(c.password));
    EXPECT_EQ(info->type_name(), c.type);
    EXPECT_EQ(info->get_proxy_string().reveal(), c.expected);
    // The form for logs never carries the user information.
    EXPECT_EQ(info->describe().find('@'), std::string::npos);
  }
  EXPECT_THROW(ProxyInfo::build(std::nullopt, "h", 1), ProxyConfigError);
  EXPECT_THROW(ProxyInfo::build(std::string("FTP"), "h", 1), ProxyConfigError);
}

TEST(ProxyInfoTest, ProxyStringIsConcealedInText) {
  auto info = ProxyInfo::build(std::string("HTTP"), "h", 1, std::string("u"), utils::ConcealedStr("secret"));
  EXPECT_EQ(fmt::format("{}", info->get_proxy_string()), "'***'");
}

TEST(SystemProxyTest, VariablesInOrderOfPrecedence) {
  struct Case {
    Env env;
    std::optional<std::string> expected;  // proxy string, absent for none
  } cases[] = {
      {{}, std::nullopt},
      {{{"https_proxy", "http://a:3128"}, {"http_proxy", "http://b:8080"}}, "http://a:3128"},
      {{{"HTTPS_PROXY", "http://a:3128"}, {"all_proxy", "socks5://c:1080"}}, "http://a:3128"},
      {{{"socks_proxy", "socks://s:1080"}, {"all_proxy", "http://c:1"}}, "socks5h://s:1080"},
      {{{"all_proxy", "socks5h://c:1080"}, {"http_proxy", "http://b:8080"}}, "socks5h://c:1080"},
      {{{"http_proxy", "socks4a://b:1080"}}, "socks4a://b:1080"},
      {{{"http_proxy", "socks4://b:1080"}}, "socks4a://b:1080"},
      {{{"HTTP_PROXY", "https://b"}}, "https://b:80"},
      {{{"http_proxy", "b.lan:8080"}}, "http://b.lan:8080"},
      {{{"https_proxy", "http://u%40x:p%3Aw@a:3128/"}}, "http://u%40x:p%3Aw@a:3128"},
      // An unknown scheme is passed over for the next variable.
      {{{"https_proxy", "gopher://a:70"}, {"http_proxy", "http://b:8080"}}, "http://b:8080"},
      {{{"https_proxy", ""}, {"http_proxy", "http://b:8080"}}, "http://b:8080"},
  };
  for (const auto& c : cases) {
    auto info = from_env(c.env);
    if (!c.expected) {
      EXPECT_EQ(info, nullptr);
    } else {
      ASSERT_NE(info, nullptr) << *c.expected;
      EXPECT_EQ(info->get_proxy_string().reveal(), *c.expected);
    }
  }
}

class SettingsProxySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("https_proxy", "http://sys.lan:3128", 1);
    ::setenv("http_proxy", "http://other.lan:8080", 1);
    SettingsProxySource::system_proxy_changed();
  }
  void TearDown() override {
    ::unsetenv("https_proxy");
    ::unsetenv("http_proxy");
    SettingsProxySource::system_proxy_changed();
  }
  SettingsProxySource source;
};

TEST_F(SettingsProxySourceTest, ModesChooseDirectManualOrSystem) {
  EXPECT_EQ(source.get_info("https://x/"), nullptr) << "no setting yet: direct";

  source.set_proxy_config({.mode = ProxyMode::NONE});
  EXPECT_EQ(source.get_info("https://x/"), nullptr);

  source.set_proxy_config({.mode = ProxyMode::SYSTEM});
  for (const char* url : {"https://x/", "http://y/"}) {
    auto info = source.get_info(url);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->get_proxy_string().reveal(), "http://sys.lan:3128") << url;
  }

  source.set_proxy_config({.mode = ProxyMode::MANUAL, .type = "SOCKS5", .host = "m.lan", .port = 1080});
  EXPECT_EQ(source.get_info("https://x/")->get_proxy_string().reveal(), "socks5h://m.lan:1080");

  source.set_proxy_config({.mode = ProxyMode::MANUAL, .type = std::nullopt, .host = "m.lan", .port = 1080});
  EXPECT_THROW(source.get_info("https://x/"), ProxyConfigError);
}

TEST_F(SettingsProxySourceTest, SystemProxyIsCachedUntilChanged) {
  source.set_proxy_config({.mode = ProxyMode::SYSTEM});
  ASSERT_NE(source.get_info("https://x/"), nullptr);
  ::unsetenv("https_proxy");
  ::unsetenv("http_proxy");
  EXPECT_NE(source.get_info("https://x/"), nullptr) << "cached";
  SettingsProxySource::system_proxy_changed();
  EXPECT_EQ(source.get_info("https://x/"), nullptr);
}

}  // namespace
}  // namespace ruvela::net
