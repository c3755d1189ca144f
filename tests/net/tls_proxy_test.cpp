// TLS with a test CA, and proxies, against loopback servers.
#include "net/curl_http_client.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "async/loop_fixture.h"
#include "core/environment.h"
#include "core/http_main.h"
#include "net/net_fixtures.h"
#include "support/temp_dir.h"

namespace ruvela::net {
namespace {

using async::Awaitable;
using testing::TestServer;

std::unique_ptr<httplib::Server> tls_server(const std::filesystem::path& cert, const std::filesystem::path& key) {
  auto s = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!s->is_valid()) throw std::runtime_error("TLS server did not start");
  s->Get("/hello", [](const httplib::Request&, httplib::Response& r) { r.set_content("secure hello", "text/plain"); });
  return s;
}

// Status and body of a GET, or the libcurl code it failed with (as -code).
Awaitable<std::pair<int, std::string>> get(CurlHTTPClient& c, const std::string& url) {
  auto r = c.raw_request("GET", url);
  int code = 0;
  try {
    auto head = co_await r->headers();
    code = head.status;
  } catch (const CurlError& e) {
    code = -e.code();
  }
  if (code < 0) co_return std::make_pair(code, std::string());
  auto body = co_await r->read();
  co_return std::make_pair(code, body);
}

class TlsProxyTest : public testing::HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ruvela::testing::TempDir();
    certs_ = new testing::TestCerts(testing::make_test_certs(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }

  void SetUp() override {
    good_ = std::make_unique<TestServer>(tls_server(certs_->good_cert, certs_->good_key));
    wrong_ = std::make_unique<TestServer>(tls_server(certs_->wrong_cert, certs_->wrong_key));
    plain_.server().Get("/hello", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("plain hello", "text/plain");
    });
    for (auto* s : {good_.get(), wrong_.get(), &plain_}) s->start();
    LoopTest::SetUp();
  }
  // A client as the daemon makes it from its start options.
  CurlHTTPClient& client(const std::vector<std::string>& args, std::shared_ptr<ProxySource> source = nullptr) {
    auto env = core::Environment::build("ruvela", args, [](const char*) -> const char* { return nullptr; });
    return make_client(core::http_client_options(env, std::move(source)));
  }

  std::pair<int, std::string> fetch(CurlHTTPClient& c, const std::string& url) {
    return on_loop([&c, url]() { return get(c, url); });
  }

  static inline ruvela::testing::TempDir* dir_ = nullptr;
  static inline testing::TestCerts* certs_ = nullptr;
  std::unique_ptr<TestServer> good_, wrong_;
  TestServer plain_;
};

TEST_F(TlsProxyTest, TestCAFromCaBundleOptionVerifiesThePeer) {
  auto& c = client({"ruvela-headless", "start", "--ca-bundle", certs_->ca.string()});
  EXPECT_EQ(fetch(c, good_->url("/hello", "https", "localhost")), std::make_pair(200, std::string("secure hello")));
  EXPECT_EQ(fetch(c, good_->url("/hello", "https", "127.0.0.1")).first, 200);
}

TEST_F(TlsProxyTest, UntrustedOrWrongHostCertificatesAreRefused) {
  constexpr int kPeerFailedVerification = 60;
  auto& trusting = client({"ruvela-headless", "start", "--ca-bundle", certs_->ca.string()});
  // Signed by the trusted CA, but for another host name.
  EXPECT_EQ(fetch(trusting, wrong_->url("/hello", "https", "localhost")).first, -kPeerFailedVerification);
  // A CA directory without the test CA: the good certificate is not trusted.
  auto& other = client({"ruvela-headless", "start", "--ca-path", dir_->path().string() + "/none"});
  EXPECT_EQ(fetch(other, good_->url("/hello", "https", "localhost")).first < 0, true);
}

class ProxyRoutingTest : public TlsProxyTest {
 protected:
  void TearDown() override {
    ::unsetenv("https_proxy");
    SettingsProxySource::system_proxy_changed();
    TlsProxyTest::TearDown();
  }
  testing::TestProxy proxy_;
};

TEST_F(ProxyRoutingTest, SettingChangesApplyToTheNextRequest) {
  auto source = std::make_shared<SettingsProxySource>();
  auto& c = client({"ruvela-headless", "start", "--ca-bundle", certs_->ca.string()}, source);
  const std::string secure = good_->url("/hello", "https", "localhost");
  const std::string plain = plain_.url("/hello");
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy_.port())).c_str(), 1);
  SettingsProxySource::system_proxy_changed();

  // MANUAL: https through a CONNECT tunnel (still verified end to end), http in absolute form.
  source->set_proxy_config({.mode = ProxyMode::MANUAL, .type = "HTTP", .host = "127.0.0.1", .port = proxy_.port()});
  EXPECT_EQ(fetch(c, secure), std::make_pair(200, std::string("secure hello")));
  EXPECT_EQ(fetch(c, plain), std::make_pair(200, std::string("plain hello")));
  auto lines = proxy_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "CONNECT localhost:" + std::to_string(good_->port()) + " HTTP/1.1");
  EXPECT_EQ(lines[1], "GET " + plain + " HTTP/1.1");

  // NONE: direct, although https_proxy is set.
  source->set_proxy_config({.mode = ProxyMode::NONE});
  EXPECT_EQ(fetch(c, plain).first, 200);
  EXPECT_EQ(proxy_.lines().size(), 2u);

  // SYSTEM: the https_proxy variable serves plain http addresses too.
  source->set_proxy_config({.mode = ProxyMode::SYSTEM});
  EXPECT_EQ(fetch(c, plain).first, 200);
  EXPECT_EQ(proxy_.lines().size(), 3u);

  // A proxy that cannot be reached is a libcurl error of the request.
  source->set_proxy_config({.mode = ProxyMode::MANUAL, .type = "SOCKS5", .host = "127.0.0.1", .port = 1});
  EXPECT_EQ(fetch(c, plain).first, -7);
}

}  // namespace
}  // namespace ruvela::net
