#include "fakecloud/faults.h"

#include "fakecloud_fixture.h"

namespace ruvela::fakecloud {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

TEST(FaultPlanTest, TriggersCountMatchingRequestsOnly) {
  struct Case {
    FaultTrigger trigger;
    int n;
    std::vector<bool> fires;  // for matching requests 1..6
  } cases[] = {
      {FaultTrigger::kOnce, 1, {true, false, false, false, false, false}},
      {FaultTrigger::kNth, 3, {false, false, true, false, false, false}},
      {FaultTrigger::kEvery, 2, {false, true, false, true, false, true}},
  };
  for (const auto& tc : cases) {
    FaultPlan plan;
    FaultRule rule;
    rule.method = "GET";
    rule.path = "/drive/v3/files/*";
    rule.trigger = tc.trigger;
    rule.n = tc.n;
    plan.add(rule);
    for (std::size_t i = 0; i < tc.fires.size(); ++i) {
      EXPECT_FALSE(plan.on_request("POST", "/drive/v3/files/x"));  // other method: not counted
      EXPECT_FALSE(plan.on_request("GET", "/drive/v3/about"));     // other path: not counted
      EXPECT_EQ(plan.on_request("GET", "/drive/v3/files/x").has_value(), tc.fires[i]) << i;
    }
  }
}

TEST(FaultPlanTest, GlobAndJsonForm) {
  EXPECT_TRUE(glob_match("/upload/*", "/upload/drive/v3/files"));
  EXPECT_TRUE(glob_match("*/copy", "/drive/v3/files/1/copy"));
  EXPECT_FALSE(glob_match("/drive/v3/files", "/drive/v3/files/1"));
  auto rule = FaultRule::from_json(
      {{"method", "PUT"}, {"path", "/upload/*"}, {"when", "every"}, {"n", 2}, {"action", "stall_body"}, {"stall_ms", 5}});
  EXPECT_EQ(rule.action, FaultAction::kStallBody);
  EXPECT_EQ(rule.trigger, FaultTrigger::kEvery);
  EXPECT_EQ(rule.stall, std::chrono::milliseconds(5));
  EXPECT_THROW(FaultRule::from_json({{"action", "explode"}}), std::invalid_argument);
  EXPECT_THROW(FaultRule::from_json({{"when", "nth"}, {"n", 0}}), std::invalid_argument);
}

class FaultsTest : public FakeCloudFixture {
 protected:
  int add(json rule) {
    auto r = client().Post("/fakecloud/faults", rule.dump(), "application/json");
    EXPECT_EQ(r->status, 200) << r->body;
    return body(r)["ids"][0];
  }
  httplib::Result create(const std::string& name) {
    return client().Post("/drive/v3/files", auth(), json{{"name", name}}.dump(), "application/json");
  }
  std::size_t count_named(const std::string& name) {
    return cloud_->drive().list("name = '" + name + "'", 0, "").files.size();
  }
  JournalEntry last_entry() { return cloud_->journal().entries().back(); }
};

TEST_F(FaultsTest, ErrorAnswersTheProviderBodyWithRetryAfterOnce) {
  add({{"method", "GET"}, {"path", "/drive/v3/about"}, {"action", "error"}, {"status", 403},
       {"reason", "userRateLimitExceeded"}, {"message", "User Rate Limit Exceeded"}, {"retry_after", 7}});
  auto c = client();
  auto r = c.Get("/drive/v3/about?fields=user", auth());
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(reason(r), "userRateLimitExceeded");
  EXPECT_EQ(r->get_header_value("Retry-After"), "7");
  EXPECT_EQ(r->get_header_value("Content-Type").rfind("application/json", 0), 0u);
  EXPECT_EQ(c.Get("/drive/v3/about?fields=user", auth())->status, 200);
  auto rules = body(c.Get("/fakecloud/faults"));
  EXPECT_EQ(rules[0]["fired"], 1);
  EXPECT_EQ(rules[0]["matched"], 2);
}

TEST_F(FaultsTest, ErrorOnAStreamedUploadLeavesTheConnectionUsable) {
  auto r = client().Post("/upload/drive/v3/files?uploadType=resumable", auth({{"X-Upload-Content-Length", "4"}}),
                         json{{"name", "u"}}.dump(), "application/json");
  std::string session = r->get_header_value("Location").substr(cloud_->base_url().size());
  add({{"method", "PUT"}, {"path", "/upload/*"}, {"action", "error"}, {"status", 500}});
  httplib::Client c(cloud_->base_url());
  c.set_keep_alive(true);
  EXPECT_EQ(c.Put(session, auth({{"Content-Range", "bytes 0-3/4"}}), "data", "application/octet-stream")->status, 500);
  r = c.Put(session, auth({{"Content-Range", "bytes 0-3/4"}}), "data", "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(cloud_->drive().content(body(r)["id"]), "data");
}

TEST_F(FaultsTest, StallDelaysTheHeaders) {
  add({{"path", "/drive/v3/about"}, {"action", "stall"}, {"stall_ms", 150}});
  auto start = Clock::now();
  EXPECT_EQ(client().Get("/drive/v3/about?fields=user", auth())->status, 200);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
}

// An empty body has no middle: the stall holds the reply, which still ends.
TEST_F(FaultsTest, StallBodySendsHeadersThenPausesMidBody) {
  for (const std::size_t size : {std::size_t{10000}, std::size_t{0}}) {
    SCOPED_TRACE(size);
    std::string content(size, 'b');
    std::string id = put_file("s" + std::to_string(size) + ".bin", content)["id"];
    add({{"path", "/drive/v3/files/*"}, {"action", "stall_body"}, {"stall_ms", 300}});
    auto start = Clock::now();
    Clock::duration headers_at{};
    std::string received;
    auto r = client().Get(
        "/drive/v3/files/" + id + "?alt=media", auth(),
        [&](const httplib::Response&) {
          headers_at = Clock::now() - start;
          return true;
        },
        [&](const char* data, std::size_t n) {
          received.append(data, n);
          return true;
        });
    ASSERT_TRUE(r);
    EXPECT_EQ(received, content);
    if (size > 0) EXPECT_LT(headers_at, std::chrono::milliseconds(300));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  }
}

TEST_F(FaultsTest, DropClosesWithoutApplying) {
  add({{"method", "POST"}, {"path", "/drive/v3/files"}, {"action", "drop"}});
  EXPECT_FALSE(create("dropped"));
  EXPECT_EQ(count_named("dropped"), 0u);
  EXPECT_EQ(last_entry().status, 0);
  EXPECT_EQ(last_entry().fault, "drop");
  EXPECT_TRUE(create("kept"));
}

TEST_F(FaultsTest, ApplyThenDropLosesOnlyTheReply) {
  add({{"method", "POST"}, {"path", "/drive/v3/files"}, {"action", "apply_then_drop"}});
  EXPECT_FALSE(create("applied"));
  EXPECT_EQ(count_named("applied"), 1u);
  EXPECT_EQ(last_entry().fault, "apply_then_drop");
}

TEST_F(FaultsTest, TruncateEndsTheBodyShort) {
  std::string content(10000, 't');
  std::string id = put_file("t.bin", content)["id"];
  add({{"path", "/drive/v3/files/" + id}, {"action", "truncate"}});
  std::string received;
  auto r = client().Get("/drive/v3/files/" + id + "?alt=media", auth(), [&](const char* data, std::size_t n) {
    received.append(data, n);
    return true;
  });
  EXPECT_FALSE(r);  // the announced length never arrives
  EXPECT_EQ(received.size(), 5000u);
}

// A rule for downloads only (by the query) leaves the metadata request of the
// same path alone; the corrupted body keeps its length, and the next download
// is whole again.
TEST_F(FaultsTest, CorruptAltersEveryByteOfTheDownloadNamedByItsQuery) {
  const std::string content = "hello, world";
  std::string id = put_file("c.txt", content)["id"];
  add({{"path", "/drive/v3/files/" + id}, {"query", "*alt=media*"}, {"action", "corrupt"}});
  auto c = client();
  EXPECT_EQ(c.Get("/drive/v3/files/" + id + "?fields=id", auth())->status, 200);
  auto bad = c.Get("/drive/v3/files/" + id + "?alt=media", auth());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 200);
  EXPECT_EQ(bad->body, std::string("HELLO\x0c\0WORLD", content.size()));
  EXPECT_EQ(c.Get("/drive/v3/files/" + id + "?alt=media", auth())->body, content);
  EXPECT_EQ(last_entry().fault, "");
  EXPECT_EQ(cloud_->journal().entries().end()[-2].fault, "corrupt");
}

TEST_F(FaultsTest, ForgottenUploadSessionAnswers404) {
  auto r = client().Post("/upload/drive/v3/files?uploadType=resumable", auth({{"X-Upload-Content-Length", "4"}}),
                         json{{"name", "u"}}.dump(), "application/json");
  std::string session = r->get_header_value("Location").substr(cloud_->base_url().size());
  add({{"method", "PUT"}, {"path", "/upload/*"}, {"action", "forget_upload"}});
  r = client().Put(session, auth({{"Content-Range", "bytes 0-3/4"}}), "data", "application/octet-stream");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(reason(r), "notFound");
}

TEST_F(FaultsTest, ChangeFeedResetAndTokenRevocation) {
  std::string token = cloud_->drive().start_page_token();
  add({{"path", "/drive/v3/changes"}, {"action", "reset_changes"}});
  auto r = client().Get("/drive/v3/changes", {{"pageToken", token}}, auth());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(reason(r), "invalid");

  add({{"path", "/drive/v3/about"}, {"action", "revoke_token"}});
  r = client().Get("/drive/v3/about?fields=user", auth());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(reason(r), "authError");
  EXPECT_FALSE(cloud_->oauth().access_token_valid(token_));
}

TEST_F(FaultsTest, AdminChangesFromElsewhereReachTheFeedAndJournal) {
  std::string token = cloud_->drive().start_page_token();
  auto c = client();
  auto r = c.Post("/fakecloud/files", json{{"name", "remote.txt"}, {"content", "abc"}}.dump(), "application/json");
  ASSERT_EQ(r->status, 200);
  std::string id = body(r)["id"];
  auto folder = put_folder("dest");
  r = c.Patch("/fakecloud/files/" + id,
              json{{"name", "moved.txt"}, {"addParents", {folder["id"]}}, {"removeParents", {"root"}}, {"content", "xyz"}}
                  .dump(),
              "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(c.Patch("/fakecloud/files/" + id, json{{"trashed", true}}.dump(), "application/json")->status, 200);
  auto changes = cloud_->drive().changes(token, 100)["changes"];
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[2]["file"]["name"], "moved.txt");
  EXPECT_EQ(changes[2]["file"]["parents"], json::array({folder["id"]}));
  EXPECT_EQ(changes[3]["file"]["trashed"], true);
  EXPECT_EQ(cloud_->drive().content(id), "xyz");

  c.Get("/oauth2/v1/userinfo?alt=json&access_token=" + token_);
  c.Get("/connect/L?key=relaysecret&nonce=AAAA");
  auto journal = body(c.Get("/fakecloud/journal"));
  EXPECT_EQ(journal.dump().find(token_), std::string::npos);
  EXPECT_EQ(journal[0]["method"], "POST");
  EXPECT_EQ(journal[0]["path"], "/fakecloud/files");
  EXPECT_EQ(journal[3]["query"], "alt=json&access_token=***");
  EXPECT_EQ(journal[4]["query"], "key=***&nonce=AAAA");
}

}  // namespace
}  // namespace ruvela::fakecloud
