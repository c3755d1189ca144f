// The sync database: records round trips, the tree queries on a small
// fixture tree, choices, preferences, schema upgrades and the read-only handle.

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"
#include "sync/db/sync_db.h"
#include "utils/records.h"

namespace ruvela::sync {
namespace {

using ruvela::testing::TempDir;

// Checks the sync database through its own calls on a real file. A node row holds the parent and
// the flags, and a local and a cloud side may each be present or absent; the tests build such
// nodes, change one side, the flags or the parent, and look at the result through several queries.
// Choices are pending flags that sit beside the committed ones until they are committed. The
// fixture installs the schema before opening the file, and tests that need the sample tree build
// it first. The upgrade and reader tests work on files of their own.
CloudItem folder(std::string id, std::string name) {
  return {std::move(id), std::move(name), CloudType::FOLDER, 10.0, std::nullopt, std::nullopt, std::nullopt};
}
// The mime type matters to the tests that filter by "text/plain", which every blob built here
// matches. The size is the same 42 as in `local`.
CloudItem blob(std::string id, std::string name) {
  return {std::move(id), std::move(name), CloudType::BLOB, 20.5, 42, "text/plain", "abc123"};
}
// The fractional time shows whether doubles survive storage. Every local item gets the same inode
// text, so no test here can depend on it being unique.
FSItem local(std::string name, fs::FileType type = fs::FileType::REG) {
  return {std::move(name), type, 1700000000.123, 42, "2049/77"};
}

// The schema must be installed before `SyncDB` opens the file. `db_` comes after `dir_`, so the
// database closes before the directory object is destroyed.
class SyncDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "gd-acc.db";
    SyncDBInstaller(path_).install();
    db_ = std::make_unique<SyncDB>(path_);
  }

  // MAIN (cloud only) ── Docs (root mounted at /home/u/Docs) ─┬─ a.txt
  //                                                          └─ Sub ── b.txt
  //                   └─ Photos (cloud only)
  void build_tree() {
    // The main folder gets its fixed id instead of a generated one, and no parent. It must exist
    // first, since the nodes below hang under it.
    db_->add_cl_node(folder("root", "My Drive"), std::nullopt, SpecialNodeID::MAIN);
    // A mounted root keeps its whole absolute path as its local name, because its parent MAIN has
    // no local side to build a path from. The TOP flag marks it as such.
    docs_ = db_->add_synced_item(SpecialNodeID::MAIN, local("/home/u/Docs", fs::FileType::DIR),
                                 folder("d", "Docs"), std::nullopt, {.fs_flags = FSFlag::TOP})
                .node_id;
    a_ = db_->add_synced_item(docs_, local("a.txt"), blob("a", "a.txt")).node_id;
    sub_ = db_->add_synced_item(docs_, local("Sub", fs::FileType::DIR), folder("s", "Sub")).node_id;
    b_ = db_->add_synced_item(sub_, local("b.txt"), blob("b", "b.txt")).node_id;
    photos_ = db_->add_cl_node(folder("p", "Photos"), SpecialNodeID::MAIN).node_id;
  }

  TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<SyncDB> db_;
  // These stay 0 until `build_tree` runs, so tests that skip it must not use them.
  NodeID docs_ = 0, a_ = 0, sub_ = 0, b_ = 0, photos_ = 0;
};

TEST_F(SyncDBTest, RecordsRoundTripThroughEveryView) {
  build_tree();
  const auto item = db_->get_synced_item(a_);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->_asFSItem(), local("a.txt"));
  EXPECT_EQ(item->_asCloudItem(), blob("a", "a.txt"));
  EXPECT_EQ(item->_asSyncNode(), (SyncNode{a_, docs_, SyncFlag::SYNCED}));
  // The exact text pins how values print: flags as plain numbers, here 3 for SYNCED, types as
  // their one-letter codes, and the time with its fraction intact.
  EXPECT_EQ(utils::repr(*item),
            "SyncedItem(node_id=" + std::to_string(a_) + ", parent_id=" + std::to_string(docs_) +
                ", sync_flags=3, fs_name='a.txt', fs_type='R', fs_mtime=1700000000.123, fs_size=42, "
                "fs_ino='2049/77', fs_flags=0, cl_id='a', cl_name='a.txt', cl_type='B', cl_mtime=20.5, cl_size=42, "
                "cl_mime_type='text/plain', cl_checksum='abc123', cl_flags=0)");
  // Each narrower query must return the same record as the matching slice of the full item, so the
  // separate queries cannot drift apart.
  EXPECT_EQ(*db_->get_synced_fs_node(a_), item->_asFSNode());
  EXPECT_EQ(*db_->get_fs_node(a_), item->_asFSNode());
  EXPECT_EQ(*db_->get_cl_node(a_), item->_asCloudNode());
  EXPECT_EQ(db_->get_synced_item_by_cl_id("a"), item);
  EXPECT_EQ(item->file_info(), (fs::FileInfo{fs::FileType::REG, 1700000000.123, 42, "2049/77"}));
  EXPECT_EQ(FSItem::build("a.txt", item->file_info()), local("a.txt"));

  // A cloud node alone: null local side, flags 0, not a synced item.
  const auto photos = db_->get_cl_node_choice(photos_);
  // Photos has neither a local side nor a pending choice, so its chosen flags are absent, which is
  // not the same as being chosen as UNSYNCED.
  ASSERT_TRUE(photos);
  EXPECT_EQ(photos->sync_flags, SyncFlag::UNSYNCED);
  EXPECT_FALSE(photos->chosen_sync_flags);
  EXPECT_EQ(photos->_asCloudItem(), folder("p", "Photos"));
  EXPECT_FALSE(db_->get_synced_item(photos_));
  EXPECT_FALSE(db_->has_fs_node(photos_));
  EXPECT_EQ(db_->get_fs_type(sub_), fs::FileType::DIR);
  EXPECT_EQ(db_->get_synced_fs_type(photos_), std::nullopt);

  // Only a.txt gets a backup time. Sub is returned although it has no mime type, so the type
  // filter applies to files and not to folders; its time is null.
  db_->set_last_backup_time(a_, 99.5);
  const auto backed_up = db_->get_backed_up_children(docs_, {"text/plain"});
  ASSERT_EQ(backed_up.size(), 2u);  // the folder Sub and the text file
  for (const auto& entry : backed_up) {
    EXPECT_EQ(entry.last_backup_time, entry.node_id == a_ ? std::optional<double>(99.5) : std::nullopt);
  }
  // Unlike the query above, this one goes through the whole subtree and leaves folders out, so it
  // finds b.txt inside Sub.
  EXPECT_EQ(db_->get_backed_up_children_by_root(docs_, "text/plain").size(), 2u);  // a.txt and Sub/b.txt
  EXPECT_EQ(db_->get_last_backup_time(), 99.5);
}

