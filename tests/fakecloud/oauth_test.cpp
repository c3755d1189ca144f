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

// RFC 6749 2.3.1: the client may authenticate with an "Authorization: Basic"
// header, its id and secret form-url-encoded before base64; one method only.
TEST_F(OAuthTest, ClientCredentialsInABasicHeader) {
  auto basic = [](const std::string& id, const std::string& secret) {
    return httplib::Headers{{"Authorization", "Basic " + base64(id + ":" + secret)}};
  };
  std::string refresh = json::parse(exchange(authorize("v"), "v")->body)["refresh_token"];
  const httplib::Params grant = {{"grant_type", "refresh_token"}, {"refresh_token", refresh}};
  struct Case {
    httplib::Headers headers;
    httplib::Params extra;
    int status;
    std::string error;
  } cases[] = {
      {basic("cid", "csecret"), {}, 200, ""},
      {basic("cid", "cs%65cret"), {}, 200, ""},                     // form-url-decoded: %65 is "e"
      {basic("cid", "wrong"), {}, 401, "invalid_client"},
      {basic("cid", "csecret"), {{"client_id", "cid"}}, 200, ""},   // the id may come along
      {basic("cid", "csecret"), {{"client_id", "other"}}, 400, "invalid_request"},
      {basic("cid", "csecret"), {{"client_secret", "csecret"}}, 400, "invalid_request"},  // two methods
      {{{"Authorization", "Basic %%%"}}, {}, 401, "invalid_client"},
  };
  for (const auto& tc : cases) {
    httplib::Params form = grant;
    for (const auto& p : tc.extra) form.insert(p);
    auto r = client().Post("/o/oauth2/token", tc.headers, form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << r->body;
    if (tc.status != 200) {
      EXPECT_EQ(error_of(r), tc.error) << r->body;
    }
    if (tc.status == 401) {
      EXPECT_EQ(r->get_header_value("WWW-Authenticate").rfind("Basic", 0), 0u);
    }
  }
}

class SpecialSecretOAuthTest : public OAuthTest {
 protected:
  void adjust(FakeCloudOptions& o) override {
    OAuthTest::adjust(o);
    o.oauth.client_secret = "s e+c:r/t%";
  }
};

TEST_F(SpecialSecretOAuthTest, BasicCredentialsAreFormDecoded) {
  std::string code = authorize("v");
  auto r = client().Post("/o/oauth2/token", {{"Authorization", "Basic " + base64("cid:s+e%2Bc%3Ar%2Ft%25")}},
                         httplib::Params{{"grant_type", "authorization_code"},
                                         {"code", code},
                                         {"redirect_uri", "http://127.0.0.1:9/cb"},
                                         {"code_verifier", "v"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

// Revoking any token of a grant revokes the whole grant: its refresh token
// and every access token issued from it. Other grants are untouched.
TEST_F(OAuthTest, RevocationEndsTheWholeGrant) {
  auto sign_in = [this] { return json::parse(exchange(authorize("v"), "v")->body); };
  auto refresh = [this](const std::string& refresh_token) {
    return token({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  };
  auto api = [this](const std::string& access) {
    return client().Get("/drive/v3/about?fields=user", {{"Authorization", "Bearer " + access}})->status;
  };
  auto revoke = [this](const std::string& token, bool in_query) {
    return in_query ? client().Post("/o/oauth2/revoke?token=" + token, "", "application/x-www-form-urlencoded")
                    : client().Post("/o/oauth2/revoke", httplib::Params{{"token", token}});
  };
  for (bool by_access : {false, true}) {
    json first = sign_in(), other = sign_in();
    std::string later = json::parse(refresh(first["refresh_token"])->body)["access_token"];
    ASSERT_EQ(api(later), 200);
    auto r = revoke(by_access ? first["access_token"] : first["refresh_token"], by_access);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(api(first["access_token"]), 401) << by_access;
    EXPECT_EQ(api(later), 401) << by_access;
    EXPECT_EQ(error_of(refresh(first["refresh_token"])), "invalid_grant") << by_access;
    EXPECT_EQ(api(other["access_token"]), 200) << by_access;
    EXPECT_EQ(refresh(other["refresh_token"])->status, 200) << by_access;
    // A revoked or unknown token, or none, is refused.
    r = revoke(first["refresh_token"], false);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(error_of(r), "invalid_token");
    EXPECT_EQ(error_of(client().Post("/o/oauth2/revoke", httplib::Params{})), "invalid_request");
  }
  EXPECT_EQ(client().Get("/o/oauth2/revoke?token=x")->status, 404);  // POST only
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
  r = token({{"grant_type", "refresh_token"}, {"refresh_token", second}});
  ASSERT_EQ(r->status, 200);
  std::string third = json::parse(r->body)["refresh_token"];
  std::string access = json::parse(r->body)["access_token"];
  // A rotated refresh token is still the same grant: revoking it ends all of it.
  EXPECT_EQ(client().Post("/o/oauth2/revoke", httplib::Params{{"token", third}})->status, 200);
  EXPECT_EQ(client().Get("/drive/v3/about?fields=user", {{"Authorization", "Bearer " + access}})->status, 401);
}

}  // namespace
}  // namespace ruvela::fakecloud
