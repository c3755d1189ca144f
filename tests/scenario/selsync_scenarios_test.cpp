// Selective sync end to end: the tree commands of the control socket, as the
// terminal interface sends them, change what is synced; the engine carries
// the saved choices out on the disk and leaves the cloud alone.

#include <filesystem>

#include <gtest/gtest.h>

#include "scenario/scenario_harness.h"
#include "sync/syncer.h"
#include "sync/tree.h"

namespace ruvela::scenario {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

class SelectiveSyncTest : public ScenarioTest {
 protected:
  // A command's reply; fails the test when none came.
  json ask(const nlohmann::ordered_json& request) {
    const auto reply = command(request);
    EXPECT_TRUE(reply) << "no reply to " << request.dump();
    return reply.value_or(json());
  }
  json open_main_tree() {
    return ask({{"command", "get_tree"}, {"account_id", syncer_account_id()}, {"tree_id", "MAIN"}});
  }
  // The node of that title among the folder's children.
  json child(const json& parent_id, const std::string& title) {
    const auto nodes = ask({{"command", "get_nodes"}, {"parent_id", parent_id}, {"wait_for_children", true}});
    for (const auto& n : nodes) {
      if (n.value("title", "") == title) return n;
    }
    ADD_FAILURE() << "no node " << title << " in " << nodes.dump();
    return json();
  }
  // The local tree holds what the cloud holds, except what lies in `unsynced`.
  ::testing::AssertionResult synced_except(const std::string& unsynced) const {
    Tree cloud = cloud_tree();
    std::erase_if(cloud, [&](const auto& entry) {
      return entry.first == unsynced || entry.first.rfind(unsynced + "/", 0) == 0;
    });
    const auto diffs = tree_differences(local_tree(), cloud);
    if (diffs.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    for (const auto& d : diffs) failure << d << "\n";
    return failure;
  }
};

// Unsyncing a folder and saving sends the local copy to the desktop trash,
// leaves the cloud as it was and keeps new cloud items of that folder away;
// syncing it again downloads it again.
TEST_F(SelectiveSyncTest, AnUnsyncedFolderGoesToTheTrashLocallyOnlyAndComesBackWhenSyncedAgain) {
  cloud_mkdir("Docs");
  cloud_mkdir("Docs/sub");
  cloud_write("Docs/a.txt", "alpha");
  cloud_write("Docs/sub/b.txt", "beta");
  cloud_write("keep.txt", "kept");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  const Tree cloud_before = cloud_tree();

  const auto opened = open_main_tree();
  ASSERT_TRUE(opened.is_array()) << opened.dump();
  EXPECT_EQ(opened, json::array({true, true, local_root().string()}));
  const auto docs = child(-1, "Docs");
  ASSERT_TRUE(docs.is_object());
  EXPECT_EQ(docs["sync_option"], "SYNC");
  EXPECT_EQ(docs["parent_id"], -1);
  EXPECT_EQ(docs["type"], "FOLDER");
  EXPECT_EQ(ask({{"command", "get_selsync_status"}}), "NO_CHANGES");

  // Changing and changing back is no change; unsyncing is announced.
  EXPECT_EQ(ask({{"command", "set_sync_option"}, {"node_id", docs["id"]}, {"sync_option", "UNSYNC"}}), "WILL_UNSYNC");
  EXPECT_EQ(ask({{"command", "set_sync_option"}, {"node_id", docs["id"]}, {"sync_option", "SYNC"}}), "NO_CHANGES");
  EXPECT_EQ(ask({{"command", "set_sync_option"}, {"node_id", docs["id"]}, {"sync_option", "UNSYNC"}}), "WILL_UNSYNC");
  const auto writes_before = requests("PATCH", "/drive/v3/files/*").size() + requests("DELETE", "/drive/v3/*").size() +
                             requests("POST", "/drive/v3/files*").size();
  EXPECT_EQ(ask({{"command", "save_sync_options"}}), true);
  EXPECT_EQ(ask({{"command", "get_selsync_status"}}), "NO_CHANGES");
  ASSERT_TRUE(sync_until_idle());

  EXPECT_FALSE(stdfs::exists(local_path("Docs")));
  EXPECT_EQ(local_read("keep.txt"), "kept");
  const auto trashed = trash_list();
  for (const auto* rel : {"Docs/a.txt", "Docs/sub/b.txt"}) {
    EXPECT_NE(std::find(trashed.begin(), trashed.end(), local_path(rel).string()), trashed.end())
        << rel << " not in the trash: " << json(trashed).dump();
  }
  EXPECT_EQ(tree_differences(cloud_tree(), cloud_before), std::vector<std::string>());
  EXPECT_EQ(requests("PATCH", "/drive/v3/files/*").size() + requests("DELETE", "/drive/v3/*").size() +
                requests("POST", "/drive/v3/files*").size(),
            writes_before)
      << "the cloud was written to";
  EXPECT_TRUE(synced_except("Docs"));

  // Unsynced, it stays unsynced: a new cloud file there is not downloaded.
  cloud_write("Docs/new.txt", "new");
  ASSERT_TRUE(sync_until_idle());
  EXPECT_FALSE(stdfs::exists(local_path("Docs")));
  EXPECT_TRUE(synced_except("Docs"));

  // A tree opened again shows the saved state; syncing it again brings it back.
  open_main_tree();
  const auto again = child(-1, "Docs");
  EXPECT_EQ(again["curr_sync_option"], "UNSYNC");
  EXPECT_EQ(ask({{"command", "set_sync_option"}, {"node_id", again["id"]}, {"sync_option", "SYNC"}}),
            "WILL_SYNC_ONLY");
  EXPECT_EQ(ask({{"command", "save_sync_options"}}), true);
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("Docs/a.txt"), "alpha");
  EXPECT_EQ(local_read("Docs/sub/b.txt"), "beta");
  EXPECT_EQ(local_read("Docs/new.txt"), "new");
}

// An unsynced folder mounted at a location of its own is downloaded there,
// not in the main folder, and syncs both ways from there.
TEST_F(SelectiveSyncTest, AFolderSyncedToALocationOfItsOwn) {
  cloud_mkdir("Docs");
  cloud_mkdir("Docs/sub");
  cloud_write("Docs/a.txt", "alpha");
  cloud_write("Docs/sub/b.txt", "beta");
  ASSERT_TRUE(sync_until_idle());
  open_main_tree();
  const auto docs = child(-1, "Docs");
  ask({{"command", "set_sync_option"}, {"node_id", docs["id"]}, {"sync_option", "UNSYNC"}});
  ask({{"command", "save_sync_options"}});
  ASSERT_TRUE(sync_until_idle());
  ASSERT_FALSE(stdfs::exists(local_path("Docs")));

  const auto elsewhere = local_root().parent_path() / "Elsewhere";
  stdfs::create_directory(elsewhere);
  // Inside the main folder is refused (no reply); outside it is taken.
  EXPECT_FALSE(command({{"command", "sync_to_location"}, {"node_id", docs["id"]}, {"location", local_root().string()}}));
  EXPECT_EQ(ask({{"command", "sync_to_location"}, {"node_id", docs["id"]}, {"location", elsewhere.string()}}), true);
  ASSERT_TRUE(sync_until_idle());
  EXPECT_EQ(ruvela::testing::read_file(elsewhere / "Docs" / "a.txt"), "alpha");
  EXPECT_EQ(ruvela::testing::read_file(elsewhere / "Docs" / "sub" / "b.txt"), "beta");
  EXPECT_FALSE(stdfs::exists(local_path("Docs")));
  EXPECT_TRUE(synced_except("Docs"));
  const auto reopened = open_main_tree();
  const auto mounted = child(-1, "Docs");
  EXPECT_EQ(mounted["is_external"], true);
  EXPECT_EQ(mounted["sync_path"], (elsewhere / "Docs").string());
}

// Unsaved changes are dropped by reset; the settings count as changes too.
TEST_F(SelectiveSyncTest, ResetDropsChangesAndSettingsCount) {
  cloud_mkdir("Docs");
  cloud_write("Docs/a.txt", "alpha");
  ASSERT_TRUE(sync_until_idle());
  open_main_tree();
  const auto docs = child(-1, "Docs");
  EXPECT_EQ(ask({{"command", "set_sync_option"}, {"node_id", docs["id"]}, {"sync_option", "UNSYNC"}}), "WILL_UNSYNC");
  // A child loaded after its folder was changed shows the unsaved change.
  const auto a = child(docs["id"], "a.txt");
  EXPECT_EQ(a["curr_sync_option"], "SYNC");
  EXPECT_EQ(a["sync_option"], "UNSYNC");
  EXPECT_EQ(ask({{"command", "reset_sync_options"}}), true);
  EXPECT_EQ(child(docs["id"], "a.txt")["sync_option"], "SYNC");
  EXPECT_EQ(ask({{"command", "get_selsync_status"}}), "NO_CHANGES");
  EXPECT_EQ(ask({{"command", "set_auto_sync_partial"}, {"value", false}}), "WILL_CHANGE_SETTINGS_ONLY");
  EXPECT_EQ(ask({{"command", "set_auto_sync_partial"}, {"value", true}}), "NO_CHANGES");
  EXPECT_EQ(ask({{"command", "set_download_new_root_children"}, {"value", false}}), "WILL_CHANGE_SETTINGS_ONLY");
  EXPECT_EQ(ask({{"command", "reset_sync_options"}}), true);
  EXPECT_EQ(ask({{"command", "save_sync_options"}}), true);
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_TRUE(trash_list().empty());
}

// Saving resumes a paused system, even with nothing to change.
TEST_F(SelectiveSyncTest, SavingResumesAPausedSystem) {
  open_main_tree();
  EXPECT_EQ(ask({{"command", "pause"}}), true);
  ASSERT_TRUE(wait_until([this] { return syncer()->state() == sync::SyncerState::PAUSED; }));
  EXPECT_EQ(ask({{"command", "save_sync_options"}}), true);
  EXPECT_TRUE(wait_until([this] { return syncer()->state() == sync::SyncerState::SYNCING; }));
  local_write("after.txt", "after");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
}

// An open tree follows the cloud: a new item at the base is added to the
// view, and the base lists it among its children.
TEST_F(SelectiveSyncTest, AnOpenTreeFollowsTheCloud) {
  auto tree = on_loop([this]() -> async::Awaitable<std::shared_ptr<sync::Tree>> {
    auto opening = sync::get_tree(syncer()->account().id, "MAIN");
    auto t = co_await std::move(opening);
    auto loading = t->get_nodes();
    co_await std::move(loading);
    co_return t;
  });
  ASSERT_TRUE(tree);
  cloud_write("new.txt", "n");
  ASSERT_TRUE(sync_until_idle());
  const auto [added, listed] = on_loop([tree]() -> async::Awaitable<std::pair<json, bool>> {
    json added = json::array();
    bool listed = false;
    for (int batches = 0; batches < 20 && !listed; ++batches) {
      auto getting = async::spawn([tree] { return tree->get_updates(); });
      auto waiting = getting.wait_for(30.0);
      if (!co_await std::move(waiting)) break;
      for (const auto& update : getting.result()) {
        for (const auto& node : update.add) added.push_back(json(node));
        for (const auto& u : update.update) {
          if (u.value("id", 0) != -1 || !u.contains("children_ids") || added.empty()) continue;
          for (const auto& id : u["children_ids"]) listed = listed || json(id) == added.back()["id"];
        }
      }
    }
    tree->close();
    co_return std::make_pair(added, listed);
  });
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(added.back()["title"], "new.txt");
  EXPECT_EQ(added.back()["sync_option"], "SYNC");
  EXPECT_TRUE(listed);
  EXPECT_TRUE(wait_until([tree] { return tree->task().done(); }));
}

// A path inside a synced base folder is refused and nothing is set up for
// it; the base folder cannot be moved into, or around, another one.
TEST_F(SelectiveSyncTest, OverlappingPathsAreRefused) {
  local_mkdir("Docs");
  ASSERT_TRUE(sync_until_idle());
  // Before any get_tree, tree commands get no reply.
  EXPECT_FALSE(command({{"command", "check_overlapping_path"}, {"path", local_path("Docs").string()}}));
  open_main_tree();
  EXPECT_EQ(ask({{"command", "check_overlapping_path"}, {"path", local_path("Docs").string()}}), false);
  EXPECT_EQ(ask({{"command", "check_overlapping_path"}, {"path", local_root().string()}}), false);
  const auto outside = local_root().parent_path() / "Elsewhere";
  EXPECT_EQ(ask({{"command", "check_overlapping_path"}, {"path", outside.string()}}), true);
  // A symbolic link into the base folder is the base folder.
  stdfs::create_directory_symlink(local_path("Docs"), local_root().parent_path() / "link");
  EXPECT_EQ(ask({{"command", "check_overlapping_path"}, {"path", (local_root().parent_path() / "link").string()}}),
            false);
  EXPECT_EQ(ask({{"command", "get_accounts"}}).size(), 1u);
  EXPECT_FALSE(stdfs::exists(outside));

  // The tree's own base folder does not count once it is set up; a folder
  // around it does.
  EXPECT_EQ(ask({{"command", "set_base_path"}, {"new_location", local_root().string()}}), true);
  EXPECT_FALSE(command({{"command", "set_base_path"}, {"new_location", local_root().parent_path().string()}}));
  EXPECT_EQ(ask({{"command", "get_selsync_status"}}), "NO_CHANGES");
}

// An account whose main folder is not set up yet: the tree offers the
// default folder, the user picks another and checks everything; saving sets
// the main folder up there and downloads the cloud.
class FirstSetupTest : public FreshScenarioTest {};

TEST_F(FirstSetupTest, SavingTheFirstChoiceSetsTheMainFolderUpAndDownloads) {
  cloud_mkdir("Docs");
  cloud_write("Docs/a.txt", "alpha");
  cloud_write("top.txt", "top");
  add_account(false, false);
  const auto opened =
      command({{"command", "get_tree"}, {"account_id", syncer_account_id()}, {"tree_id", "MAIN"}});
  ASSERT_TRUE(opened && opened->is_array() && opened->size() == 3) << (opened ? opened->dump() : "no reply");
  EXPECT_EQ((*opened)[0], true);
  EXPECT_EQ((*opened)[1], true) << "new items of My Drive are downloaded by default";
  const std::string suggested = (*opened)[2].get<std::string>();
  EXPECT_TRUE(suggested.ends_with("/tester@example.com/Google Drive")) << suggested;

  const auto nodes = command({{"command", "get_nodes"}, {"parent_id", "MAIN"}, {"wait_for_children", true}});
  ASSERT_TRUE(nodes && nodes->size() == 2) << (nodes ? nodes->dump() : "no reply");
  for (const auto& n : *nodes) EXPECT_EQ(n["sync_option"], "UNSYNC") << n.dump();
  EXPECT_EQ(command({{"command", "set_base_path"}, {"new_location", local_root().string()}}), json(true));
  EXPECT_EQ(command({{"command", "get_selsync_status"}}), json("WILL_CHANGE_SETTINGS_ONLY"));
  EXPECT_EQ(command({{"command", "set_sync_option"}, {"node_id", -1}, {"sync_option", "SYNC"}}),
            json("WILL_SYNC_ONLY"));
  EXPECT_EQ(command({{"command", "save_sync_options"}}), json(true));
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("Docs/a.txt"), "alpha");
  EXPECT_EQ(local_read("top.txt"), "top");

  // Synced both ways from now on.
  local_write("Docs/new.txt", "new");
  cloud_write("later.txt", "from the cloud, after the set-up");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("later.txt"), "from the cloud, after the set-up");
}

}  // namespace
}  // namespace ruvela::scenario