TEST_F(SyncDBTest, TreeQueriesWalkChildrenPathsAndMoves) {
  build_tree();
  EXPECT_EQ(db_->get_fs_node_child_id(docs_, "Sub"), sub_);
  EXPECT_EQ(db_->get_fs_node_child_id(docs_, "sub"), std::nullopt);  // names are case-sensitive
  EXPECT_EQ(db_->find_fs_node_id(docs_, "Sub/b.txt"), b_);
  // An empty path names the starting node itself, so callers need no special case for the base
  // folder.
  EXPECT_EQ(db_->find_fs_node_id(docs_, ""), docs_);
  EXPECT_EQ(db_->find_fs_node_id(docs_, "Sub/missing"), std::nullopt);
  EXPECT_TRUE(db_->has_synced_child(docs_, "a.txt"));

  const auto children = db_->get_fs_children(docs_);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children.at(a_).fs_name, "a.txt");
  // The mounted root hangs under MAIN but is not a local child of anything.
  EXPECT_TRUE(db_->get_fs_children(SpecialNodeID::MAIN).empty());
  // The extra condition is on a column of the local side; it leaves out a.txt, which is a regular
  // file.
  EXPECT_EQ(db_->get_synced_child_node_ids(docs_, {{"fs_type", fs::FileType::DIR}}), std::vector<NodeID>{sub_});
  EXPECT_EQ(db_->get_synced_children(sub_).size(), 1u);

  // A top item has no parent in its location and gives its full path. Other items give their
  // parent's node id and their bare name.
  EXPECT_EQ(db_->get_fs_location(docs_), (FSLocation{std::nullopt, "/home/u/Docs"}));
  EXPECT_TRUE(db_->get_fs_location(docs_)->is_top());
  EXPECT_EQ(db_->get_fs_location(b_), (FSLocation{sub_, "b.txt"}));

  EXPECT_EQ(db_->get_cloud_path(b_), "My Drive/Docs/Sub/b.txt");
  // Passing false drops the name of the base node, here My Drive, and keeps the rest.
  EXPECT_EQ(db_->get_cloud_path(b_, false), "Docs/Sub/b.txt");
  EXPECT_EQ(db_->get_cloud_path(docs_, false), "Docs");
  EXPECT_EQ(db_->get_root_node_id(b_), SpecialNodeID::MAIN);
  // TEAM was never added to this database, yet it is its own root, so a special id needs no row
  // for this call.
  EXPECT_EQ(db_->get_root_node_id(SpecialNodeID::TEAM), SpecialNodeID::TEAM);
  EXPECT_EQ(db_->get_cl_node_by_location(docs_, "s")->node_id, sub_);
  EXPECT_EQ(db_->get_cl_node_by_name(SpecialNodeID::MAIN, "Photos")->node_id, photos_);
  EXPECT_EQ(db_->get_cl_nodes_by_type("text/plain").size(), 2u);

  // Move b.txt up into Docs under a new name.
  db_->update_synced_item(b_, {{"parent_id", docs_}}, {{"fs_name", "c.txt"}}, {{"cl_name", "c.txt"}});
  EXPECT_EQ(db_->find_fs_node_id(docs_, "c.txt"), b_);
  EXPECT_EQ(db_->find_fs_node_id(docs_, "Sub/b.txt"), std::nullopt);
  EXPECT_EQ(db_->get_cloud_path(b_), "My Drive/Docs/c.txt");

  // An item losing its local side stays as a cloud node with flags 0.
  db_->delete_synced_item_from_fs(a_);
  EXPECT_FALSE(db_->get_synced_item(a_));
  EXPECT_EQ(db_->get_cl_node(a_)->sync_flags, 0);

  // Parents go only after their children; a deleted node takes its sides along.
  EXPECT_THROW(db_->delete_node(docs_), db::DBError);
  EXPECT_TRUE(db_->has_fs_node(docs_));
  EXPECT_TRUE(db_->delete_node(b_));
  EXPECT_TRUE(db_->delete_node(sub_));
  // Deleting a node that is already gone is no error; the result just says that nothing was
  // removed.
  EXPECT_FALSE(db_->delete_node(sub_));
  EXPECT_FALSE(db_->has_cl_node(sub_));
  EXPECT_FALSE(db_->has_fs_node(sub_));
}

