// GDClient against the provider emulator: files, listings and moves, the
// change feed, resumable uploads through cuts, lost replies and expired
// sessions, and ranged downloads.

#include "gd/gd_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <thread>

#include "async/loop_fixture.h"
#include "fakecloud/fake_cloud.h"
#include "net/curl_http_client.h"
#include "net/errors.h"
#include "net/uri.h"
#include "support/temp_dir.h"
#include "utils/errors.h"

#include <fmt/format.h>

namespace ruvela::gd {
namespace {

class GDClientTest : public async::testing::LoopTest {
 protected:
  // Real sockets: the clock moves only when a test lets it (ticker()).
  GDClientTest() : LoopTest(false) {}

  void SetUp() override {
    cloud_ = std::make_unique<fakecloud::FakeCloud>();
    cloud_->start();
    LoopTest::SetUp();
    const auto base = cloud_->base_url();
    kind_ = make_gd_oauth_kind();
    kind_->auth_uri = base + "/o/oauth2/auth";
    kind_->token_uri = base + "/o/oauth2/token";
    kind_->default_api_id = "fakecloud-client-id";
    kind_->default_api_secret = cloud::ConcealedStr("fakecloud-client-secret");
    GDEndpoints endpoints{base + "/drive/v3", base + "/upload/drive/v3", base + "/oauth2/v1/userinfo"};
    on_loop([this, endpoints]() -> async::Awaitable<void> {
      http_ = std::make_shared<net::CurlHTTPClient>();
      const auto start = kind_->login_uri();
      auto params = net::parse_query(start.uri.substr(start.uri.find('?') + 1));
      const auto code = cloud_->oauth().authorize(params);
      auto exchange = kind_->get_api_key(*http_, kind_->default_api_id, kind_->default_api_secret,
                                         kind_->redirect_uri, cloud::ConcealedStr(code),
                                         kind_->take_verifier(start.state), 1);
      auto tokens = co_await std::move(exchange);
      auto auth = std::make_unique<cloud::OAuth2Client>(*kind_, *http_, tokens.key, "acct");
      client_ = std::make_unique<GDClient>(*http_, *http_, std::move(auth), false, endpoints);
      client_->start();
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

  // Lets loop time run while a test waits on back-off between real requests.
  struct Ticker {
    explicit Ticker(async::TestClock& clock)
        : thread([this, &clock] {
            while (!stop) {
              clock.advance(1.0);
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
          }) {}
    ~Ticker() {
      stop = true;
      thread.join();
    }
    std::atomic<bool> stop{false};
    std::thread thread;
  };

  std::shared_ptr<cloud::ChunkedReader> local_file(const std::string& content) {
    const auto path = dir_ / ("f" + std::to_string(files_++));
    std::ofstream(path, std::ios::binary) << content;
    struct stat st {};
    ::stat(path.c_str(), &st);
    return std::make_shared<cloud::FileChunkedReader>(
        path.string(), st.st_size, static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9, "");
  }

  static std::string random_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
  }

  void add_fault(const nlohmann::json& rule) { cloud_->faults().add(fakecloud::FaultRule::from_json(rule)); }

  std::vector<fakecloud::JournalEntry> requests(const std::string& method, const std::string& path_start) {
    std::vector<fakecloud::JournalEntry> out;
    for (auto& e : cloud_->journal().entries()) {
      if (e.method == method && e.path.starts_with(path_start)) out.push_back(e);
    }
    return out;
  }

  ruvela::testing::TempDir dir_;
  int files_ = 0;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<cloud::OAuth2ClientKind> kind_;
  std::shared_ptr<net::CurlHTTPClient> http_;
  std::unique_ptr<GDClient> client_;
};

TEST_F(GDClientTest, FilesAreCreatedFoundMovedAndTrashed) {
  on_loop([this]() -> async::Awaitable<void> {
    auto aw1 = client_->get_user_info();
    auto info = co_await std::move(aw1);
    EXPECT_EQ(info["email"], "tester@example.com");
    auto aw2 = client_->get_about();
    auto about = co_await std::move(aw2);
    EXPECT_EQ(about.nested("storageQuota")->value("limit"), 15LL * 1024 * 1024 * 1024);

    auto aw3 = client_->insert_folder("root", "Docs", 1588328430);
    auto folder = co_await std::move(aw3);
    EXPECT_TRUE(is_folder(folder));
    auto aw4 = client_->insert_file(file_id(folder), "O'Brien \\ notes.txt", 1588328430.5, "text/plain");
    auto file = co_await std::move(aw4);
    EXPECT_EQ(file_parents(file), std::vector<std::string>{file_id(folder)});
    EXPECT_DOUBLE_EQ(file_mtime(file), 1588328430.5);
    auto aw5 = client_->list_matching_children(file_id(folder), "O'Brien \\ notes.txt", false);
    auto same_name = co_await std::move(aw5);
    CO_ASSERT_EQ(same_name.size(), 1u);
    EXPECT_EQ(file_id(same_name[0]), file_id(file));
    auto aw6 = client_->list_matching_children(file_id(folder), "O'Brien \\ notes.txt", true);
    const auto as_folder = co_await std::move(aw6);
    EXPECT_TRUE(as_folder.empty());

    // A rename and a move in one update.
    const auto root_id = cloud_->drive().root_id();
    FileUpdate update;
    update.name = "moved.txt";
    update.add_parents = {root_id};
    update.remove_parents = {file_id(folder)};
    auto aw7 = client_->update_file(file_id(file), update);
    auto moved = co_await std::move(aw7);
    EXPECT_EQ(file_name(moved), "moved.txt");
    EXPECT_EQ(file_parents(moved), std::vector<std::string>{root_id});
    auto aw8 = client_->list_active_children("root");
    auto children = co_await std::move(aw8);
    EXPECT_EQ(children.size(), 2u);

    auto aw9 = client_->trash_file(file_id(file));
    auto trashed = co_await std::move(aw9);
    EXPECT_TRUE(trashed && file_trashed(*trashed));
    auto aw10 = client_->list_active_children("root");
    const auto after_trash = co_await std::move(aw10);
    EXPECT_EQ(after_trash.size(), 1u);
    auto aw11 = client_->delete_file(file_id(file));
    co_await std::move(aw11);
    auto aw12 = client_->delete_file(file_id(file));
    co_await std::move(aw12);  // already gone: not an error
    auto aw13 = client_->get_file(file_id(file));
    const auto gone = co_await std::move(aw13);
    EXPECT_FALSE(gone);
    auto aw14 = client_->trash_file(file_id(file));
    const auto trashed_gone = co_await std::move(aw14);
    EXPECT_FALSE(trashed_gone);

    // An id from outside that is not Drive's form never reaches an address.
    int refused = 0;
    for (const std::string bad : {"../about", "x?alt=media", "a/b"}) {
      try {
        auto aw15 = client_->get_file(bad);
        co_await std::move(aw15);
      } catch (const InvalidDriveId&) {
        ++refused;
      }
    }
    EXPECT_EQ(refused, 3);
  });
  // The token travelled in the Authorization header only.
  for (const auto& e : cloud_->journal().entries()) EXPECT_EQ(e.query.find("access_token"), std::string::npos) << e.path;
}

TEST_F(GDClientTest, ChangeFeedPagesAndARefusedTokenIsNotRetried) {
  on_loop([this]() -> async::Awaitable<void> {
    auto aw16 = client_->get_start_page_token();
    const auto token = co_await std::move(aw16);
    for (const char* name : {"a", "b", "c"}) {
      cloud_->drive().create({{"name", name}, {"parents", {"root"}}, {"mimeType", "text/plain"}}, "x");
    }
    auto aw17 = client_->get_changes(std::nullopt, token, 2);
    auto first = co_await std::move(aw17);
    auto changes = first.value("changes");
    CO_ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]["file"]["name"], "a");
    EXPECT_TRUE(changes[0]["file"]["modifiedTime"].is_number());  // read as a cloud time
    CO_ASSERT_TRUE(first.value("nextPageToken").is_string());
    auto aw18 = client_->get_changes(std::nullopt, first.value("nextPageToken").get<std::string>(), 2);
    auto second = co_await std::move(aw18);
    EXPECT_EQ(second.value("changes").size(), 1u);
    EXPECT_TRUE(second.value("newStartPageToken").is_string());

    cloud_->drive().reset_change_feed();
    cloud_->journal().clear();
    int refused = 0;
    try {
      auto aw19 = client_->get_changes(std::nullopt, token);
      co_await std::move(aw19);
    } catch (const GDInvalidPageToken&) {
      ++refused;
    }
    EXPECT_EQ(refused, 1);
  });
  EXPECT_EQ(requests("GET", "/drive/v3/changes").size(), 1u);
}

TEST_F(GDClientTest, UploadResumesFromTheConfirmedOffset) {
  const auto content = random_bytes(3 * 1024 * 1024 + 17);
  on_loop([this, &content]() -> async::Awaitable<void> {
    auto reader = local_file(content);
    std::vector<std::string> sessions;
    auto aw20 = client_->init_insert_file("root", "resumed.bin", 1588328430, reader->size(), std::nullopt);
    auto session = co_await std::move(aw20);
    {
      httplib::Client raw(cloud_->base_url());
      const auto path = session.substr(cloud_->base_url().size());
      auto r = raw.Put(path,
                       {{"Content-Range", fmt::format("bytes 0-{}/{}", (1 << 20) - 1, content.size())},
                        {"Authorization", "Bearer " + cloud_->oauth().issue_access_token()}},
                       content.substr(0, 1 << 20), "application/octet-stream");
      EXPECT_EQ(r->status, 308);
    }
    cloud_->journal().clear();
    auto uploading = client_->upload_file({std::nullopt, "root", "resumed.bin", 1588328430, std::nullopt}, reader,
                                          session, [&](const std::string& s) { sessions.push_back(s); });
    auto file = co_await std::move(uploading);
    EXPECT_TRUE(sessions.empty());  // the kept session was enough
    EXPECT_EQ(cloud_->drive().content(file_id(file)), content);
    EXPECT_EQ(file_size(file), static_cast<std::int64_t>(content.size()));
  });
  const auto puts = requests("PUT", "/upload/drive/v3/files");
  ASSERT_EQ(puts.size(), 2u);  // the status query, then the rest of the bytes
}

TEST_F(GDClientTest, UploadSurvivesACutALostFinalReplyAndAnExpiredSession) {
  const auto content = random_bytes(2 * 1024 * 1024 + 5);
  Ticker ticker(clock_);
  struct Case {
    const char* action;
    int sessions;  // opened in all
  };
  for (const auto& c : std::vector<Case>{{"drop", 1}, {"apply_then_drop", 1}, {"forget_upload", 2}}) {
    cloud_->faults().clear();
    add_fault({{"method", "PUT"}, {"path", "/upload/drive/v3/files*"}, {"when", "once"}, {"action", c.action}});
    const std::string name = std::string("up-") + c.action;
    on_loop([&, this]() -> async::Awaitable<void> {
      int opened = 0;
      auto uploading = client_->upload_file({std::nullopt, "root", name, 1588328430, "application/x-test"},
                                            local_file(content), std::nullopt, [&](const std::string&) { ++opened; });
      auto file = co_await std::move(uploading);
      EXPECT_EQ(opened, c.sessions) << c.action;
      EXPECT_EQ(cloud_->drive().content(file_id(file)), content) << c.action;
      // Exactly one file of that name: a lost reply is never answered with a second upload.
      auto aw21 = client_->list_matching_children("root", name, false);
      auto same = co_await std::move(aw21);
      EXPECT_EQ(same.size(), 1u) << c.action;
    });
  }
}

TEST_F(GDClientTest, UploadStopsWhenTheLocalFileChanges) {
  const auto content = random_bytes(6 * 1024 * 1024);
  on_loop([&, this]() -> async::Awaitable<void> {
    auto reader = local_file(content);
    // The file is rewritten before the upload reads past its first pieces.
    std::ofstream(dir_ / "f0", std::ios::binary | std::ios::trunc) << "changed";
    int stopped = 0;
    try {
      auto aw22 = client_->upload_file({std::nullopt, "root", "moving.bin", 1588328430, std::nullopt}, reader);
      co_await std::move(aw22);
    } catch (const net::CallbackError& e) {
      stopped += utils::error_as<cloud::ReadStopped>(e.cause()) != nullptr;
    } catch (const cloud::ReadStopped&) {
      ++stopped;
    }
    EXPECT_EQ(stopped, 1);
    auto aw23 = client_->list_matching_children("root", "moving.bin", false);
    const auto none = co_await std::move(aw23);
    EXPECT_TRUE(none.empty());
  });
}

TEST_F(GDClientTest, DownloadsByRangeAndExports) {
  const auto content = random_bytes(300000);
  const auto id = cloud_->drive().create({{"name", "d.bin"}, {"parents", {"root"}}}, content)["id"].get<std::string>();
  const auto doc =
      cloud_->drive().create({{"name", "Doc"}, {"parents", {"root"}}, {"mimeType", "application/vnd.google-apps.document"}})["id"]
          .get<std::string>();
  on_loop([&, this]() -> async::Awaitable<void> {
    auto aw24 = client_->download(id);
    auto whole = co_await std::move(aw24);
    EXPECT_EQ(whole.length, 300000);
    auto reading1 = whole.stream->read();
    EXPECT_EQ(co_await std::move(reading1), content);
    auto aw25 = client_->download(id, 299000);
    auto rest = co_await std::move(aw25);
    EXPECT_EQ(rest.status, 206);
    auto reading2 = rest.stream->read();
    const auto tail = co_await std::move(reading2);
    EXPECT_EQ(tail, content.substr(299000));
    int past_end = 0;
    try {
      auto aw26 = client_->download(id, 300000);
      co_await std::move(aw26);
    } catch (const cloud::RangeNotSatisfiable&) {
      ++past_end;
    }
    EXPECT_EQ(past_end, 1);
    int not_downloadable = 0;
    try {
      auto aw27 = client_->download(doc);
      co_await std::move(aw27);
    } catch (const cloud::InsufficientPermissions&) {
      ++not_downloadable;
    }
    EXPECT_EQ(not_downloadable, 1);
    auto aw28 = client_->download(doc, 0, "application/pdf");
    auto exported = co_await std::move(aw28);
    auto reading3 = exported.stream->read();
    const auto pdf = co_await std::move(reading3);
    EXPECT_FALSE(pdf.empty());
    // Addresses on other hosts never receive the account's token.
    int refused = 0;
    try {
      auto aw29 = client_->download_by_uri("https://example.com/steal");
      co_await std::move(aw29);
    } catch (const std::invalid_argument&) {
      ++refused;
    }
    EXPECT_EQ(refused, 1);
  });
}

}  // namespace
}  // namespace ruvela::gd
