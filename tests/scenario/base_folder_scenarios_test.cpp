// Base folders end to end: the main folder moved to a new local path.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fakecloud/crypto.h"
#include "fs/file_ops.h"
#include "scenario/scenario_harness.h"
#include "sync/db/sync_db.h"
#include "sync/supervisor.h"
#include "sync/syncer.h"

namespace ruvela::scenario {
namespace {

namespace stdfs = std::filesystem;

double mtime_of(const stdfs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// The new path holds a folder with content: the two merge there. A file
// identical to a synced one is there once; one of the same name, size and
// time but other content is kept under a free name; nothing is lost, the
// cloud follows the merged tree, and what is left of the previous folder is
// in the desktop trash.
TEST_F(ScenarioTest, TheMainFolderMovedOntoAFolderWithContentMergesWithIt) {
  local_mkdir("docs");
  local_write("docs/same.txt", "same content");
  local_write("clash.txt", "synced1");
  local_write("top.txt", "top");
  ASSERT_TRUE(sync_until_idle());
  const auto clash_id = cloud_id("clash.txt");
  const auto same_id = cloud_id("docs/same.txt");
  ASSERT_TRUE(clash_id && same_id);

  const auto old_root = local_root();
  const auto new_root = old_root.parent_path() / "Moved";
  stdfs::create_directories(new_root / "docs");
  ruvela::testing::write_file(new_root / "docs" / "same.txt", "same content");
  fs::set_mtime(new_root / "docs" / "same.txt", mtime_of(old_root / "docs" / "same.txt"));
  ruvela::testing::write_file(new_root / "clash.txt", "theirs1");
  fs::set_mtime(new_root / "clash.txt", mtime_of(old_root / "clash.txt"));
  ruvela::testing::write_file(new_root / "unrelated.txt", "u");

  // Stands in for saving the selective-sync tree with a new location chosen
  // for the main folder: the choice is stored and the choices applied.
  on_loop([this, new_root]() -> async::Awaitable<void> {
    auto db = syncer()->get_var(sync::SYNC_DB);
    const auto node = db->get_node_choice(sync::SpecialNodeID::MAIN);
    db->save_node_choice(sync::SpecialNodeID::MAIN, {node->sync_flags, new_root.string()});
    syncer()->get_var(sync::SUPERVISOR)->apply_choices();
    co_return;
  });
  ASSERT_TRUE(sync_until_idle());

  follow_local_root(new_root);
  const auto file = [](const std::string& content) { return TreeEntry{"R", fakecloud::md5_hex(content)}; };
  EXPECT_EQ(local_tree(), (Tree{{"docs", {"D", ""}},
                                {"docs/same.txt", file("same content")},
                                {"clash.txt", file("synced1")},
                                {"clash (2).txt", file("theirs1")},
                                {"top.txt", file("top")},
                                {"unrelated.txt", file("u")}}));
  expect_converged();
  // The synced files are the same cloud files; nothing was trashed there.
  EXPECT_EQ(cloud_id("clash.txt"), clash_id);
  EXPECT_EQ(cloud_id("docs/same.txt"), same_id);
  EXPECT_FALSE(stdfs::exists(old_root));
  EXPECT_EQ(trash_list(), std::vector<std::string>{old_root.string()});
  const bool settled = on_loop([this, new_root]() -> async::Awaitable<bool> {
    auto db = syncer()->get_var(sync::SYNC_DB);
    const auto node = db->get_node_choice(sync::SpecialNodeID::MAIN);
    co_return node && !node->chosen_location && db->get_synced_root(new_root.string()).has_value();
  });
  EXPECT_TRUE(settled);

  // The new place is watched.
  local_write("later.txt", "l");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_TRUE(cloud_id("later.txt"));
}

}  // namespace
}  // namespace ruvela::scenario