// Folders found on the way are cached: every way a folder can be renamed,
// moved, replaced or removed, and an undone scope, must be seen at once.
TEST_F(SyncDBTest, PathLookupsFollowRenamesMovesDeletesAndRollbacks) {
  build_tree();
  const NodeID other = db_->add_synced_item(docs_, local("Other", fs::FileType::DIR), folder("o", "Other")).node_id;
  // Each lookup also fills the cache, so a call checks the last change and at the same time loads
  // the entries that the next change must make invalid.
  const auto expect_paths = [&](std::vector<std::pair<std::string, std::optional<NodeID>>> cases) {
    for (const auto& [path, id] : cases) EXPECT_EQ(db_->find_fs_node_id(docs_, path), id) << path;
  };
  expect_paths({{"Sub/b.txt", b_}, {"Other", other}});
  db_->update_synced_item(sub_, {}, {{"fs_name", "Sub2"}});
  expect_paths({{"Sub/b.txt", std::nullopt}, {"Sub2/b.txt", b_}});
  // Only the parent changes, so a cache that watched names alone would still find Sub2 under Docs.
  db_->update_synced_item(sub_, {{"parent_id", other}});
  expect_paths({{"Sub2/b.txt", std::nullopt}, {"Other/Sub2/b.txt", b_}});
  // A statement of any kind, not only the methods above.
  db_->execute("UPDATE fs_items SET fs_name = 'Else' WHERE node_id = ?", {other});
  expect_paths({{"Other/Sub2/b.txt", std::nullopt}, {"Else/Sub2/b.txt", b_}});
  // What was looked up inside an undone scope is forgotten with it.
  EXPECT_THROW(db_->exec_transaction([&] {
    // The rename puts Tmp into the cache during the transaction. The exception undoes the rename,
    // so keeping that entry would leave a path to a name that was never committed.
    db_->update_synced_item(sub_, {}, {{"fs_name", "Tmp"}});
    EXPECT_EQ(db_->find_fs_node_id(docs_, "Else/Tmp/b.txt"), b_);
    throw std::runtime_error("undo");
  }),
               std::runtime_error);
  expect_paths({{"Else/Tmp/b.txt", std::nullopt}, {"Else/Sub2/b.txt", b_}});
  // A folder gone, and another one of that name in its place.
  db_->delete_synced_item_from_fs(b_);
  db_->delete_synced_item_from_fs(sub_);
  expect_paths({{"Else/Sub2/b.txt", std::nullopt}});
  // The new Sub2 has another node id. A cached path to sub_ would look for c.txt under the wrong
  // parent and miss it.
  const NodeID again = db_->add_synced_item(other, local("Sub2", fs::FileType::DIR), folder("s2", "Sub2")).node_id;
  const NodeID c = db_->add_synced_item(again, local("c.txt"), blob("c", "c.txt")).node_id;
  expect_paths({{"Else/Sub2/c.txt", c}});
  // The whole local path in one query; absent when a node on the way has no local item.
  EXPECT_EQ(db_->get_fs_path(c), "/home/u/Docs/Else/Sub2/c.txt");
  EXPECT_EQ(db_->get_fs_path(docs_), "/home/u/Docs");
  EXPECT_EQ(db_->get_fs_path(b_), std::nullopt);
  // x.txt has a local item but its parent Photos has none, so the path cannot reach a top item and
  // no partial path is returned.
  const NodeID stray = db_->add_synced_item(photos_, local("x.txt"), blob("x", "x.txt")).node_id;
  EXPECT_EQ(db_->get_fs_path(stray), std::nullopt);
}

