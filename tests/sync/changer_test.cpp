// Changer works: how operations on one item merge, wait or cancel each other;
// the local scan of a folder against the sync database; the conflict matrix
// and the deletion tracker.

#include "sync/sync_fixture.h"

#include "fs/blocking.h"

namespace ruvela::sync {
namespace {

using namespace ruvela::sync::testing;

class ChangerTest : public SyncFixture {};

TEST_F(ChangerTest, FileOperationsMergeWaitAndCancel) {
  on_loop([this]() -> async::Awaitable<void> {
    const NodeID a = synced_file("a.txt");
    auto* changer = supervisor_->get_changer_work(a);
    EXPECT_EQ(supervisor_->get_changer_work(a), changer);  // one changer per node
    // Two local edits while an upload runs: the second is posted again when it ends.
    auto upload = changer->new_op(LocalModify{});
    EXPECT_EQ(changer->new_op(LocalModify{}), upload);
    // An ordinary cloud change waits for the upload's own conflict check.
    EXPECT_EQ(changer->new_op(CloudModify{.overwrite_local_changes = false}), nullptr);
    co_await async::sleep(0.01);
    EXPECT_EQ(runs_of("ModifyCloudReg").size(), 1u);
    gate->open.set();
    co_await upload->task().wait();
    co_await async::sleep(0.01);
    EXPECT_EQ(runs_of("ModifyCloudReg").size(), 2u);  // exactly one further check
    gate->open.clear();

    // A forced download cancels the pending upload; later local edits are ignored.
    const NodeID b = synced_file("b.txt");
    auto* b_changer = supervisor_->get_changer_work(b);
    auto b_upload = b_changer->new_op(LocalModify{});
    auto forced = b_changer->new_op(CloudModify{.overwrite_local_changes = true});
    co_await async::sleep(0.01);
    EXPECT_TRUE(b_upload->task().cancelled());
    EXPECT_EQ(b_changer->new_op(LocalModify{}), nullptr);

    // A local deletion cancels an ordinary download and wins over cloud moves; a cloud rename or
    // edit waits for it (the file may stay, restored after a conflict or moved).
    const NodeID c = synced_file("c.txt");
    auto* c_changer = supervisor_->get_changer_work(c);
    auto download = c_changer->new_op(CloudModify{.overwrite_local_changes = false});
    auto removal = c_changer->new_op(LocalDelete{.file_info = std::nullopt, .missing_file = false});
    co_await async::sleep(0.01);
    EXPECT_TRUE(download->task().cancelled());
    EXPECT_NE(removal, nullptr);
    EXPECT_EQ(c_changer->new_op(CloudRename{}), removal);
    EXPECT_EQ(c_changer->new_op(CloudMove{.new_parent_id = root_id_}), nullptr);
    EXPECT_EQ(c_changer->new_op(CloudModify{.overwrite_local_changes = false}), removal);
    EXPECT_EQ(c_changer->new_op(LocalDelete{.file_info = std::nullopt, .missing_file = false}), removal);

    // A cloud deletion interrupts the rest; a second one merges.
    const NodeID d = synced_file("d.txt");
    auto* d_changer = supervisor_->get_changer_work(d);
    auto rename = d_changer->new_op(CloudRename{});
    auto remove_local = d_changer->new_op(CloudDelete{.source = CloudDelete::Source::CLOUD});
    EXPECT_TRUE(rename->is_interrupted());
    EXPECT_EQ(d_changer->new_op(CloudDelete{.source = CloudDelete::Source::CLOUD}), remove_local);

    // A folder: a local add while the same name is being added merges.
    auto* dir_changer = supervisor_->get_changer_work(root_id_);
    auto add = dir_changer->new_op(LocalAdd{.name = "new.txt", .consider_move = true, .from_refresh = false});
    EXPECT_EQ(dir_changer->new_op(LocalAdd{.name = "new.txt", .consider_move = true, .from_refresh = false}), add);
    (void)forced;
  });
}

TEST_F(ChangerTest, AddsBeyondTheBoundWaitAsRecordsAndStartInOrder) {
  on_loop([this]() -> async::Awaitable<void> {
    auto* dir = dynamic_cast<ChangeSyncedDir*>(supervisor_->get_changer_work(root_id_));
    const auto add = [dir](const std::string& name) {
      return dir->new_op(LocalAdd{.name = name, .consider_move = true, .from_refresh = false});
    };
    for (std::size_t i = 0; i < ChangeSyncedDir::kMaxAddWorks; ++i) EXPECT_NE(add("f" + std::to_string(i)), nullptr);
    for (const char* name : {"w1", "w2", "w3", "w2"}) EXPECT_EQ(add(name), nullptr) << name;
    EXPECT_EQ(dir->waiting_adds(), 3u);  // a name waits once
    // A cloud creation of a waiting name is that item's creation: the add starts at once.
    auto w3 = dir->new_op(CloudAdd{.name = "w3", .cl_node_id = 0});
    EXPECT_NE(w3, nullptr);
    EXPECT_EQ(add("w3"), w3);
    EXPECT_EQ(dir->waiting_adds(), 2u);
    co_await async::sleep(0.01);
    EXPECT_EQ(runs_of("AddCloudItem").size(), ChangeSyncedDir::kMaxAddWorks + 1);
    // As creations end, the waiting ones start, in order.
    gate->open.set();
    co_await async::sleep(5.0);
    // The add that w3's creation took in is looked at once more after it.
    const auto runs = runs_of("AddCloudItem");
    EXPECT_EQ(runs.size(), ChangeSyncedDir::kMaxAddWorks + 4);
    const auto at = [&runs](const std::string& name, std::size_t from = 0) {
      for (std::size_t i = from; i < runs.size(); ++i) {
        if (runs[i].find("name='" + name + "'") != std::string::npos) return i;
      }
      return runs.size();
    };
    EXPECT_LT(at("w1"), at("w2"));
    EXPECT_LT(at("w2"), runs.size());
    EXPECT_LT(at("w3", at("w3") + 1), runs.size());
  });
}

TEST_F(ChangerTest, LocalScanReportsChangesMissingAndNewItems) {
  on_loop([this]() -> async::Awaitable<void> {
    synced_file("same.txt");
    synced_file("half.txt", 0.5);    // within the tolerance
    synced_file("moved.txt", 1.0);   // a change
    synced_file("gone.txt", 0, false);
    std::ofstream(root_ / "new.txt") << "x";
    std::ofstream(root_ / ".~X1-abcdef.ruveladl") << "partial";  // no such cloud item: stale
    const NodeID coming = db_->add_cl_node({"Y2", "coming.bin", CloudType::BLOB, 1.0, 9, std::nullopt, "ff123456"},
                                           root_id_)
                              .node_id;
    db_->save_node_choice(coming, {SyncFlag::SYNCED, std::nullopt});
    std::ofstream(root_ / ".~Y2-123456.ruveladl") << "partial";  // its download resumes from it
    // A waiting conflict whose case the preferences now settle is answered by the scan.
    const NodeID torn = synced_file("torn.txt", 2.0);  // a local edit waiting on the conflict
    auto* torn_changer = dynamic_cast<NodeWork*>(supervisor_->get_changer_work(torn));
    auto conflict = torn_changer->add_prompt(
        Prompt::create(ModifyConflictPrompt, {{"name", "torn.txt"}, {"cause", "cloud"}}, torn));
    syncer_->get_sync_preferences()->save_conflict_resolution_option(
        {{ConflictCase::LOCAL_EDIT_CLOUD_EDIT, ConflictResolutionOption::KEEP_LOCAL}});
    supervisor_->get_changer_work(root_id_)->new_op(LocalRefresh{});
    co_await async::sleep(5.0);
    EXPECT_FALSE(std::filesystem::exists(root_ / ".~X1-abcdef.ruveladl"));
    EXPECT_TRUE(std::filesystem::exists(root_ / ".~Y2-123456.ruveladl"));
    EXPECT_EQ(conflict->chosen_option(), "KEEP_LOCAL");
    EXPECT_EQ(runs_of("ModifyCloudReg").size(), 1u);
    EXPECT_EQ(runs_of("RemoveCloudItem").size(), 1u);
    for (const auto& run : runs_of("RemoveCloudItem")) EXPECT_NE(run.find("missing_file=True"), std::string::npos);
    EXPECT_EQ(runs_of("AddCloudItem").size(), 1u);
    if (runs_of("AddCloudItem").empty()) co_return;
    EXPECT_NE(runs_of("AddCloudItem")[0].find("name='new.txt'"), std::string::npos);
    EXPECT_NE(runs_of("AddCloudItem")[0].find("from_refresh=True"), std::string::npos);
  });
}

TEST_F(ChangerTest, ADownloadOnlyFolderReportsNoLocalEdits) {
  on_loop([this]() -> async::Awaitable<void> {
    synced_file("edited.txt", 5.0);
    db_->update_synced_item(root_id_, {{"sync_flags", SyncFlag::DOWNLOAD}});
    supervisor_->get_changer_work(root_id_)->new_op(LocalRefresh{});
    co_await async::sleep(5.0);
    EXPECT_TRUE(runs_of("ModifyCloudReg").empty());
  });
}

TEST_F(ChangerTest, ChoicesBecomeOperationsOrCommits) {
  on_loop([this]() -> async::Awaitable<void> {
    const NodeID photos = db_->add_cl_node(folder("p"), root_id_).node_id;   // cloud only, in a synced folder
    const NodeID unsync = synced_file("unsync.txt");
    const NodeID down = synced_file("down.txt");
    db_->save_node_choice(photos, {SyncFlag::SYNCED, std::nullopt});
    db_->save_node_choice(unsync, {SyncFlag::UNSYNCED, std::nullopt});
    db_->save_node_choice(down, {SyncFlag::DOWNLOAD, std::nullopt});
    // The root's choice marker makes the supervisor hand the children to its changer.
    supervisor_->get_changer_work(root_id_)->new_op(ChoiceChange{});
    co_await async::sleep(0.5);
    EXPECT_EQ(runs_of("AddLocalItem").size(), 1u);  // CloudAdd for the cloud-only folder
    for (const auto& run : runs_of("RemoveLocalItem")) EXPECT_NE(run.find("source='SELSYNC'"), std::string::npos);
    EXPECT_EQ(runs_of("RemoveLocalItem").size(), 1u);
    EXPECT_EQ(db_->get_cl_node(down)->sync_flags, SyncFlag::DOWNLOAD);  // a file's choice is committed at once
    EXPECT_FALSE(db_->get_new_cl_node_choice(down));

    // A base node chosen for syncing without a local folder yet: added under
    // the supervisor at the chosen place.
    const NodeID shared = db_->add_cl_node({"SHARED", "Shared", CloudType::SPECIAL, 0, {}, {}, {}}, std::nullopt,
                                           SpecialNodeID::SHARED)
                              .node_id;
    db_->save_node_choice(shared, {SyncFlag::PEGGED, (dir_ / "Shared").string()});
    supervisor_->apply_choices();
    co_await async::sleep(0.01);
    EXPECT_EQ(runs_of("AddLocalItem").size(), 2u);
    EXPECT_TRUE(supervisor_->get_sub_work_by(kAssocName, (dir_ / "Shared").string()));
  });
}

TEST_F(ChangerTest, AMissingBaseFolderIsPausedAndAskedForUntilItReturns) {
  on_loop([this]() -> async::Awaitable<void> {
    std::filesystem::rename(root_, dir_ / "elsewhere");
    co_await supervisor_->check_synced_roots();
    co_await async::sleep(0.01);
    EXPECT_FALSE(supervisor_->is_watched(root_.string()));
    EXPECT_EQ(supervisor_->get_prompts(MissingOriginInfoPrompt).size(), 1u);
    EXPECT_EQ(supervisor_->get_changer_work(root_id_), nullptr);  // an unwatched tree gets no changers
    std::filesystem::rename(dir_ / "elsewhere", root_);
    co_await supervisor_->check_synced_roots();
    co_await async::sleep(0.01);
    EXPECT_TRUE(supervisor_->is_watched(root_.string()));
    EXPECT_TRUE(supervisor_->get_prompts(MissingOriginInfoPrompt).empty());
    // A base folder whose deletion is being carried out is left alone.
    supervisor_->delete_tree(root_.string());
    supervisor_->pause_tree(root_.string());
    EXPECT_TRUE(supervisor_->is_watched(root_.string()));
  });
}

TEST_F(ChangerTest, AKeptLocalFileIsUploadedAgainOnceTheRemovalsAboveItEnd) {
  on_loop([this]() -> async::Awaitable<void> {
    std::filesystem::create_directories(root_ / "d" / "e");
    const NodeID d = db_->add_synced_item(root_id_, FSItem::build("d", *fs::get_file_info(root_ / "d")), folder("d"))
                         .node_id;
    const NodeID e =
        db_->add_synced_item(d, FSItem::build("e", *fs::get_file_info(root_ / "d" / "e")), folder("e")).node_id;
    std::ofstream(root_ / "d" / "e" / "kept.txt") << "edit";
    const NodeID kept = db_->add_synced_item(e, {"kept.txt", fs::FileType::REG, 1.0, 4, "8/8"},
                                             {"k", "kept.txt", CloudType::BLOB, 1.0, 4, std::nullopt, "c"})
                            .node_id;
    // Its folder is being removed: nothing happens until that removal ends.
    auto removal = supervisor_->get_changer_work(e)->new_op(CloudDelete{.source = CloudDelete::Source::CLOUD});
    supervisor_->upload_again_as_new(kept);
    db_->delete_synced_item_from_fs(kept);
    co_await async::sleep(3.0);
    EXPECT_TRUE(runs_of("AddCloudItem").empty());
    gate->open.set();
    co_await removal->task().wait();
    co_await async::sleep(5.0);  // the scan of "d" reaches "e", which finds the file new
    CO_ASSERT_EQ(runs_of("AddCloudItem").size(), 1u);
    EXPECT_NE(runs_of("AddCloudItem")[0].find("kept.txt"), std::string::npos);
  });
}

// A folder's local scan and cloud refresh share its one scan slot: with all
// 12 slots of a depth taken by folders whose other task waited for a second
// slot, no scan at that depth ever ended.
TEST_F(ChangerTest, ScansOfManySiblingFoldersAllEnd) {
  on_loop([this]() -> async::Awaitable<void> {
    std::vector<NodeID> folders;
    for (int i = 0; i < 30; ++i) {
      const std::string name = "f" + std::to_string(i);
      std::filesystem::create_directories(root_ / name);
      folders.push_back(
          db_->add_synced_item(root_id_, FSItem::build(name, *fs::get_file_info(root_ / name)), folder(name)).node_id);
    }
    for (const NodeID id : folders) {
      auto* changer = supervisor_->get_changer_work(id);
      changer->new_op(LocalRefresh{});
      changer->new_op(CloudRefresh{});
    }
    co_await async::sleep(60.0);
    EXPECT_TRUE(supervisor_->is_idle());
    EXPECT_EQ(supervisor_->dir_expansion(3).available(), Supervisor::dir_expansion_limit);
  });
}

// Saving preferences reaches a syncer with no pending work: its base folders
// get changers on demand and are scanned.
TEST_F(ChangerTest, PreferencesReachAnIdleSyncer) {
  on_loop([this]() -> async::Awaitable<void> {
    synced_file("debug.log");
    std::ofstream(root_ / "notes.tmp") << "x";  // never synced: it was ignored so far
    db_->set_ignore_rules("*.tmp\n");
    co_await async::sleep(5.0);
    gate->runs.clear();
    CO_ASSERT_EQ(supervisor_->is_idle(), true);
    syncer_->get_sync_preferences()->save_ignore_rules("*.log\n");
    co_await async::sleep(5.0);
    CO_ASSERT_EQ(runs_of("IgnoreLocalItem").size(), 1u);
    CO_ASSERT_EQ(runs_of("AddCloudItem").size(), 1u);
    EXPECT_NE(runs_of("AddCloudItem")[0].find("notes.tmp"), std::string::npos);
  });
}

// A folder found missing by a scan because its whole base folder is gone
// pauses that tree and asks where it went.
TEST_F(ChangerTest, AScanThatFindsTheBaseFolderGonePausesTheTree) {
  on_loop([this]() -> async::Awaitable<void> {
    std::filesystem::rename(root_, dir_ / "elsewhere");
    watcher()->sink().on_overflow({root_.string()});  // lost notifications: a rescan
    co_await async::sleep(5.0);
    EXPECT_FALSE(supervisor_->is_watched(root_.string()));
    EXPECT_EQ(supervisor_->get_prompts(MissingOriginInfoPrompt).size(), 1u);
  });
}

// The engine's own disk calls run on the worker pool, never on the loop (a
// hung network mount would freeze every account).
TEST_F(ChangerTest, BaseFolderChecksLeaveTheDiskToTheWorkers) {
  on_loop([this]() -> async::Awaitable<void> {
    std::filesystem::create_directories(dir_ / "Shared");
    const NodeID shared = db_->add_cl_node({"SHARED", "Shared", CloudType::SPECIAL, 0, {}, {}, {}}, std::nullopt,
                                           SpecialNodeID::SHARED)
                              .node_id;
    const auto before = fs::blocking_calls_on_loop();
    auto setting_up = supervisor_->setup_tree(shared, (dir_ / "Shared").string());
    co_await std::move(setting_up);
    auto checking = supervisor_->check_synced_roots();
    co_await std::move(checking);
    EXPECT_EQ(fs::blocking_calls_on_loop(), before);
    EXPECT_TRUE(supervisor_->is_watched((dir_ / "Shared").string()));
  });
}

TEST(Reconcile, ModificationTimeToleranceAndChanges) {
  EXPECT_FALSE(are_mtimes_different(100.0, 100.5));
  EXPECT_TRUE(are_mtimes_different(100.0, 101.0));
  FSItem stored{"a", fs::FileType::REG, 100.0, 5, "1/2"};
  EXPECT_FALSE(is_local_change(stored, {fs::FileType::REG, 100.9, 5, "1/2"}));
  EXPECT_TRUE(is_local_change(stored, {fs::FileType::REG, 100.0, 6, "1/2"}));
  CloudItem cloud{"id", "a", CloudType::BLOB, 100.0, 5, std::nullopt, "abc"};
  CloudItem edited = cloud;
  edited.cl_mtime = 500;
  EXPECT_FALSE(is_cloud_change(cloud, edited));  // same checksum
  edited.cl_checksum = "def";
  EXPECT_TRUE(is_cloud_change(cloud, edited));
  cloud.cl_checksum.reset();
  edited.cl_checksum.reset();
  EXPECT_TRUE(is_cloud_change(cloud, edited));  // no checksum: the time
}

TEST(Reconcile, ConflictMatrix) {
  using C = ConflictCase;
  using O = ConflictResolutionOption;
  struct Case {
    C conflict;
    O preference;
    int flags;
    bool ask;
    bool keep_local;
    std::optional<O> recorded;
  };
  const int both = SyncFlag::SYNCED;
  const Case cases[] = {
      {C::LOCAL_EDIT_CLOUD_EDIT, O::ALWAYS_ASK, both, true, false, std::nullopt},
      {C::LOCAL_EDIT_CLOUD_EDIT, O::KEEP_LOCAL, both, false, true, O::KEEP_LOCAL},
      {C::LOCAL_EDIT_CLOUD_EDIT, O::KEEP_CLOUD, both, false, false, O::KEEP_CLOUD},
      {C::LOCAL_EDIT_CLOUD_EDIT, O::KEEP_UNSYNC, both, false, true, O::KEEP_LOCAL},
      {C::LOCAL_EDIT_CLOUD_EDIT, O::ALWAYS_ASK, SyncFlag::DOWNLOAD, false, false, O::KEEP_CLOUD},  // one way down
      {C::LOCAL_EDIT_CLOUD_EDIT, O::KEEP_CLOUD, SyncFlag::UPLOAD, false, true, O::KEEP_LOCAL},     // one way up
      {C::LOCAL_DELETE_CLOUD_EDIT, O::ALWAYS_ASK, both, true, false, std::nullopt},
      {C::LOCAL_DELETE_CLOUD_EDIT, O::KEEP_LOCAL, both, false, true, O::KEEP_LOCAL},
      {C::LOCAL_DELETE_CLOUD_EDIT, O::KEEP_CLOUD, both, false, false, O::KEEP_CLOUD},
      {C::LOCAL_DELETE_CLOUD_EDIT, O::KEEP_UNSYNC, both, false, true, std::nullopt},  // deletion, no record
      {C::LOCAL_EDIT_CLOUD_DELETE, O::ALWAYS_ASK, both, true, false, std::nullopt},
      {C::LOCAL_EDIT_CLOUD_DELETE, O::KEEP_LOCAL, both, false, true, O::KEEP_LOCAL},
      {C::LOCAL_EDIT_CLOUD_DELETE, O::KEEP_CLOUD, both, false, false, O::KEEP_CLOUD},
      {C::LOCAL_EDIT_CLOUD_DELETE, O::KEEP_UNSYNC, both, false, false, O::KEEP_CLOUD},
      {C::LOCAL_EDIT_UNSYNC, O::ALWAYS_ASK, both, true, false, std::nullopt},
      {C::LOCAL_EDIT_UNSYNC, O::KEEP_LOCAL, both, false, true, O::KEEP_LOCAL},
      {C::LOCAL_EDIT_UNSYNC, O::KEEP_CLOUD, both, false, false, O::KEEP_UNSYNC},
      {C::LOCAL_EDIT_UNSYNC, O::KEEP_UNSYNC, both, false, false, O::KEEP_UNSYNC},
  };
  for (const auto& c : cases) {
    const auto outcome = decide_conflict(c.conflict, c.preference, c.flags);
    EXPECT_EQ(outcome.ask, c.ask) << utils::to_text(c.conflict) << " " << utils::to_text(c.preference);
    if (!c.ask) {
      EXPECT_EQ(outcome.keep_local, c.keep_local) << utils::to_text(c.conflict) << " " << utils::to_text(c.preference);
      EXPECT_EQ(outcome.recorded, c.recorded) << utils::to_text(c.conflict) << " " << utils::to_text(c.preference);
    }
  }
  EXPECT_TRUE(answered_conflict(C::LOCAL_EDIT_CLOUD_EDIT, "KEEP_LOCAL")->keep_local);
  EXPECT_EQ(answered_conflict(C::LOCAL_EDIT_UNSYNC, "KEEP_UNSYNC")->recorded, O::KEEP_UNSYNC);
  // An answer the case does not offer settles nothing (it used to mean "keep
  // cloud", which for a local edit against a cloud deletion removes both).
  for (const auto c : {C::LOCAL_EDIT_CLOUD_EDIT, C::LOCAL_DELETE_CLOUD_EDIT, C::LOCAL_EDIT_CLOUD_DELETE}) {
    EXPECT_FALSE(answered_conflict(c, "KEEP_UNSYNC")) << utils::to_text(c);
    EXPECT_FALSE(answered_conflict(c, "DISMISS")) << utils::to_text(c);
  }
  EXPECT_FALSE(answered_conflict(C::LOCAL_EDIT_UNSYNC, "KEEP_CLOUD"));
  EXPECT_FALSE(answered_conflict(C::LOCAL_EDIT_UNSYNC, ""));
}

TEST(Reconcile, DeletionsReclaimedByInodeOrByShape) {
  DeletionTracker tracker;
  tracker.track(1, "a.txt", {fs::FileType::REG, 10.0, 5, "8/100"});
  tracker.track(2, "b.txt", {fs::FileType::REG, 20.0, 7, "8/200"});
  EXPECT_EQ(tracker.reclaim("renamed.txt", {fs::FileType::REG, 10.4, 5, "8/100"}), 1);  // same inode
  EXPECT_EQ(tracker.reclaim("b.txt", {fs::FileType::REG, 20.0, 7, "9/1"}), 2);          // same shape
  EXPECT_FALSE(tracker.reclaim("b.txt", {fs::FileType::REG, 20.0, 7, "9/1"}));
  EXPECT_FALSE(tracker.untrack(1));  // reclaimed: the removal drops
  // A deleted item's inode given to a new file or folder (other content,
  // time or type) is no move: the deletion stays, and goes to the trash.
  tracker.track(3, "c.txt", {fs::FileType::REG, 30.0, 1, "8/300"});
  EXPECT_FALSE(tracker.reclaim("new.txt", {fs::FileType::REG, 95.0, 40, "8/300"}));
  EXPECT_FALSE(tracker.reclaim("Docs", {fs::FileType::DIR, 30.0, 1, "8/300"}));
  EXPECT_TRUE(tracker.untrack(3));
  EXPECT_EQ(tracker.size(), 0u);
}

}  // namespace
}  // namespace ruvela::sync
