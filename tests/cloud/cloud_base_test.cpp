// What every provider shares: error kinds from answers, cloud timestamps,
// the JSON mapping of resources.

#include "cloud/errors.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "async/loop_fixture.h"
#include "support/temp_dir.h"

#include "cloud/cloud_client.h"
#include "cloud/chunked_reader.h"
#include "cloud/cloud_time.h"
#include "cloud/endpoints.h"
#include "cloud/login.h"
#include "cloud/oauth2.h"
#include "cloud/resource.h"

namespace ruvela::cloud {
namespace {

template <class E>
std::string kind_and_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return std::string(e.kind()) + "|" + e.what();
  } catch (...) {
    return "other";
  }
}

TEST(ErrorKinds, StatusAndReasonChooseTheKindAndTheMessage) {
  const auto& generic = generic_errors();
  struct Case {
    int code;
    const char* reason;
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {400, "", "bad field", "BadRequest|400: bad field"},
      {401, "", "", "AuthError|error code 401"},
      {404, "", "gone", "NotFound|404: gone"},
      {429, "", "slow down", "RateLimitExceeded|429: slow down"},  // for every provider
      {499, "", "body text", "MiscClientError|499: body text"},
      {599, "", "", "MiscServerError|error code 599"},
      {503, "", "later", "ServiceUnavailableError|503: later"},
      {403, "whatever", "no", "InsufficientPermissions|403: whatever: no"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_and_message<Error>(generic.build(c.code, c.reason, c.message)), c.expected) << c.code;
  }
  // A provider's root kind inherits the table and adds its reasons; the
  // generic table does not see them.
  ErrorKind provider("XError", [](const std::string& m, int c, const std::string& r) {
    return std::make_exception_ptr(Error(m, c, r));
  }, &generic);
  provider.register_kind(ErrorKind::kind_of<StorageQuotaExceeded>(), "storageQuotaExceeded");
  EXPECT_EQ(kind_and_message<Error>(provider.build(403, "storageQuotaExceeded", "full")),
            "StorageQuotaExceeded|403: storageQuotaExceeded: full");
  EXPECT_EQ(kind_and_message<Error>(provider.build(404, "", "")), "NotFound|error code 404");
  EXPECT_EQ(kind_and_message<Error>(generic.build(403, "storageQuotaExceeded", "full")),
            "InsufficientPermissions|403: storageQuotaExceeded: full");
  EXPECT_EQ(kind_and_message<Error>(generic.from_response(499, "", "body text")), "MiscClientError|499: body text");
}

TEST(CloudTime, ReadsWritesAndFallsBack) {
  EXPECT_DOUBLE_EQ(cl_to_unix_time("2020-05-01T10:20:30.123456Z"), 1588328430.123);
  EXPECT_DOUBLE_EQ(cl_to_unix_time("2020-05-01T10:20:30Z"), 1588328430);
  for (const char* bad : {"", "Z", "2020-05-01 10:20:30Z", "2020-05-01T10:20:30.Z", "2020-05-01T10:20:30.1aZ"}) {
    EXPECT_DOUBLE_EQ(cl_to_unix_time(bad), kFallbackCloudTime) << bad;
  }
  EXPECT_EQ(unix_to_cl_time(1588328430.5), "2020-05-01T10:20:30.500Z");
  EXPECT_EQ(unix_to_cl_time(1588328430.123), "2020-05-01T10:20:30.123Z");
  EXPECT_EQ(unix_to_cl_time(1588328430.5, true), "2020-05-01T10:20:30Z");
  EXPECT_EQ(unix_to_cl_time(-5), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(http_to_unix_time("Fri, 01 May 2020 10:20:30 GMT"), 1588328430);
  EXPECT_FALSE(http_to_unix_time("soon"));
  EXPECT_EQ(retry_after_seconds("7", 0), 7);
  EXPECT_EQ(retry_after_seconds("Fri, 01 May 2020 10:20:40 GMT", 1588328430), 10);
  EXPECT_FALSE(retry_after_seconds("1.5", 0));
}

const ResourceKind kUser{"User", {}};
const ResourceKind kFile{"File",
                         {{"modifiedTime", JsonType::cloud_time()},
                          {"size", JsonType::long_int()},
                          {"owner", JsonType::of(kUser)},
                          {"versions", JsonType::list_of(JsonType::Kind::LONG_INT)}},
                         {{"owner_email", {"owner", "emailAddress"}}}};

TEST(Resources, DeclaredFieldsAreReadTheRestIsKeptAsItCame) {
  const std::string text =
      R"({"id":"F1","size":"12345678901","modifiedTime":"2020-05-01T10:20:30.500Z",)"
      R"("owner":{"emailAddress":"a@b.c","extra":true},"versions":["1","2"],"unknown":{"deep":[1,{"x":null}]}})";
  auto file = Resource::from_json(kFile, text);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->value("size").get<long long>(), 12345678901LL);
  EXPECT_DOUBLE_EQ(file->value("modifiedTime").get<double>(), 1588328430.5);
  EXPECT_EQ(file->value("owner_email"), "a@b.c");
  EXPECT_EQ(file->value("versions"), nlohmann::ordered_json::parse("[1,2]"));
  EXPECT_TRUE(file->value("missing").is_null());
  EXPECT_EQ(file->to_raw(), nlohmann::ordered_json::parse(text));  // written back unchanged
  file->set("owner_email", "d@e.f");
  file->set("size", 5);
  EXPECT_EQ(file->to_raw()["owner"]["emailAddress"], "d@e.f");
  EXPECT_EQ(file->to_raw()["size"], "5");
  EXPECT_FALSE(Resource::from_json(kFile, ""));
  EXPECT_THROW(Resource::from_json(kFile, "[1]"), std::invalid_argument);
}

