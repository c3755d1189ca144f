// Cloud renames, moves and deletions end to end: the local item follows
// without a download (same inode), and a trashed item leaves the local tree.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "scenario/scenario_harness.h"

namespace ruvela::scenario {
namespace {

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(ScenarioTest, CloudRenamesMovesAndTrashesReachTheDisk) {
  local_mkdir("a");
  local_mkdir("b");
  local_write("a/x.txt", "x");
  local_write("y.txt", "y");
  local_write("gone.txt", "g");
  ASSERT_TRUE(sync_until_idle());
  const auto x_inode = inode_of(local_root() / "a" / "x.txt");
  const auto y_inode = inode_of(local_root() / "y.txt");

  cloud_rename("a/x.txt", "x2.txt");
  cloud_move("y.txt", "b");
  cloud_trash("gone.txt");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(inode_of(local_root() / "a" / "x2.txt"), x_inode);
  EXPECT_EQ(inode_of(local_root() / "b" / "y.txt"), y_inode);
  EXPECT_FALSE(std::filesystem::exists(local_root() / "gone.txt"));
  const auto trashed = trash_list();
  EXPECT_EQ(trashed, std::vector<std::string>{(local_root() / "gone.txt").string()});
  EXPECT_TRUE(requests("GET", "*", "alt=media").empty());
}

// A local rename, then a move across folders: each is one rename or move of
// the same cloud file, with nothing uploaded and nothing trashed.
TEST_F(ScenarioTest, LocalRenamesAndMovesKeepTheSameCloudFile) {
  local_mkdir("a");
  local_mkdir("b");
  local_write("a/x.txt", "x");
  ASSERT_TRUE(sync_until_idle());
  const auto id = cloud_id("a/x.txt");
  ASSERT_TRUE(id);
  const auto uploads_before = requests("*", "/upload/*", "").size();

  local_rename("a/x.txt", "a/renamed.txt");
  ASSERT_TRUE(sync_until_idle());
  EXPECT_EQ(cloud_id("a/renamed.txt"), id);
  local_rename("a/renamed.txt", "b/renamed.txt");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_id("b/renamed.txt"), id);
  EXPECT_EQ(requests("*", "/upload/*", "").size(), uploads_before);
  EXPECT_FALSE(cloud().drive().get(*id).value("trashed", false));
}

// Deleted, then the same file (same inode) reappears elsewhere within the
// removal delay: a cloud move, not a trash and an upload.
TEST_F(ScenarioTest, ADeletionFollowedByTheSameFileElsewhereIsAMove) {
  local_mkdir("a");
  local_mkdir("b");
  local_write("a/y.txt", "y");
  ASSERT_TRUE(sync_until_idle());
  const auto id = cloud_id("a/y.txt");
  ASSERT_TRUE(id);
  const auto outside = local_root().parent_path() / "outside-y.txt";
  std::filesystem::rename(local_path("a/y.txt"), outside);
  std::filesystem::rename(outside, local_path("b/y.txt"));
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_id("b/y.txt"), id);
  EXPECT_FALSE(cloud().drive().get(*id).value("trashed", false));
}

// A local deletion sends the cloud file to the cloud's trash, never to a
// permanent deletion.
TEST_F(ScenarioTest, ALocalDeletionTrashesTheCloudFile) {
  local_mkdir("d");
  local_write("d/z.txt", "z");
  local_write("top.txt", "t");
  ASSERT_TRUE(sync_until_idle());
  const auto folder = cloud_id("d");
  const auto file = cloud_id("top.txt");
  ASSERT_TRUE(folder && file);
  local_remove("top.txt");
  local_remove("d");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_TRUE(cloud().drive().get(*file).value("trashed", false));
  EXPECT_TRUE(cloud().drive().get(*folder).value("trashed", false));
}

}  // namespace
}  // namespace ruvela::scenario
