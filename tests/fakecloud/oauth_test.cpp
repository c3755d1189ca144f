#include "fakecloud/oauth_server.h"

#include "fakecloud/crypto.h"
#include "fakecloud_fixture.h"

namespace ruvela::fakecloud {
namespace {

using nlohmann::json;

class OAuthTest : public FakeCloudFixture {
 protected:
  void adjust(FakeCloudOptions& o) override {
    o.oauth.client_id = "cid";
    o.oauth.client_secret = "csecret";
    o.oauth.code_lifetime = std::chrono::seconds(60);
    o.oauth.rotate_refresh_tokens = rotate_;
  }

  // Walks the authorization endpoint and answers the code of the redirect.
  std::string authorize(const std::string& verifier, const std::string& redirect = "http://127.0.0.1:9/cb") {
    auto r = client().Get("/o/oauth2/auth", {{"response_type", "code"},
                                             {"client_id", "cid"},
                                             {"redirect_uri", redirect},
                                             {"scope", "openid email"},
                                             {"state", "s1"},
                                             {"code_challenge_method", "S256"},
                                             {"code_challenge", base64url(sha256(verifier))}},
                          httplib::Headers{});
    EXPECT_EQ(r->status, 302);
    std::string location = r->get_header_value("Location");
    EXPECT_EQ(location.rfind(redirect + "?code=", 0), 0u) << location;
    EXPECT_NE(location.find("&state=s1"), std::string::npos);
    std::string code = location.substr(redirect.size() + 6);
    code = code.substr(0, code.find('&'));
    for (std::size_t at; (at = code.find("%2F")) != std::string::npos;) code.replace(at, 3, "/");
    return code;
  }

  httplib::Result token(httplib::Params form) {
    form.emplace("client_id", "cid");
    form.emplace("client_secret", "csecret");
    return client().Post("/o/oauth2/token", form);
  }

  httplib::Result exchange(const std::string& code, const std::string& verifier) {
    return token({{"grant_type", "authorization_code"},
                  {"code", code},
                  {"redirect_uri", "http://127.0.0.1:9/cb"},
                  {"code_verifier", verifier}});
  }

  static std::string error_of(const httplib::Result& r) { return json::parse(r->body)["error"]; }

  bool rotate_ = false;
};

TEST_F(OAuthTest, CodeExchangeChecksPkceAndIsSingleUse) {
  const std::string verifier = "verifier-0123456789-abcdefghijklmnopqrstuvwxyz";
  std::string code = authorize(verifier);

  // A wrong verifier fails, and consumes the code like any failed exchange.
  auto r = exchange(code, verifier + "x");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(error_of(r), "invalid_grant");
  EXPECT_EQ(error_of(exchange(code, verifier)), "invalid_grant");

  code = authorize(verifier);
  r = exchange(code, verifier);
  ASSERT_EQ(r->status, 200) << r->body;
  json j = json::parse(r->body);
  EXPECT_EQ(j["expires_in"], 3600);
  EXPECT_EQ(j["token_type"], "Bearer");
  EXPECT_TRUE(j.contains("refresh_token"));
  std::string access = j["access_token"];
  EXPECT_EQ(client().Get("/drive/v3/about?fields=user", {{"Authorization", "Bearer " + access}})->status, 200);

  EXPECT_EQ(error_of(exchange(code, verifier)), "invalid_grant");  // used already
  EXPECT_EQ(exchange(authorize(verifier), "")->status, 400);         // verifier missing
}

TEST_F(OAuthTest, CodesExpire) {
  std::string code = authorize("v");
  advance(std::chrono::seconds(61));
  EXPECT_EQ(error_of(exchange(code, "v")), "invalid_grant");
}

TEST_F(OAuthTest, RefreshGrantAndRevocation) {
  json j = json::parse(exchange(authorize("v"), "v")->body);
  std::string refresh = j["refresh_token"];
  auto r = token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  ASSERT_EQ(r->status, 200);
  EXPECT_FALSE(json::parse(r->body).contains("refresh_token"));  // no rotation by default
  EXPECT_EQ(token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}})->status, 200);

  cloud_->oauth().revoke_all();
  EXPECT_EQ(error_of(token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}})), "invalid_grant");
}

TEST_F(OAuthTest, ClientAndGrantErrors) {
  auto r = client().Post("/o/oauth2/token", httplib::Params{{"grant_type", "refresh_token"}, {"client_id", "cid"},
                                                             {"client_secret", "wrong"}, {"refresh_token", "x"}});
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(error_of(r), "invalid_client");
  EXPECT_EQ(error_of(token({{"grant_type", "password"}})), "unsupported_grant_type");
  r = client().Get("/o/oauth2/auth", {{"response_type", "code"}, {"client_id", "cid"}, {"code_challenge", "c"},
                                      {"code_challenge_method", "plain"}}, httplib::Headers{});
  EXPECT_EQ(r->status, 400);
}

TEST_F(OAuthTest, PageShowsTheCodeWithoutRedirectAddress) {
  auto r = client().Get("/o/oauth2/auth", {{"response_type", "code"}, {"client_id", "cid"}}, httplib::Headers{});
  ASSERT_EQ(r->status, 200);
  auto start = r->body.find("<code id=\"code\">") + 16;
  std::string code = r->body.substr(start, r->body.find("</code>") - start);
  EXPECT_EQ(token({{"grant_type", "authorization_code"}, {"code", code}})->status, 200);
}

class RotatingOAuthTest : public OAuthTest {
 protected:
  void SetUp() override {
    rotate_ = true;
    OAuthTest::SetUp();
  }
};

TEST_F(RotatingOAuthTest, RefreshRotatesAndRetiresTheOldToken) {
  std::string first = json::parse(exchange(authorize("v"), "v")->body)["refresh_token"];
  auto r = token({{"grant_type", "refresh_token"}, {"refresh_token", first}});
  ASSERT_EQ(r->status, 200);
  std::string second = json::parse(r->body)["refresh_token"];
  EXPECT_NE(second, first);
  EXPECT_EQ(error_of(token({{"grant_type", "refresh_token"}, {"refresh_token", first}})), "invalid_grant");
  EXPECT_EQ(token({{"grant_type", "refresh_token"}, {"refresh_token", second}})->status, 200);
}

}  // namespace
}  // namespace ruvela::fakecloud
