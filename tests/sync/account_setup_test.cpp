// Adding an account from the command line, against the provider emulator: a
// provider kind "tc" that exists only here signs in like a real one.

#include "sync/sync_main.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <sstream>

#include "async/loop_fixture.h"
#include "cloud/errors.h"
#include "cloud/oauth2.h"
#include "fakecloud/fake_cloud.h"
#include "net/curl_http_client.h"
#include "net/uri.h"
#include "support/temp_dir.h"
#include "sync/account_auth.h"
#include "sync/lifecycle.h"
#include "sync/sync_preferences.h"
#include "sync/syncer_system.h"
#include "utils/log.h"

namespace ruvela::sync {
namespace {

// The syncer type that the "tc" provider creates; it inherits Syncer's constructors and supplies
// only the kind name.
class TCSyncer : public Syncer {
 public:
  using Syncer::Syncer;
  std::string_view kind_name() const override { return "TCSyncer"; }
};

// Runs a real SyncMain and HTTP client against an in-process emulator. The kind name "tc" links
// three places that must agree: the registered OAuth2 client kind, the syncer provider and the
// name the tests pass to the account calls.
class AccountSetupTest : public async::testing::LoopTest {
 protected:
  void SetUp() override {
    // options() is virtual and is called here rather than in a constructor, so a derived fixture's
    // override takes effect.
    cloud_ = std::make_unique<fakecloud::FakeCloud>(options());
    cloud_->start();
    LoopTest::SetUp();
    auto kind = std::make_shared<cloud::OAuth2ClientKind>();
    kind->cloud = "tc";
    kind->auth_uri = cloud_->base_url() + "/o/oauth2/auth";
    kind->token_uri = cloud_->base_url() + "/o/oauth2/token";
    kind->userinfo_uri = cloud_->base_url() + "/oauth2/v1/userinfo";
    kind->default_api_id = "fakecloud-client-id";
    kind->default_api_secret = cloud::ConcealedStr("fakecloud-client-secret");
    // The kind is registered before SyncMain starts, with its three endpoints pointing at the
    // emulator that is already running.
    cloud::OAuth2ClientKind::register_kind(kind);
    settings_ = std::make_shared<core::Settings>(dir_ / "settings.db");
    // SyncMain is created and started on the loop thread, and on_loop hands the finished object
    // back to the test.
    main_ = on_loop([this]() -> async::Awaitable<std::shared_ptr<SyncMain>> {
      SyncMainConfig config;
      config.system.app_data_path = dir_.path().string();
      config.system.settings = settings_;
      config.system.http_client = std::make_shared<net::CurlHTTPClient>();
      config.register_providers = [](SyncerSystem& system) {
        system.register_provider("tc", [](SyncerSystem& sys, const Account& a) -> std::shared_ptr<Syncer> {
          return std::make_shared<TCSyncer>(sys, a, nullptr);
        });
      };
      auto main = std::make_shared<SyncMain>(config);
      main->start();
      co_return main;
    });
  }
  // Reverses SetUp: SyncMain is halted and released on the loop while the loop still runs, then
  // the loop ends, and the emulator stops last so that it can still answer requests made during
  // the halt.
  void TearDown() override {
    on_loop([this]() -> async::Awaitable<void> {
      co_await main_->halt();
      main_.reset();
    });
    LoopTest::TearDown();
    cloud_->stop();
  }

  // Signs in at the emulator with the address the daemon handed out, and
  // answers what a browser would be sent to.
  std::string consent(const std::string& login_url) {
    // The emulator plays the user's approval from the query part of the URL. With code "c1" and
    // state "s1" the result ends in "callback?code=c1&state=s1"; the state is passed back
    // unchanged from the login URL.
    auto params = net::parse_query(login_url.substr(login_url.find('?') + 1));
    return "http://127.0.0.1/callback?code=" + cloud_->oauth().authorize(params) + "&state=" + params["state"];
  }

