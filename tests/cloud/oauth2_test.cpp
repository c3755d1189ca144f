// OAuth2 against the provider emulator: the code exchange with PKCE, the
// background refresher (one refresh for many failures, rotation saved first,
// a refused grant), and the request road of CloudClient.

#include "cloud/oauth2.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <thread>
#include <map>

#include "async/loop_fixture.h"
#include "cloud/cloud_client.h"
#include "cloud/login.h"
#include "fakecloud/fake_cloud.h"
#include "net/curl_http_client.h"
#include "net/uri.h"
#include "net/errors.h"

namespace ruvela::cloud {
namespace {

class OAuth2Test : public async::testing::LoopTest {
 protected:
  // A clock moved by hand: the refresher's timers must not jump while a test
  // waits for real sockets.
  OAuth2Test() : LoopTest(false) {}

  void SetUp() override {
    fakecloud::FakeCloudOptions o;
    o.oauth.rotate_refresh_tokens = rotate_;
    o.threads = 64;  // fifty calls at once
    o.relay.keep_alive = std::chrono::milliseconds(20);
    o.clock = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(offset_.load()); };
    cloud_ = std::make_unique<fakecloud::FakeCloud>(o);
    cloud_->start();
    LoopTest::SetUp();
    kind_ = std::make_shared<OAuth2ClientKind>();
    kind_->cloud = "tc";
    kind_->auth_uri = cloud_->base_url() + "/o/oauth2/auth";
    kind_->token_uri = cloud_->base_url() + "/o/oauth2/token";
    kind_->userinfo_uri = cloud_->base_url() + "/oauth2/v1/userinfo";
    kind_->redirect_uri = "http://127.0.0.1:9/callback";
    kind_->scopes = {"drive"};
    kind_->default_api_id = "fakecloud-client-id";
    kind_->default_api_secret = ConcealedStr("fakecloud-client-secret");
    http_ = on_loop([]() -> async::Awaitable<std::shared_ptr<net::CurlHTTPClient>> {
      co_return std::make_shared<net::CurlHTTPClient>();
    });
  }
  void TearDown() override {
    on_loop([this]() -> async::Awaitable<void> {
      client_.reset();
      http_.reset();
      co_return;
    });
    LoopTest::TearDown();
    cloud_->stop();
  }

  // Consents at the emulator: the code of the sign-in address, and its state.
  async::Awaitable<std::pair<std::string, std::string>> consent(const std::string& login_uri) {
    auto params = net::parse_query(login_uri.substr(login_uri.find('?') + 1));
    co_return std::make_pair(cloud_->oauth().authorize(params), params["state"]);
  }

  async::Awaitable<OAuth2ApiKey> sign_in() {
    const auto start = kind_->login_uri();
    auto consenting = consent(start.uri);
    const auto [code, state] = co_await std::move(consenting);
    auto exchange = kind_->get_api_key(*http_, kind_->default_api_id, kind_->default_api_secret, kind_->redirect_uri,
                                       ConcealedStr(code), kind_->take_verifier(state), 1);
    auto tokens = co_await std::move(exchange);
    co_return tokens.key;
  }

