// The harness itself, proved with what the engine does without transfers:
// the account added through the socket, the cloud tree listed into the
// databases, the watcher's events reaching an idle intake, and the tree
// comparison.

#include <gtest/gtest.h>

#include "headless/ipc.h"
#include "scenario/scenario_harness.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
#include "sync/local_intake.h"
#include "sync/syncer.h"

namespace ruvela::scenario {
namespace {

TEST(TreeDifferences, NameEveryKindOfDifference) {
  const Tree both = {{"Docs", {"D", ""}}, {"Docs/a.txt", {"R", "5d41402abc4b2a76b9719d911017c592"}}};
  struct Case {
    const char* name;
    Tree local;
    Tree cloud;
    std::vector<std::string> expected;
  } cases[] = {
      {"equal", both, both, {}},
      {"empty", {}, {}, {}},
      {"only local", both, {{"Docs", {"D", ""}}}, {"only local: Docs/a.txt (R 5d41402a)"}},
      {"only cloud", {{"Docs", {"D", ""}}}, both, {"only cloud: Docs/a.txt (R 5d41402a)"}},
      {"content", both,
       {{"Docs", {"D", ""}}, {"Docs/a.txt", {"R", "7d793037a0760186574b0282f2f435e7"}}},
       {"differs: Docs/a.txt local R 5d41402a cloud R 7d793037"}},
      {"type", {{"x", {"D", ""}}}, {{"x", {"R", "5d41402abc4b2a76b9719d911017c592"}}},
       {"differs: x local D cloud R 5d41402a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_differences(c.local, c.cloud), c.expected) << c.name;
}

// The account comes through the socket's commands and syncs with the
// production Drive syncer; what is made in the cloud afterwards reaches the
// live and sync databases through the change feed, under the main folder.
TEST_F(ScenarioTest, TheAccountIsAddedThroughTheSocketAndCloudChangesReachItsDatabases) {
  ASSERT_TRUE(syncer());
  EXPECT_EQ(syncer()->kind_name(), "GDSyncer");
  const auto accounts = headless::ipc_ruvela({{"command", "get_accounts"}}, 30);
  ASSERT_TRUE(accounts && accounts->size() == 1) << (accounts ? accounts->dump() : "no reply");
  EXPECT_EQ((*accounts)[0]["email"], "tester@example.com");
  const auto docs = cloud_mkdir("Docs");
  const auto file = cloud_write("Docs/a.txt", "alpha");
  const auto listed = [this, docs, file] {
    auto& live = *syncer()->get_var(sync::LIVE_DB);
    auto& db = *syncer()->get_var(sync::SYNC_DB);
    return live.has_resource(docs) && live.has_resource(file) && !db.get_cl_node_choices(file).empty();
  };
  EXPECT_TRUE(wait_until(listed));
  on_loop([this, docs]() -> async::Awaitable<void> {
    auto& db = *syncer()->get_var(sync::SYNC_DB);
    const auto main = db.get_cl_node(sync::SpecialNodeID::MAIN);
    CO_ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->cl_id, cloud_root_id());
    const auto choices = db.get_cl_node_choices(docs);
    CO_ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].parent_id, sync::SpecialNodeID::MAIN);
    co_return;
  });
}

// What the watcher reports reaches the local intake, and idle means the
// intake has handled it: an excluded name is seen and left alone, and the
// two (empty) trees compare equal.
TEST_F(ScenarioTest, IdleMeansTheIntakeHandledEverythingTheWatcherReported) {
  local_write("notes.tmp", "scratch");
  ASSERT_TRUE(sync_until_idle());
  bool seen = false;
  for (const auto& e : watcher_log().events()) {
    seen = seen || (e.path == "notes.tmp" && e.origin == local_root().string());
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(on_loop([this]() -> async::Awaitable<std::size_t> {
              co_return syncer()->get_var(sync::FS)->pending_events();
            }),
            0u);
  EXPECT_TRUE(trees_equal());
  EXPECT_FALSE(cloud_id("notes.tmp"));
}

}  // namespace
}  // namespace ruvela::scenario