TEST_F(SyncDBTest, ChildLookupsFindTheRightOneAmongManyOfTheSameName) {
  build_tree();
  // "index.js" in every one of 30 folders, ids interleaved with the folders'
  // other children, and one folder without it.
  std::vector<std::pair<NodeID, NodeID>> expected;
  NodeID without = 0;
  // Each folder gets three other children before its index.js, so the rows with that name are
  // spread out between others. Folder 17 gets the three children but no index.js, so a lookup that
  // ignores the parent would wrongly find one there.
  for (int i = 0; i < 30; ++i) {
    const NodeID dir = db_->add_synced_item(docs_, local("m" + std::to_string(i), fs::FileType::DIR),
                                            folder("m" + std::to_string(i), "m" + std::to_string(i)))
                           .node_id;
    for (int k = 0; k < 3; ++k) {
      // The local names repeat in every folder, while the cloud ids are unique: folder 2 with k =
      // 1 gives f7. The three siblings also share the cloud name f, which the database accepts.
      db_->add_synced_item(dir, local("f" + std::to_string(k)), blob("f" + std::to_string(i * 3 + k), "f"));
    }
    if (i == 17) {
      without = dir;
      continue;
    }
    expected.emplace_back(dir, db_->add_synced_item(dir, local("index.js"), blob("ix" + std::to_string(i), "index.js"))
                                   .node_id);
  }
  for (const auto& [dir, child] : expected) {
    EXPECT_EQ(db_->get_fs_node_child_id(dir, "index.js"), child);
    EXPECT_EQ(db_->get_cl_node_by_name(dir, "index.js")->node_id, child);
    EXPECT_TRUE(db_->has_synced_child(dir, "index.js"));
  }
  EXPECT_FALSE(db_->get_fs_node_child_id(without, "index.js"));
  EXPECT_FALSE(db_->get_cl_node_by_name(without, "index.js"));
  // Folder 17 was skipped, so from there on the index is one behind the folder number: entry 20 is
  // folder 21 with ix21. ix22 exists, but in the next folder, so the parent must count in the
  // search.
  EXPECT_EQ(db_->get_cl_node_by_location(expected[20].first, "ix21")->node_id, expected[20].second);
  EXPECT_FALSE(db_->get_cl_node_by_location(expected[20].first, "ix22"));
  // A local item without its cloud side is not a synced child.
  db_->delete_cl_item(expected[3].second);
  EXPECT_FALSE(db_->has_synced_child(expected[3].first, "index.js"));
}

TEST_F(SyncDBTest, SyncedRootsListNestedRootsFirst) {
  db_->add_cl_node(folder("root", "My Drive"), std::nullopt, SpecialNodeID::MAIN);
  // The first element is written as a `std::pair` so that the type of the list can be deduced; the
  // others convert to it.
  for (const auto& [id, path] : {std::pair{"x", "/data/Jobs"}, {"y", "/data/Jobs/Inner"}, {"z", "/data/archive"}}) {
    db_->add_synced_item(SpecialNodeID::MAIN, local(path, fs::FileType::DIR), folder(id, id), std::nullopt,
                         {.fs_flags = FSFlag::TOP});
  }
  std::vector<std::string> paths;
  for (const auto& root : db_->get_synced_roots()) paths.push_back(root.fs_name);
  // A nested root must come before the one around it, so that the first root matching a path is
  // the closest. A plain descending byte order would put archive first, since small letters sort
  // after capitals.
  EXPECT_EQ(paths, (std::vector<std::string>{"/data/Jobs/Inner", "/data/Jobs", "/data/archive"}));
  EXPECT_EQ(db_->get_synced_root("/data/Jobs")->cl_id, "x");
  // A root is found by its exact path; a folder that merely contains roots is not one.
  EXPECT_FALSE(db_->get_synced_root("/data"));
}

