// Each conflict case under each resolution stored in the account's
// preferences (set through the control socket, as `conflict resolution`
// does): both sides change the same file at once, and after idle the two
// trees agree on the side the resolution names.

#include <gtest/gtest.h>

#include "scenario/scenario_harness.h"
#include "sync/syncer.h"

namespace ruvela::scenario {
namespace {

struct ConflictCase {
  const char* name;
  const char* conflict_case;
  const char* resolution;
  // What happens to a.txt ("old" synced on both sides first).
  enum Change { EDIT, DELETE } local, cloud;
  // The content of a.txt on both sides at the end; empty: gone from both.
  const char* expected;
};

void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }

class ConflictScenarioTest : public ScenarioTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(ConflictScenarioTest, TheStoredResolutionDecides) {
  const auto& c = GetParam();
  const std::string account_id = syncer_account_id();
  const auto set = command({{"command", "set_conflict_resolution"},
                            {"account_id", account_id},
                            {"conflict_resolution", {{c.conflict_case, c.resolution}}}});
  ASSERT_TRUE(set && *set == true) << (set ? set->dump() : "no reply");
  local_write("a.txt", "old");
  ASSERT_TRUE(sync_until_idle());
  ASSERT_TRUE(cloud_id("a.txt"));

  // Both at once: neither side has seen the other's change yet.
  if (c.cloud == ConflictCase::EDIT) cloud_write("a.txt", "cloud edit");
  if (c.cloud == ConflictCase::DELETE) cloud_trash("a.txt");
  if (c.local == ConflictCase::EDIT) local_write("a.txt", "local edit, longer");
  if (c.local == ConflictCase::DELETE) local_remove("a.txt");
  ASSERT_TRUE(sync_until_idle());

  expect_converged();
  const std::string expected = c.expected;
  if (expected.empty()) {
    EXPECT_FALSE(std::filesystem::exists(local_path("a.txt")));
    // A local edit that lost is in the desktop trash, not deleted.
    if (c.local == ConflictCase::EDIT) {
      EXPECT_EQ(trash_list(), std::vector<std::string>{local_path("a.txt").string()});
    }
  } else {
    EXPECT_EQ(local_read("a.txt"), expected);
  }
  EXPECT_TRUE(notices().empty()) << "a stored resolution asks nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConflictScenarioTest,
    ::testing::Values(
        ConflictCase{"EditEditKeepLocal", "LOCAL_EDIT_CLOUD_EDIT", "KEEP_LOCAL", ConflictCase::EDIT,
                     ConflictCase::EDIT, "local edit, longer"},
        ConflictCase{"EditEditKeepCloud", "LOCAL_EDIT_CLOUD_EDIT", "KEEP_CLOUD", ConflictCase::EDIT,
                     ConflictCase::EDIT, "cloud edit"},
        // The local deletion of a file edited in the cloud.
        ConflictCase{"DeleteEditKeepLocal", "LOCAL_DELETE_CLOUD_EDIT", "KEEP_LOCAL", ConflictCase::DELETE,
                     ConflictCase::EDIT, ""},
        ConflictCase{"DeleteEditKeepCloud", "LOCAL_DELETE_CLOUD_EDIT", "KEEP_CLOUD", ConflictCase::DELETE,
                     ConflictCase::EDIT, "cloud edit"},
        // The local edit of a file trashed in the cloud.
        ConflictCase{"EditDeleteKeepLocal", "LOCAL_EDIT_CLOUD_DELETE", "KEEP_LOCAL", ConflictCase::EDIT,
                     ConflictCase::DELETE, "local edit, longer"},
        ConflictCase{"EditDeleteKeepCloud", "LOCAL_EDIT_CLOUD_DELETE", "KEEP_CLOUD", ConflictCase::EDIT,
                     ConflictCase::DELETE, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A file deleted locally while the cloud edits and renames it, the conflict
// answered for the cloud: the file comes back under the cloud's new name,
// not under its old one beside a record of the new.
TEST_F(ScenarioTest, AFileRestoredFromItsCloudEditTakesTheCloudsNewName) {
  const auto set = command({{"command", "set_conflict_resolution"},
                            {"account_id", syncer_account_id()},
                            {"conflict_resolution", {{"LOCAL_DELETE_CLOUD_EDIT", "KEEP_CLOUD"}}}});
  ASSERT_TRUE(set && *set == true) << (set ? set->dump() : "no reply");
  cloud_write("keep.txt", "k");  // the base folder is not emptied
  cloud_write("a.txt", "old");
  ASSERT_TRUE(sync_until_idle());
  ASSERT_TRUE(command({{"command", "pause"}}));
  local_remove("a.txt");
  cloud_write("a.txt", "cloud edit");
  cloud_rename("a.txt", "b.txt");
  ASSERT_TRUE(command({{"command", "resume"}}));
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("b.txt"), "cloud edit");
  EXPECT_FALSE(std::filesystem::exists(local_path("a.txt")));
  EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace ruvela::scenario
