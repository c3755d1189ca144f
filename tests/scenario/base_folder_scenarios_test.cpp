// Base folders end to end: the main folder moved to a new local path.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "fakecloud/crypto.h"
#include "fs/file_ops.h"
#include "scenario/scenario_harness.h"
#include "sync/db/sync_db.h"
#include "sync/node_work.h"
#include "sync/prompts.h"
#include "sync/supervisor.h"
#include "sync/syncer.h"
#include "utils/process.h"

namespace ruvela::scenario {
namespace {

namespace stdfs = std::filesystem;

double mtime_of(const stdfs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

ino_t inode_of(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> tree_of(const stdfs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    names.push_back(stdfs::relative(entry.path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class BaseFolderTest : public ScenarioTest {
 protected:
  // Stands in for saving the selective-sync tree with a new location chosen
  // for the main folder: the choice is stored and the choices applied.
  void choose_main_location(const stdfs::path& location) {
    on_loop([this, location]() -> async::Awaitable<void> {
      auto db = syncer()->get_var(sync::SYNC_DB);
      const auto node = db->get_node_choice(sync::SpecialNodeID::MAIN);
      db->save_node_choice(sync::SpecialNodeID::MAIN, {node->sync_flags, location.string()});
      syncer()->get_var(sync::SUPERVISOR)->apply_choices();
      co_return;
    });
  }
  // The location was carried out: the choice holds none, and the main folder
  // is synced at it.
  bool settled_at(const stdfs::path& location) {
    return on_loop([this, location]() -> async::Awaitable<bool> {
      auto db = syncer()->get_var(sync::SYNC_DB);
      const auto node = db->get_node_choice(sync::SpecialNodeID::MAIN);
      const auto root = db->get_synced_root(location.string());
      co_return node && !node->chosen_location && root && root->node_id == sync::SpecialNodeID::MAIN;
    });
  }
};

// The new path holds a folder with content: the two merge there. A file
// identical to a synced one is there once; one of the same name, size and
// time but other content is kept under a free name; nothing is lost, the
// cloud follows the merged tree, and what is left of the previous folder is
// in the desktop trash.
TEST_F(BaseFolderTest, TheMainFolderMovedOntoAFolderWithContentMergesWithIt) {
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

  choose_main_location(new_root);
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
  EXPECT_TRUE(settled_at(new_root));

  // The new place is watched.
  local_write("later.txt", "l");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_TRUE(cloud_id("later.txt"));
}

// An empty folder at the new path: the main folder takes its place in one
// rename; the files are the same files, nothing is sent again and nothing
// goes to the trash.
TEST_F(BaseFolderTest, TheMainFolderMovedToAnEmptyFolderTakesItsPlace) {
  local_mkdir("d");
  local_write("d/a.txt", "a");
  local_write("b.txt", "b");
  ASSERT_TRUE(sync_until_idle());
  const auto old_root = local_root();
  const auto new_root = old_root.parent_path() / "Renamed";
  stdfs::create_directory(new_root);
  const auto b_inode = inode_of(old_root / "b.txt");
  const auto uploads = requests("*", "/upload/*").size();

  choose_main_location(new_root);
  ASSERT_TRUE(sync_until_idle());

  follow_local_root(new_root);
  expect_converged();
  EXPECT_EQ(local_tree().size(), 3u);
  EXPECT_EQ(inode_of(new_root / "b.txt"), b_inode);
  EXPECT_FALSE(stdfs::exists(old_root));
  EXPECT_EQ(requests("*", "/upload/*").size(), uploads);
  EXPECT_EQ(trash_list(), std::vector<std::string>());
  EXPECT_TRUE(settled_at(new_root));
  local_write("later.txt", "l");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_TRUE(cloud_id("later.txt"));
}

// Files the disk will not let go (here the folder is marked immutable):
// nothing moves, the previous folder stays watched, and the user is asked;
// once answered, after the files were freed, the move is tried again.
TEST_F(BaseFolderTest, AMoveTheDiskRefusesAsksAndIsTriedAgainOnceAnswered) {
  local_write("a.txt", "a");
  ASSERT_TRUE(sync_until_idle());
  const auto old_root = local_root();
  const auto new_root = old_root.parent_path() / "Held";
  stdfs::create_directory(new_root);
  ruvela::testing::write_file(new_root / "other.txt", "o");
  if (utils::run_process({"chattr", "+i", old_root.string()}).exit_code != 0) {
    GTEST_SKIP() << "this file system or user cannot mark a folder immutable";
  }
  struct Release {
    stdfs::path path;
    void operator()() const { utils::run_process({"chattr", "-i", path.string()}); }
    ~Release() { (*this)(); }
  } release{old_root};

  choose_main_location(new_root);
  std::shared_ptr<sync::Prompt> prompt;
  ASSERT_TRUE(wait_until([&] {
    auto* node = dynamic_cast<sync::NodeWork*>(
        syncer()->get_var(sync::SUPERVISOR)->find_changer_work(sync::SpecialNodeID::MAIN));
    const auto prompts = node ? node->get_prompts(sync::TopMoveFailedPrompt) : std::vector<std::shared_ptr<sync::Prompt>>{};
    if (!prompts.empty()) prompt = prompts.front();
    return prompt != nullptr;
  }));
  EXPECT_EQ(prompt->text("new_path"), new_root.string());
  EXPECT_TRUE(on_loop([this, old_root]() -> async::Awaitable<bool> {
    co_return syncer()->get_var(sync::SUPERVISOR)->is_watched(old_root.string());
  }));
  EXPECT_EQ(local_read("a.txt"), "a");
  EXPECT_EQ(tree_of(new_root), std::vector<std::string>{"other.txt"});

  release();
  on_loop([prompt]() -> async::Awaitable<void> {
    prompt->choose("RETRY");
    co_return;
  });
  ASSERT_TRUE(sync_until_idle());
  follow_local_root(new_root);
  expect_converged();
  EXPECT_EQ(local_tree().size(), 2u);
  EXPECT_FALSE(stdfs::exists(old_root));
  EXPECT_TRUE(settled_at(new_root));
}

// Everything in the main folder removed while syncing is paused: on resume
// the engine removes nothing in the cloud and asks (the folder may be a
// disk not mounted). The user, who meant it, puts something new there and
// retries, as the notice asks: the removals then reach the cloud, and the
// new file too. (The convergence runs answer so.)
TEST_F(BaseFolderTest, AnEmptiedMainFolderAsksAndIsSyncedOnceRetried) {
  local_write("a.txt", "a");
  local_mkdir("Docs");
  local_write("Docs/b.txt", "b");
  ASSERT_TRUE(sync_until_idle());
  ASSERT_TRUE(command({{"command", "pause"}}));
  local_remove("a.txt");
  local_remove("Docs");
  ASSERT_TRUE(command({{"command", "resume"}}));
  const auto notice = wait_for_notice("Please restore the base folder contents");
  ASSERT_TRUE(notice);
  EXPECT_TRUE(cloud_id("a.txt"));
  EXPECT_TRUE(cloud_id("Docs/b.txt"));

  local_write("new.txt", "new");
  answer_notice(*notice, "RETRY");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_read("new.txt"), "new");
  EXPECT_FALSE(cloud_id("a.txt"));
  EXPECT_FALSE(cloud_id("Docs"));
}

}  // namespace
}  // namespace ruvela::scenario