TEST_F(SyncDBTest, FailedWritesLeaveThePreviousRecords) {
  build_tree();
  // A full copy from before the failed write, so that a change left behind in any column shows up.
  const auto before = *db_->get_synced_item(a_);
  // The local item's update fails (no such column) after the node's went in.
  EXPECT_THROW(db_->update_synced_item(a_, {{"sync_flags", 0}}, {{"no_such_column", 1}}), db::DBError);
  EXPECT_EQ(*db_->get_synced_item(a_), before);
  // The cloud item's insert fails after the node and local item went in.
  db_->execute("CREATE TEMP TRIGGER boom BEFORE INSERT ON cl_items WHEN NEW.cl_id = 'boom' "
               "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // A leftover node row with neither side would be invisible to lookups by name, so the rows are
  // counted as well.
  const auto node_count = db_->nodes.count();
  EXPECT_THROW(db_->add_synced_item(docs_, local("q.txt"), blob("boom", "q.txt")), db::DBError);
  EXPECT_EQ(db_->nodes.count(), node_count);
  EXPECT_FALSE(db_->get_fs_node_child_id(docs_, "q.txt"));
}

// Each item of a batch succeeds or fails by itself: the second one fails in its last insert, the
// one before it must stay and the one after it must still be added.
TEST_F(SyncDBTest, ABatchOfSyncedItemsKeepsGoodItemsAndNoHalfOfABadOne) {
  build_tree();
  db_->execute("CREATE TEMP TRIGGER boom BEFORE INSERT ON cl_items WHEN NEW.cl_id = 'boom' "
               "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  const auto node_count = db_->nodes.count();
  const auto added = db_->add_synced_items({{docs_, local("x.txt"), blob("x", "x.txt")},
                                            {docs_, local("q.txt"), blob("boom", "q.txt")},
                                            {sub_, local("y.txt"), blob("y", "y.txt")}});
  ASSERT_EQ(added.failures.size(), 1u);
  EXPECT_EQ(added.failures[0].index, 1u);
  // The ids line up with the input, with an empty entry for the failed item, so index 1 here and
  // in `failures` mean the same item.
  ASSERT_EQ(added.node_ids.size(), 3u);
  EXPECT_FALSE(added.node_ids[1]);
  // Two more nodes, not three: the node row written for q.txt before its cloud insert failed was
  // taken back.
  EXPECT_EQ(db_->nodes.count(), node_count + 2);
  EXPECT_FALSE(db_->get_fs_node_child_id(docs_, "q.txt"));
  EXPECT_EQ(db_->get_fs_node_child_id(docs_, "x.txt"), added.node_ids[0]);
  EXPECT_EQ(db_->find_fs_node_id(docs_, "Sub/y.txt"), added.node_ids[2]);
  EXPECT_EQ(db_->get_synced_item(*added.node_ids[2])->_asCloudItem(), blob("y", "y.txt"));
}

TEST_F(SyncDBTest, CloudNodeBecomesSyncedItemWithItsSubtree) {
  build_tree();
  const NodeID album = db_->add_cl_node(folder("al", "Album"), photos_).node_id;
  const NodeID pic = db_->add_cl_node(blob("pic", "pic.jpg"), album).node_id;
  const NodeID mounted = db_->add_cl_node(folder("m", "Mounted"), photos_).node_id;
  // Committed with EXT, this folder is synced at a place of its own, so a change of Photos must
  // stop at it and not reach the file below.
  db_->commit_choice(mounted, SyncFlag::SYNCED | SyncFlag::EXT);
  const NodeID below_mounted = db_->add_cl_node(blob("bm", "bm.jpg"), mounted).node_id;

  // Photos itself gets the third argument, SYNCED, and the nodes below it get the last, DOWNLOAD.
  // album and pic, one and two levels down, both take it.
  const auto item =
      db_->add_synced_item_from_cl(photos_, local("Photos", fs::FileType::DIR), SyncFlag::SYNCED, FSFlag::NONE,
                                   SyncFlag::DOWNLOAD);
  EXPECT_EQ(item.sync_flags, SyncFlag::SYNCED);
  EXPECT_EQ(item.fs_name, "Photos");
  EXPECT_EQ(db_->get_cl_node(album)->sync_flags, SyncFlag::DOWNLOAD);
  EXPECT_EQ(db_->get_cl_node(pic)->sync_flags, SyncFlag::DOWNLOAD);
  EXPECT_EQ(db_->get_cl_node(mounted)->sync_flags, SyncFlag::SYNCED | SyncFlag::EXT);  // EXT subtree untouched
  EXPECT_EQ(db_->get_cl_node(below_mounted)->sync_flags, 0);

  // The cloud side may vanish between a user's decision and its execution. The call must then fail
  // with its own error type, and leave no local item behind.
  db_->delete_cl_item(pic);
  try {
    db_->add_synced_item_from_cl(pic, local("pic.jpg"), SyncFlag::SYNCED);
    FAIL() << "expected CloudItemGoneError";
  } catch (const CloudItemGoneError& e) {
    EXPECT_EQ(std::string(e.what()), "Cloud item " + std::to_string(pic) + " ('pic.jpg') does not exist anymore.");
  }
  EXPECT_FALSE(db_->has_fs_node(pic));
}

// A choice deep in the tree must be findable from above, so its ancestors are marked as having a
// choice. A marker repeats the ancestor's current flags, so it changes nothing about the ancestor
// itself.
TEST_F(SyncDBTest, SavingAChoiceMarksAncestorsUpToTheFirstExtOrBase) {
  build_tree();
  // Same flags, no location: nothing is recorded.
  db_->save_node_choice(b_, {SyncFlag::SYNCED, std::nullopt});
  EXPECT_EQ(db_->sync_choices.count(), 0);

  // Docs is a mounted (EXT) top item: marking stops there, MAIN stays unmarked.
  db_->commit_choice(docs_, SyncFlag::SYNCED | SyncFlag::EXT);
  // From b.txt the walk marks Sub with its own SYNCED, then Docs with SYNCED and EXT, and ends
  // there.
  db_->save_node_choice(b_, {SyncFlag::UNSYNCED, std::nullopt});
  EXPECT_EQ(db_->get_node_choice(b_)->chosen_sync_flags, SyncFlag::UNSYNCED);
  // The pending choice wins over the committed flags, which for b.txt are still SYNCED.
  EXPECT_EQ(db_->get_node_choice(b_)->current_sync_flags(), SyncFlag::UNSYNCED);
  EXPECT_EQ(db_->get_node_choice(sub_)->chosen_sync_flags, SyncFlag::SYNCED);
  EXPECT_EQ(db_->get_node_choice(docs_)->chosen_sync_flags, SyncFlag::SYNCED | SyncFlag::EXT);
  EXPECT_FALSE(db_->get_node_choice(SpecialNodeID::MAIN)->chosen_sync_flags);
  // This holds through the marker on Sub; the choice the user made is one level further down.
  EXPECT_TRUE(db_->has_new_cl_child_choice(docs_));
  EXPECT_EQ(db_->get_new_cl_child_choices(sub_).size(), 1u);

  // An ancestor that already has a choice stops the walk (and keeps it).
  db_->save_node_choice(sub_, {SyncFlag::DOWNLOAD, "/elsewhere"});
  db_->save_node_choice(a_, {SyncFlag::DOWNLOAD, std::nullopt});
  EXPECT_EQ(db_->get_node_choice(sub_)->chosen_location, "/elsewhere");
  EXPECT_EQ(db_->get_node_choice(docs_)->chosen_sync_flags, SyncFlag::SYNCED | SyncFlag::EXT);

  // A choice with EXT marks no ancestor.
  const NodeID pic = db_->add_cl_node(blob("pic", "pic.jpg"), photos_).node_id;
  // An EXT item is synced at its own location, outside its parent's folder, and is found through
  // `get_new_cl_ext_choices` instead of a walk down from the parent.
  db_->save_node_choice(pic, {SyncFlag::SYNCED | SyncFlag::EXT, "/mnt/pic"});
  EXPECT_FALSE(db_->get_node_choice(photos_)->chosen_sync_flags);
  ASSERT_EQ(db_->get_new_cl_ext_choices().size(), 2u);  // Docs (marker) and pic

  // Committing moves the flags to the node and clears the pending choice, so b.txt is no longer
  // among the new choices but reads the same current flags.
  db_->commit_choice(b_, SyncFlag::UNSYNCED);
  EXPECT_FALSE(db_->get_new_cl_node_choice(b_));
  EXPECT_EQ(db_->get_cl_node_choice(b_)->current_sync_flags(), SyncFlag::UNSYNCED);
  // This goes by committed flags: pic counts although its pending choice says SYNCED, and a.txt
  // does not, as its committed flags are still SYNCED.
  EXPECT_EQ(db_->get_all_unsynced_cl_node_choices().size(), 4u);  // MAIN, b.txt, Photos, pic
}

// Children synced elsewhere must not be handled as part of their parent's folder. This counts from
// the moment EXT is chosen, so the pending and the committed child are both skipped, while the
// `get_all_` queries return all three.
TEST_F(SyncDBTest, ChildIdsSkipPendingAndCommittedExtChildren) {
  build_tree();
  const NodeID pending_ext = db_->add_cl_node(folder("pe", "PendingExt"), photos_).node_id;
  const NodeID committed_ext = db_->add_cl_node(folder("ce", "CommittedExt"), photos_).node_id;
  const NodeID plain = db_->add_cl_node(folder("pl", "Plain"), photos_).node_id;
  db_->save_node_choice(pending_ext, {SyncFlag::SYNCED | SyncFlag::EXT, "/mnt/pe"});
  db_->commit_choice(committed_ext, SyncFlag::SYNCED | SyncFlag::EXT);
  EXPECT_EQ(db_->get_cl_child_node_ids(photos_), std::vector<NodeID>{plain});
  EXPECT_EQ(db_->get_all_cl_child_node_ids(photos_).size(), 3u);
  EXPECT_EQ(db_->get_all_cl_child_choices(photos_).size(), 3u);
  EXPECT_EQ(db_->get_child_cl_node_choice_by_id(photos_, "ce")->node_id, committed_ext);

  // The match for a new local folder: no local item, not the backup root.
  EXPECT_EQ(db_->get_matching_child_cl_node_choice(photos_, "Plain", CloudType::FOLDER)->node_id, plain);
  // The same name and type matched a moment ago; being the backup root is alone enough to rule the
  // folder out.
  db_->set_backup_root_node_id(plain);
  EXPECT_FALSE(db_->get_matching_child_cl_node_choice(photos_, "Plain", CloudType::FOLDER));
  EXPECT_FALSE(db_->get_matching_child_cl_node_choice(docs_, "Sub", CloudType::FOLDER));  // has a local item

  // A mounted top item the user chose to unsync.
  db_->commit_choice(docs_, SyncFlag::SYNCED | SyncFlag::EXT);
  // The query needs both halves: EXT in the committed flags and a pending choice without syncing.
  // PendingExt has a pending choice as well, but one to sync, so it is not listed.
  db_->save_node_choice(docs_, {SyncFlag::UNSYNCED, std::nullopt});
  ASSERT_EQ(db_->get_unsynced_ext_choices().size(), 1u);
  EXPECT_EQ(db_->get_unsynced_ext_choices()[0].node_id, docs_);
}

// A fresh database has no stored preferences, so the first reads show the defaults: absent for the
// options, on for automatic partial syncing and an empty set for paused storages.
TEST_F(SyncDBTest, PreferencesDefaultsStoredValuesAndDamagedValues) {
  EXPECT_EQ(db_->get_ignore_rules(), std::nullopt);
  EXPECT_EQ(db_->get_export_option(), std::nullopt);
  EXPECT_TRUE(db_->get_auto_sync_partial());
  EXPECT_EQ(db_->get_conflict_resolution_option(), std::nullopt);
  EXPECT_TRUE(db_->get_paused_storages().empty());

  db_->set_ignore_rules("*.tmp\nbuild/");
  db_->set_export_option(ExportOption::OPEN_DOCUMENT);
  db_->set_migration_source(MigrationSource::RUVELA_1_5);
  db_->set_auto_sync_partial(false);
  db_->set_conflict_resolution_option({{ConflictCase::LOCAL_EDIT_CLOUD_EDIT, ConflictResolutionOption::KEEP_LOCAL}});
  // No node 17 exists here; the preference stores the number without checking it.
  db_->set_backup_root_node_id(17);
  db_->set_paused_storages({"s2", "s1"});

  // A second, read-only handle shows that the values reached the file and are not merely held by
  // the handle that set them.
  SyncDB reopened(path_, SyncDB::reader_options());
  EXPECT_EQ(reopened.get_ignore_rules(), "*.tmp\nbuild/");
  EXPECT_EQ(reopened.get_export_option(), ExportOption::OPEN_DOCUMENT);
  EXPECT_EQ(reopened.get_migration_source(), MigrationSource::RUVELA_1_5);
  // The stored text differs from the enumerator's name, so the mapping between them must not be
  // derived from the identifier.
  EXPECT_EQ(reopened.sync_prefs.get("MIGRATION_SOURCE"), "RUVELA_1.5");
  EXPECT_FALSE(reopened.get_auto_sync_partial());
  EXPECT_EQ(reopened.sync_prefs.get("CONFLICT_RESOLUTION_OPTION")->dump(), R"({"LOCAL_EDIT_CLOUD_EDIT":"KEEP_LOCAL"})");
  EXPECT_EQ(reopened.get_backup_root_node_id(), 17);
  // The set is stored as comma-separated text in sorted order, so s2, s1 becomes s1,s2 and equal
  // sets give equal text.
  EXPECT_EQ(reopened.sync_prefs.get("PAUSED_STORAGES"), "s1,s2");
  EXPECT_EQ(reopened.get_paused_storages(), (std::set<std::string>{"s1", "s2"}));

  // An empty set removes the entry instead of storing an empty text.
  db_->set_paused_storages({});
  EXPECT_FALSE(db_->sync_prefs.get("PAUSED_STORAGES"));

  // A stored value outside the allowed ones reads as absent instead of failing.
  db_->sync_prefs.set("EXPORT_OPTION", "PDF");
  // One entry has an unknown option and the other a valid one. The bad entry is dropped by itself,
  // so damage to one case does not lose the user's other settings.
  db_->sync_prefs.set("CONFLICT_RESOLUTION_OPTION",
                      nlohmann::ordered_json{{"LOCAL_EDIT_CLOUD_EDIT", "NEVER"}, {"LOCAL_EDIT_UNSYNC", "KEEP_CLOUD"}});
  EXPECT_EQ(db_->get_export_option(), std::nullopt);
  EXPECT_EQ(db_->get_conflict_resolution_option(),
            (ConflictResolutionMap{{ConflictCase::LOCAL_EDIT_UNSYNC, ConflictResolutionOption::KEEP_CLOUD}}));
}

TEST_F(SyncDBTest, BackupRowsAndStars) {
  build_tree();
  db_->add_pending_restore("storage-1", a_);
  EXPECT_TRUE(db_->has_pending_restores("storage-1"));
  EXPECT_EQ(db_->get_restore_storage_node_id(a_), "storage-1");
  db_->delete_pending_restore(a_);
  EXPECT_FALSE(db_->has_pending_restores("storage-1"));
  db_->add_paused_backup_path("storage-1", "/media/x");
  EXPECT_EQ(db_->get_paused_backup_paths("storage-1"), std::vector<std::string>{"/media/x"});
  db_->delete_paused_backup_paths("storage-1");
  EXPECT_TRUE(db_->get_paused_backup_paths("storage-1").empty());

  // b.txt is starred twice, which must neither fail nor list it twice, and a single removal below
  // must clear it.
  db_->add_to_starred(b_);
  db_->add_to_starred(a_);
  db_->add_to_starred(b_);
  db_->delete_synced_item_from_fs(a_);
  db_->delete_cl_item(a_);  // a starred node without a cloud item is left out
  const auto starred = db_->get_starred_cl_node_choices();
  ASSERT_EQ(starred.size(), 1u);
  EXPECT_EQ(starred[0].node_id, b_);
  db_->remove_from_starred(b_);
  EXPECT_TRUE(db_->get_starred_cl_node_choices().empty());
}

// An old file: the schema of `version` with the main folder synced.
std::filesystem::path make_old_db(const TempDir& dir, int version) {
  const auto path = dir / ("v" + std::to_string(version) + ".db");
  // The installer serves as a plain handle here: `init_schema` builds the old version, and
  // `install` is left to the caller. The handle closes on return, before the file is opened again.
  SyncDBInstaller old(path);
  old.init_schema(version);
  // Raw SQL with named columns works on every old schema, while the class's own methods are
  // written for the current one. The id -1 is MAIN, and the flags 3 are SYNCED, which the data
  // step of version 4 looks for.
  old.execute("INSERT INTO nodes (node_id, parent_id, sync_flags) VALUES (-1, NULL, 3)");
  old.execute(
      "INSERT INTO cl_items (node_id, cl_id, cl_name, cl_type, cl_mtime) VALUES (-1, 'root', 'My Drive', 'F', 0)");
  return path;
}

// Reads the stored definitions in name order, so two databases compare equal however their tables
// were created. Entries without sql text are skipped.
std::vector<std::string> schema_sql(SyncDB& db) {
  std::vector<std::string> sql;
  for (const auto& row : db.get_all("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name")) {
    sql.push_back(row.get<std::string>(0));
  }
  return sql;
}

// A file upgraded from any older version must end with the same definitions as a fresh one. The
// data steps differ by starting version, so the expected values below depend on it.
TEST(SyncDBUpgrade, EveryOldVersionReachesTheCurrentSchemaWithItsDataSteps) {
  TempDir dir;
  SyncDBInstaller fresh(dir / "fresh.db");
  fresh.install();
  EXPECT_EQ(fresh.get_user_version(), SyncDB::kVersion);
  const auto expected_schema = schema_sql(fresh);

  for (int version = 1; version < SyncDB::kVersion; ++version) {
    SCOPED_TRACE(version);
    const auto path = make_old_db(dir, version);
    // Before version 6 the conflict option was a single value. Version 5 gets one stored, to show
    // that the upgrade carries it into the map; the earlier versions have none and must end with
    // ALWAYS_ASK.
    if (version == 5) {
      SyncDB v5(path);
      v5.sync_prefs.set("CONFLICT_RESOLUTION_OPTION", "KEEP_CLOUD");
    }
    SyncDBInstaller(path).install();
    SyncDB db(path);
    EXPECT_EQ(db.get_user_version(), SyncDB::kVersion);
    EXPECT_EQ(schema_sql(db), expected_schema);
    // Version 4 pegged a synced main folder.
    EXPECT_EQ(db.get_node_choice(SpecialNodeID::MAIN)->chosen_sync_flags,
              version < 4 ? std::optional<int>(SyncFlag::PEGGED | SyncFlag::DOWNLOAD) : std::nullopt);
    // Version 5 switched automatic partial syncing off for older accounts.
    EXPECT_EQ(db.get_auto_sync_partial(), version >= 5);
    // Version 6 made the conflict option a map.
    const auto conflicts = db.get_conflict_resolution_option();
    // From version 6 on the conversion step does not run, and as nothing was stored, the option
    // stays absent.
    if (version < 6) {
      ASSERT_TRUE(conflicts);
      EXPECT_EQ(conflicts->at(ConflictCase::LOCAL_EDIT_CLOUD_EDIT),
                version == 5 ? ConflictResolutionOption::KEEP_CLOUD : ConflictResolutionOption::ALWAYS_ASK);
    } else {
      EXPECT_FALSE(conflicts);
    }
  }
  // A fresh database reads automatic partial syncing on.
  EXPECT_TRUE(fresh.get_auto_sync_partial());
}

TEST(SyncDBReader, ReadOnlyHandleSeesTheWritersDataFromAnotherThread) {
  TempDir dir;
  const auto path = dir / "gd-acc.db";
  SyncDBInstaller(path).install();
  SyncDB writer(path);
  // The reader is opened before anything is written, so it must pick up commits made later by the
  // other connection and not just the state at opening.
  SyncDB reader(path, SyncDB::reader_options());
  writer.add_cl_node(folder("root", "My Drive"), std::nullopt, SpecialNodeID::MAIN);
  const NodeID id = writer.add_synced_item(SpecialNodeID::MAIN, local("x"), blob("x", "x")).node_id;

  std::optional<SyncedItem> seen;
  bool write_refused = false;
  // The thread only records its results. The join below makes them visible to the main thread,
  // which does the checks.
  std::thread other([&] {
    seen = reader.get_synced_item(id);
    try {
      reader.set_ignore_rules("x");
    } catch (const db::DBError&) {
      write_refused = true;
    }
  });
  other.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->cl_id, "x");
  EXPECT_TRUE(write_refused);
}

TEST(SyncDBNames, FilePathsAndBaseNames) {
  EXPECT_EQ(SyncDB::file_path("/d", "gd", "123"), std::filesystem::path("/d/data/gd-123.db"));
  // The account id becomes part of a file name, so an id that is empty, made of dots or contains a
  // separator is refused before it could point outside the data folder.
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_THROW(SyncDB::file_path("/d", "gd", bad), std::invalid_argument) << bad;
  }
  struct Case {
    const char* cloud;
    NodeID id;
    std::optional<std::string> name;
  };
  // The unknown cloud zz falls back to general names. BACKUP and the ordinary node id 7 have no
  // base name, which gives an empty result and not an error.
  for (const auto& c : std::vector<Case>{{"gd", SpecialNodeID::MAIN, "My Drive"},
                                         {"gd", SpecialNodeID::TEAM, "Shared Drives"},
                                         {"od", SpecialNodeID::SHARED, "Shared"},
                                         {"od", SpecialNodeID::TEAM, "SharePoint"},
                                         {"dx", SpecialNodeID::MAIN, "All files"},
                                         {"dx", SpecialNodeID::SHARED, "Incoming Shares"},
                                         {"zz", SpecialNodeID::MAIN, "Main"},
                                         {"zz", SpecialNodeID::TEAM, "Team"},
                                         {"gd", SpecialNodeID::BACKUP, std::nullopt},
                                         {"gd", 7, std::nullopt}}) {
    EXPECT_EQ(get_base_name(c.cloud, c.id), c.name) << c.cloud << " " << c.id;
  }
  EXPECT_TRUE(is_one_way_syncing(SyncFlag::DOWNLOAD));
  EXPECT_FALSE(is_one_way_syncing(SyncFlag::SYNCED));
  EXPECT_FALSE(is_one_way_syncing(SyncFlag::UNSYNCED));
}

}  // namespace
}  // namespace ruvela::sync