  bool rotate_ = false;
  std::atomic<long> offset_{0};
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<OAuth2ClientKind> kind_;
  std::shared_ptr<net::CurlHTTPClient> http_;
  std::unique_ptr<OAuth2Client> client_;
};

// Each sign-in attempt keeps its own verifier: two begun at once both
// succeed, and a code exchanged with another attempt's verifier is refused.
TEST_F(OAuth2Test, CodeExchangeProvesTheVerifierOfItsOwnAttempt) {
  on_loop([this]() -> async::Awaitable<void> {
    const auto first = kind_->login_uri();
    const auto second = kind_->login_uri();
    EXPECT_NE(first.state, second.state);
    auto c1 = consent(first.uri);
    const auto [code1, state1] = co_await std::move(c1);
    auto c2 = consent(second.uri);
    const auto [code2, state2] = co_await std::move(c2);
    EXPECT_EQ(state1, first.state);
    // The second attempt's code with its own verifier, then the first's.
    auto e2 = kind_->get_api_key(*http_, kind_->default_api_id, kind_->default_api_secret, kind_->redirect_uri,
                                 ConcealedStr(code2), kind_->take_verifier(state2), 1);
    const auto t2 = co_await std::move(e2);
    EXPECT_FALSE(t2.key.refresh_token.reveal().empty());
    auto e1 = kind_->get_api_key(*http_, kind_->default_api_id, kind_->default_api_secret, kind_->redirect_uri,
                                 ConcealedStr(code1), kind_->take_verifier(state1), 1);
    const auto t1 = co_await std::move(e1);
    EXPECT_FALSE(t1.access_token.reveal().empty());
    EXPECT_FALSE(kind_->take_verifier(state1));  // used once

    // Another attempt's verifier is refused by the provider.
    const auto third = kind_->login_uri();
    auto c3 = consent(third.uri);
    const auto [code3, state3] = co_await std::move(c3);
    int refused = 0;
    try {
      auto e3 = kind_->get_api_key(*http_, kind_->default_api_id, kind_->default_api_secret, kind_->redirect_uri,
                                   ConcealedStr(code3), make_code_verifier(), 1);
      co_await std::move(e3);
    } catch (const net::HTTPResponseError& e) {
      refused = e.status();
    }
    EXPECT_EQ(refused, 400);
  });
}

// Fifty callers failing with the same token cause one refresh; all of them
// get the new token.
TEST_F(OAuth2Test, ManyFailuresWithOneTokenCauseOneRefresh) {
  on_loop([this]() -> async::Awaitable<void> {
    auto signing = sign_in();
    auto key = co_await std::move(signing);
    client_ = std::make_unique<OAuth2Client>(*kind_, *http_, key, "acct");
    client_->open();
    EXPECT_THROW(client_->open(), std::logic_error);
    auto first = co_await client_->get_token();
    EXPECT_EQ(client_->refreshes(), 1);
    std::vector<async::Task<ConcealedStr>> callers;
    for (int i = 0; i < 50; ++i) {
      client_->trigger_refresh(first);
      callers.push_back(async::spawn(client_->get_token()));
    }
    for (auto& c : callers) {
      const auto token = co_await c.wait();
      EXPECT_FALSE(token == first);
    }
    EXPECT_EQ(client_->refreshes(), 2);
  });
}

class RotatingOAuth2Test : public OAuth2Test {
 protected:
  RotatingOAuth2Test() { rotate_ = true; }
};

// A rotated refresh token is stored before the new access token is handed
// out; a refused grant is InvalidToken for every caller.
TEST_F(RotatingOAuth2Test, RotationIsSavedFirstAndARefusedGrantIsInvalidToken) {
  on_loop([this]() -> async::Awaitable<void> {
    auto signing = sign_in();
    const auto key = co_await std::move(signing);
    client_ = std::make_unique<OAuth2Client>(*kind_, *http_, key, "acct");
    std::vector<std::string> events;
    client_->set_token_refresh_callback([&events](const OAuth2ApiKey& k) -> async::Awaitable<void> {
      events.push_back("saved " + k.refresh_token.reveal());
      co_return;
    });
    client_->open();
    auto token = co_await client_->get_token();
    events.push_back("token");
    EXPECT_EQ(events.size(), 2u);
    if (events.size() == 2) {
      EXPECT_EQ(events[0], "saved " + client_->key().refresh_token.reveal());
      EXPECT_NE(client_->key().refresh_token.reveal(), key.refresh_token.reveal());
    }
    cloud_->oauth().revoke_all();
    client_->trigger_refresh(token);
    int invalid = 0;
    for (int i = 0; i < 2; ++i) {
      try {
        co_await client_->get_token();
      } catch (const InvalidToken&) {
        ++invalid;
      }
    }
    EXPECT_EQ(invalid, 2);
  });
}

// The request road: an expired token meets 401 on every concurrent call, one
// refresh serves them all; a read-only account sends no write.
TEST_F(OAuth2Test, RequestsRefreshOnceForManyAuthenticationErrors) {
  on_loop([this]() -> async::Awaitable<void> {
    auto signing = sign_in();
    const auto key = co_await std::move(signing);
    CloudClient client(generic_errors(), *http_, *http_,
                       std::make_unique<OAuth2Client>(*kind_, *http_, key, "acct"), false);
    client.start();
    CloudRequest about;
    about.uri = cloud_->base_url() + "/drive/v3/about?fields=user";
    auto warm = client.request(about);
    const auto answer = co_await std::move(warm);
    EXPECT_EQ(answer.status, 200);
    offset_ += 7200;  // every access token issued so far has expired
    std::vector<async::Task<CloudResponse>> calls;
    for (int i = 0; i < 50; ++i) calls.push_back(async::spawn(client.request(about)));
    for (auto& c : calls) {
      const auto r = co_await c.wait();
      EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(client.auth()->refreshes(), 2);
    client.stop();

    CloudClient read_only(generic_errors(), *http_, *http_,
                          std::make_unique<OAuth2Client>(*kind_, *http_, key, "acct"), true);
    CloudRequest removal;
    removal.method = "DELETE";
    removal.uri = cloud_->base_url() + "/drive/v3/files/x";
    int refused = 0;
    try {
      co_await read_only.request(removal);
    } catch (const std::runtime_error& e) {
      refused = std::string(e.what()) == "Write operations to the cloud is not allowed for read-only accounts.";
    }
    EXPECT_EQ(refused, 1);
  });
}

// The relay's way: the browser opens the relay's page, the relay hands the
// code over encrypted on the event stream (after a put and keep-alives), and
// the code is exchanged with this attempt's verifier.
TEST_F(OAuth2Test, TheRelayHandsTheCodeOverEncrypted) {
  on_loop([this]() -> async::Awaitable<void> {
    std::thread browser;
    const std::string base = cloud_->base_url();
    auto opened = [&browser, base](const std::string& address) {
      browser = std::thread([base, address] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // after a few keep-alives
        httplib::Client client(base);
        client.Get(address.substr(base.size()));
      });
    };
    auto login = external_login(*kind_, *http_, base + "/connect", base + "/handover", opened);
    std::optional<UserInfo> user;
    std::string failure;
    try {
      user = co_await std::move(login);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (browser.joinable()) browser.join();
    EXPECT_EQ(failure, "");
    if (!user) co_return;
    EXPECT_EQ(user->email, "tester@example.com");
    EXPECT_FALSE(user->key.refresh_token.reveal().empty());
  });
}

}  // namespace
}  // namespace ruvela::cloud