// The endpoints file: only what it names, only safe addresses, no unknown keys;
// errors name the file and the field, never a secret.
TEST(EndpointsFile, ChecksEveryFieldAndSaysWhereTheFaultIs) {
  const auto ok = parse_endpoints(
      R"({"gd": {"api_base": "http://127.0.0.1:8765/drive/v3", "auth_uri": "https://accounts.example/auth",
                 "client_id": "id-1", "client_secret": "s3cret"},
          "relay": {"redirect_uri": "http://[::1]:9/cb"}})",
      "/etc/e.json");
  EXPECT_EQ(ok.providers.at("gd").api_base, "http://127.0.0.1:8765/drive/v3");
  EXPECT_EQ(ok.providers.at("gd").client_secret->reveal(), "s3cret");
  EXPECT_FALSE(ok.providers.at("gd").token_uri);
  EXPECT_EQ(ok.relay.redirect_uri, "http://[::1]:9/cb");
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {R"({"gd": {"api_base": "http://cloud.example/drive"}})", "\"gd\".\"api_base\" must be an https:// address"},
      {R"({"gd": {"token_uri": "ftp://127.0.0.1/x"}})", "\"gd\".\"token_uri\" must be an https:// address"},
      {R"({"gd": {"client_idd": "x"}})", "unknown key \"client_idd\""},
      {R"({"google": {}})", "unknown section \"google\""},
      {R"({"relay": {"connect": "https://user:pw@relay.example/c"}})", "\"relay\".\"connect\" must be"},
      {R"({"gd": {"client_secret": 5}})", "\"gd\".\"client_secret\" must be a text"},
      {R"([1, 2])", "is not a JSON object"},
  };
  for (const auto& c : cases) {
    try {
      parse_endpoints(c.text, "/etc/e.json");
      ADD_FAILURE() << c.text;
    } catch (const EndpointsFileError& e) {
      EXPECT_NE(std::string(e.what()).find("/etc/e.json"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("pw@"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(load_endpoints_file("/nonexistent/endpoints.json"), EndpointsFileError);

  // The kind takes what the file names; without a client id, signing in says what to set.
  set_endpoints(ok);
  OAuth2ClientKind kind;
  kind.cloud = "gd";
  kind.token_uri = "https://oauth.example/token";
  kind.apply_endpoints();
  EXPECT_EQ(kind.auth_uri, "https://accounts.example/auth");
  EXPECT_EQ(kind.token_uri, "https://oauth.example/token");
  EXPECT_EQ(kind.default_api_id, "id-1");
  EXPECT_NE(kind.login_uri().uri.find("client_id=id-1"), std::string::npos);
  OAuth2ClientKind bare;
  bare.cloud = "od";
  try {
    bare.login_uri();
    ADD_FAILURE() << "a sign-in address without a client id";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("\"client_id\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("/etc/e.json"), std::string::npos) << e.what();
  }
  set_endpoints({});
}

// An attempt begun before a restart is found after it: the verifier lives
// in the store, keyed by the attempt's state, not in the kind.
TEST(LoginAttempts, SurviveARestartAndStayApart) {
  struct MapStore : LoginAttemptStore {
    nlohmann::json data = nlohmann::json::object();
    nlohmann::json load() override { return data; }
    void save(const nlohmann::json& attempts) override { data = attempts; }
  };
  auto store = std::make_shared<MapStore>();
  set_login_attempt_store(store);
  const auto make_kind = [](const char* cloud) {
    auto kind = std::make_unique<OAuth2ClientKind>();
    kind->cloud = cloud;
    kind->auth_uri = "https://accounts.example/auth";
    kind->default_api_id = "id";
    return kind;
  };
  const auto first = make_kind("gd")->login_uri();
  const auto second = make_kind("gd")->login_uri();
  const auto other = make_kind("od")->login_uri();
  EXPECT_NE(store->data.dump().find("verifier"), std::string::npos);  // kept in the store
  // After a restart: new kinds, the same store.
  auto gd = make_kind("gd");
  const auto v2 = gd->take_verifier(second.state);
  const auto v1 = gd->take_verifier(first.state);
  ASSERT_TRUE(v1 && v2);
  EXPECT_NE(*v1, *v2);
  EXPECT_NE(first.uri.find(code_challenge_s256(*v1)), std::string::npos);
  EXPECT_FALSE(gd->take_verifier(first.state));         // used once
  EXPECT_FALSE(gd->take_verifier(other.state));         // another provider's attempt
  EXPECT_TRUE(make_kind("od")->take_verifier(std::nullopt));  // a bare code: the newest of the provider
  EXPECT_EQ(store->data.dump(), "{}");  // nothing left behind
  set_login_attempt_store(nullptr);
}

TEST(PastedCode, ABareCodeOrTheAddressTheBrowserWasSentTo) {
  EXPECT_EQ(parse_pasted_code("  4/abc-DEF \n").code.reveal(), "4/abc-DEF");
  EXPECT_FALSE(parse_pasted_code("4/abc").state);
  const auto full = parse_pasted_code("http://127.0.0.1/cb?state=s%2B1&code=4%2Fxyz&scope=drive");
  EXPECT_EQ(full.code.reveal(), "4/xyz");
  EXPECT_EQ(full.state, "s+1");
}

class ChunkedReaderTest : public async::testing::LoopTest {
 protected:
  std::unique_ptr<FileChunkedReader> open_reader(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    return std::make_unique<FileChunkedReader>(path.string(), st.st_size, mtime,
                                               std::to_string(st.st_dev) + "/" + std::to_string(st.st_ino));
  }
  ruvela::testing::TempDir dir_;
};

// A file read in pieces as it was when the upload began; any change to it
// stops the upload instead of sending a mix of two versions.
TEST_F(ChunkedReaderTest, ReadsThePiecesOfOneVersionOnly) {
  const auto path = dir_ / "f.bin";
  struct Case {
    const char* change;
    std::function<void()> apply;
  };
  const std::vector<Case> cases = {
      {"appended", [&] { std::ofstream(path, std::ios::app) << "more"; }},
      {"deleted", [&] { std::filesystem::remove(path); }},
      {"replaced", [&] {
         std::ofstream(dir_ / "new.bin") << "0123456789";
         std::filesystem::rename(dir_ / "new.bin", path);
       }},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << "0123456789";
    auto reader = open_reader(path);
    on_loop([&]() -> async::Awaitable<void> {
      EXPECT_EQ(reader->size(), 10);
      auto first = reader->read(0, 4);
      EXPECT_EQ(co_await std::move(first), "0123");
      auto rest = reader->read(4, 100);
      EXPECT_EQ(co_await std::move(rest), "456789");
      auto end = reader->read(10, 4);
      EXPECT_EQ(co_await std::move(end), "");
      c.apply();
      bool stopped = false;
      try {
        auto again = reader->read(0, 4);
        co_await std::move(again);
      } catch (const ReadStopped&) {
        stopped = true;
      }
      EXPECT_TRUE(stopped) << c.change;
    });
  }
}

// A read that ends before it ever waits (the upload cancelled at its first
// read): the body's feed answers its error at once. Answering "nothing yet"
// after a wake called during next() left the transfer paused for good.
TEST_F(ChunkedReaderTest, AReaderFailingAtOnceEndsTheBodyAtOnce) {
  struct FailingReader : ChunkedReader {
    std::int64_t size() const override { return 10; }
    async::Awaitable<std::string> read(std::int64_t, std::size_t) override {
      throw ReadStopped("cancelled");
      co_return std::string();
    }
  };
  on_loop([&]() -> async::Awaitable<void> {
    const auto content = reader_content(std::make_shared<FailingReader>(), 0);
    bool woken = false;
    EXPECT_THROW(content.feed->next([&] { woken = true; }), ReadStopped);
    EXPECT_FALSE(woken);
    co_return;
  });
}

}  // namespace
}  // namespace ruvela::cloud