  // Declared first and so destroyed last: the fixture drops its settings store before the folder
  // holding settings.db is removed.
  ruvela::testing::TempDir dir_;
  virtual fakecloud::FakeCloudOptions options() { return {}; }
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<core::Settings> settings_;
  std::shared_ptr<SyncMain> main_;
};

TEST_F(AccountSetupTest, APastedCodeAddsTheAccountOnceAndABadOneIsRefused) {
  std::ostringstream logged;
  // Captures the log in memory at a raised debug level, so that the whole sign-in can be searched
  // for secrets at the end.
  log::set_debug_level(2);
  log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)});
  std::vector<std::string> secrets{"fakecloud-client-secret"};
  on_loop([this, &secrets]() -> async::Awaitable<void> {
    auto* system = main_->system();
    // Subscribed before the setup starts, so the announcement is already queued when next_nowait()
    // looks for it without waiting.
    auto updates = system->hub().subscribe<AccountsUpdate>();
    auto url = co_await api::accounts::get_alternative_login_url("tc");
    const std::string answer = consent(url);
    secrets.push_back(answer.substr(answer.find("code=") + 5, answer.find('&') - answer.find("code=") - 5));
    auto adding = api::accounts::headless_setup("tc", answer, std::nullopt, std::string("OPEN_DOCUMENT"));
    const auto account = co_await std::move(adding);
    EXPECT_EQ(account.email, "tester@example.com");
    auto syncer = system->get_syncer(account.id);
    EXPECT_TRUE(syncer);
    // EXPECT_TRUE doesn't stop the test, so the pointer is checked again before use; the ASSERT
    // macros contain a plain return, which a coroutine can't have.
    if (syncer) {
      EXPECT_EQ(syncer->state(), SyncerState::SYNCING);
      EXPECT_EQ(syncer->get_sync_preferences()->get_export_option(), ExportOption::OPEN_DOCUMENT);
    }
    const auto stored = settings_->get_account(account.id);
    EXPECT_TRUE(stored && !stored->secrets.at("refresh_token").reveal().empty());
    // The refresh token exists only after the sign-in, so it joins the list of strings to search
    // for here.
    if (stored) secrets.push_back(stored->secrets.at("refresh_token").reveal());
    const auto announced = updates.next_nowait();
    EXPECT_TRUE(announced && announced->as<AccountsUpdate>()->add.size() == 1);

    // The same user again: the stored sign-in is refreshed, nothing is added.
    url = co_await api::accounts::get_alternative_login_url("tc");
    // Stays empty if no ExistingAccountError is thrown, which makes the comparison below fail.
    std::string again;
    try {
      co_await api::accounts::headless_setup("tc", consent(url), std::nullopt, std::nullopt);
    } catch (const ExistingAccountError& e) {
      again = e.account().email;
    }
    EXPECT_EQ(again, "tester@example.com");
    EXPECT_EQ(system->syncers().size(), 1u);

    // A code the provider refuses, three times over: a clear message, nothing left behind.
    for (int i = 0; i < 3; ++i) {
      // Declared inside the loop so that each attempt has to produce the message itself.
      std::string refused;
      try {
        co_await api::accounts::headless_setup("tc", "not-a-code", std::nullopt, std::nullopt);
      } catch (const cloud::BadRequest& e) {
        refused = e.what();
      }
      EXPECT_EQ(refused, "Auth code received is invalid. Please try again.");
    }
    // Checks the running syncers and the settings store separately, since a refused attempt could
    // leave a trace in either.
    EXPECT_EQ(system->syncers().size(), 1u);
    EXPECT_EQ(settings_->get_accounts().size(), 1u);
  });
  log::flush();
  // The capturing sink refers to the local stream `logged`, so it must be replaced before this
  // function returns; sinks and debug level are shared with later tests in the process.
  log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  log::set_debug_level(0);
  // No secret of the sign-in reaches a log line, even at the fullest level.
  EXPECT_GT(logged.str().size(), 0u);
  for (const auto& secret : secrets) EXPECT_EQ(logged.str().find(secret), std::string::npos) << secret;
}

class RotatingAccountSetupTest : public AccountSetupTest {
 protected:
  // Called from the base SetUp, so the emulator already rotates tokens during the first sign-in.
  fakecloud::FakeCloudOptions options() override {
    fakecloud::FakeCloudOptions o;
    o.oauth.rotate_refresh_tokens = true;
    return o;
  }
};

// The provider retires the old refresh token at every refresh: the new one is
// in the settings store before the new access token is handed out.
TEST_F(RotatingAccountSetupTest, ARotatedRefreshTokenIsStoredBeforeItIsUsed) {
  on_loop([this]() -> async::Awaitable<void> {
    auto url = co_await api::accounts::get_alternative_login_url("tc");
    auto adding = api::accounts::headless_setup("tc", consent(url), std::nullopt, std::nullopt);
    const auto account = co_await std::move(adding);
    // Read from the store before the new auth object asks for a token, to have the sign-in's
    // refresh token for comparison.
    const auto before = settings_->get_account(account.id)->secrets.at("refresh_token").reveal();
    auto syncer = main_->system()->get_syncer(account.id);
    net::CurlHTTPClient http;
    auto auth = make_account_auth(*syncer, http);
    auth->open();
    auto getting = auth->get_token();
    const auto token = co_await std::move(getting);
    EXPECT_FALSE(token.reveal().empty());
    // A value different from `before` shows that get_token() refreshed and that the rotated token
    // was stored by the time it returned. The store, the auth object's key and the syncer's
    // account must then all hold that same token.
    const auto after = settings_->get_account(account.id)->secrets.at("refresh_token").reveal();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, auth->key().refresh_token.reveal());
    EXPECT_EQ(syncer->account().secrets.at("refresh_token").reveal(), after);
    auth->close();
  });
}

}  // namespace
}  // namespace ruvela::sync
