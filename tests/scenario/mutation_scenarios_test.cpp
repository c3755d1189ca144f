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
  EXPECT_TRUE(requests("GET", "*", "alt=media").empty());
}

}  // namespace
}  // namespace ruvela::scenario
