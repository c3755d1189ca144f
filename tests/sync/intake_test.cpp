// Local change intake: disk events become operations on the right changers;
// base folders that vanish, come back or move; the watch service's fall-backs
// (rescans after lost notifications, polling at the watch limit); pausing.

#include "support/inotify_limits_lock.h"
#include "sync/sync_fixture.h"

namespace ruvela::sync {
namespace {

using namespace ruvela::sync::testing;
using fs::FSEventType;

class IntakeTest : public SyncFixture {
 protected:
  void emit(FSEventType type, std::optional<std::string> path, std::optional<fs::FileInfo> info = std::nullopt,
            std::optional<std::string> origin = std::nullopt) {
    watcher()->sink().on_event({type, origin.value_or(root_.string()), std::move(path), 1.0, std::move(info)});
  }
  NodeID synced_dir(const std::string& name) {
    std::filesystem::create_directories(root_ / name);
    return db_->add_synced_item(root_id_, FSItem::build(name, *fs::get_file_info(root_ / name)), folder(name))
        .node_id;
  }
  std::shared_ptr<HandleFSEvents> handler() {
    for (const auto& w : supervisor_->subtasks().works()) {
      if (auto h = std::dynamic_pointer_cast<HandleFSEvents>(w); h && !w->task().done()) return h;
    }
    return nullptr;
  }
  // Only the kinds of the works started, in order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& r : gate->runs) out.push_back(r.substr(0, r.find(':')));
    return out;
  }
  static bool has(const std::string& run, const std::string& text) { return run.find(text) != std::string::npos; }
};

TEST_F(IntakeTest, EventsBecomeOperationsOnTheRightChangers) {
  on_loop([this]() -> async::Awaitable<void> {
    synced_file("kept.txt");
    synced_file("edited.txt");
    synced_file("placed.txt");
    synced_dir("dir");
    syncer_->get_sync_preferences()->save_ignore_rules("*.log\n");
    co_await async::sleep(3.0);  // the root scan that the new rules queue
    gate->runs.clear();
    // kept.txt is saved by writing a new file and renaming it over the old one.
    std::ofstream(root_ / "kept.new") << "hello!";
    std::filesystem::rename(root_ / "kept.new", root_ / "kept.txt");

    struct Case {
      FSEventType type;
      std::string path;
      const char* expected;  // the work started, or nullptr for none
    };
    const Case cases[] = {
        {FSEventType::ADD, "new.txt", "AddCloudItem"},         // a new item
        {FSEventType::ADD, "x.tmp", nullptr},                  // a name never synced
        {FSEventType::ADD, "nowhere/deep.txt", nullptr},       // its folder is not synced yet
        {FSEventType::ADD, "kept.txt", "ModifyCloudReg"},      // saved by renaming a new file over it
        {FSEventType::ADD, "placed.txt", nullptr},             // as recorded: a download put in place
        {FSEventType::MODIFY, "fresh.txt", "AddCloudItem"},    // written before it was synced
        {FSEventType::MODIFY, "debug.log", nullptr},           // ignored
        {FSEventType::MODIFY, "edited.txt", "ModifyCloudReg"}, // a local edit
        {FSEventType::MODIFY, "dir", nullptr},                 // folders are not modified
    };
    for (const auto& c : cases) {
      const auto before = gate->runs.size();
      emit(c.type, c.path);
      co_await async::sleep(0.05);
      const auto started = std::vector<std::string>(gate->runs.begin() + before, gate->runs.end());
      if (!c.expected) {
        EXPECT_TRUE(started.empty()) << utils::to_text(c.type) << " " << c.path << ": " << started.front();
        continue;
      }
      EXPECT_EQ(started.size(), 1u) << utils::to_text(c.type) << " " << c.path;
      if (started.empty()) continue;
      EXPECT_TRUE(has(started[0], c.expected)) << started[0];
      if (std::string(c.expected) == "AddCloudItem") {
        EXPECT_TRUE(has(started[0], c.path)) << started[0];
      }
    }
  });
}

TEST_F(IntakeTest, ADeletionAndAnAddOfTheSameItemBecomeAMove) {
  on_loop([this]() -> async::Awaitable<void> {
    const NodeID a = synced_file("a.txt");
    const NodeID dir = synced_dir("dir");
    const auto info = *fs::get_file_info(root_ / "a.txt");
    emit(FSEventType::DELETE, "a.txt");
    co_await async::sleep(0.05);
    EXPECT_EQ(kinds(), std::vector<std::string>{"RemoveCloudItem"});
    // The changer tracked the deleted item when it took the deletion; the add
    // of the same file in another folder reclaims it.
    std::filesystem::rename(root_ / "a.txt", root_ / "dir" / "a.txt");
    emit(FSEventType::ADD, "dir/a.txt", info);
    co_await async::sleep(0.05);
    CO_ASSERT_EQ(runs_of("MoveCloudItem").size(), 1u);
    EXPECT_TRUE(has(runs_of("MoveCloudItem")[0], fmt::format("synced_id={}", a)));
    EXPECT_TRUE(has(runs_of("MoveCloudItem")[0], fmt::format("new_parent_id={}", dir)));
    EXPECT_TRUE(runs_of("AddCloudItem").empty());
  });
}

TEST_F(IntakeTest, BaseFolderDeletedLostBackAndMoved) {
  on_loop([this]() -> async::Awaitable<void> {
    const std::string root = root_.string();
    // Deleted: recorded as a tree being deleted, and the deletion carried out.
    emit(FSEventType::DELETE, ".");
    co_await async::sleep(0.05);
    EXPECT_TRUE(supervisor_->get_deleted_origins().count(root));
    EXPECT_EQ(kinds(), std::vector<std::string>{"RemoveCloudItem"});
    supervisor_->discard_tree(root);
    // A deletion announced beforehand (old content of a moved base folder) is not.
    gate->open.set();
    co_await async::sleep(0.05);
    gate->open.clear();
    gate->runs.clear();
    handler()->ignore_origin_delete(root);
    emit(FSEventType::DELETE, ".");
    co_await async::sleep(0.05);
    EXPECT_FALSE(supervisor_->get_deleted_origins().count(root));
    EXPECT_TRUE(gate->runs.empty());

    // Lost (moved away, unmounted): paused and asked about; Retry watches again.
    emit(FSEventType::RELOCATE, std::nullopt);
    co_await async::sleep(0.05);
    EXPECT_FALSE(supervisor_->is_watched(root));
    auto prompts = supervisor_->get_prompts(MissingOriginInfoPrompt);
    CO_ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]->get_options().front().id, "UNSYNC");  // no Locate without a desktop
    const auto requests = watcher()->requests().size();
    prompts[0]->choose("RETRY");
    co_await async::sleep(0.05);
    EXPECT_TRUE(supervisor_->is_watched(root));
    EXPECT_EQ(watcher()->requests().size(), requests + 1);
    EXPECT_EQ(watcher()->requests().back(), "watch " + root);
    // Lost again: Unsync files unsyncs the base folder.
    emit(FSEventType::RELOCATE, std::nullopt);
    co_await async::sleep(0.05);
    prompts = supervisor_->get_prompts(MissingOriginInfoPrompt);
    CO_ASSERT_EQ(prompts.size(), 1u);
    prompts[0]->choose("UNSYNC");
    co_await async::sleep(0.05);
    EXPECT_EQ(runs_of("UnsyncItem").size(), 1u);

    // Back: mounted again, the prompt goes.
    supervisor_->watch(root);
    supervisor_->add_prompt_for_missing_origin(root_id_, root);
    co_await async::sleep(0.05);
    emit(FSEventType::RELOCATE, root);
    co_await async::sleep(0.05);
    EXPECT_EQ(runs_of("MountTopItem").size(), 1u);
    EXPECT_TRUE(supervisor_->get_prompts(MissingOriginInfoPrompt).empty());

    // Moved by the user: the tree follows, events of the old path are dropped.
    const std::string moved = (dir_ / "Moved").string();
    emit(FSEventType::RELOCATE, moved);
    co_await async::sleep(0.05);
    CO_ASSERT_EQ(runs_of("MoveCloudItem").size(), 1u);
    EXPECT_TRUE(has(runs_of("MoveCloudItem")[0], moved));
    EXPECT_FALSE(supervisor_->is_watched(root));
    const auto before = gate->runs.size();
    emit(FSEventType::ADD, "late.txt");
    co_await async::sleep(0.05);
    EXPECT_EQ(gate->runs.size(), before);
  });
}

TEST_F(IntakeTest, LostNotificationsAndTheWatchLimitFallBackToScans) {
  on_loop([this]() -> async::Awaitable<void> {
    const std::string root = root_.string();
    std::ofstream(root_ / "unseen.txt") << "x";
    watcher()->sink().on_overflow({root});
    co_await async::sleep(3.0);
    CO_ASSERT_EQ(runs_of("AddCloudItem").size(), 1u);
    EXPECT_TRUE(has(runs_of("AddCloudItem")[0], "unseen.txt"));

    // Past the watch limit: only the folders left unwatched are scanned, every 10 s.
    synced_dir("deep");
    watcher()->sink().on_watch_limit(root, {root + "/deep"}, 8192);
    co_await async::sleep(0.05);
    auto prompts = supervisor_->get_prompts(WatchLimitInfoPrompt);
    CO_ASSERT_EQ(prompts.size(), 1u);
    const auto message = prompts[0]->get_message();
    EXPECT_TRUE(has(message, "/proc/sys/fs/inotify/max_user_watches")) << message;
    EXPECT_TRUE(has(message, "524288")) << message;
    auto fs = syncer_->get_var(FS);
    EXPECT_TRUE(fs->is_polled(root + "/deep"));
    EXPECT_FALSE(fs->is_polled(root));
    std::ofstream(root_ / "deep" / "later.txt") << "y";
    std::ofstream(root_ / "top.txt") << "z";  // in a watched folder: left to its events
    co_await async::sleep(FileSystem::polling_interval + 2.0);
    std::vector<std::string> added;
    for (const auto& run : runs_of("AddCloudItem")) added.push_back(run);
    EXPECT_EQ(added.size(), 2u);  // unseen.txt and later.txt
    bool found = false;
    for (const auto& run : added) found = found || has(run, "later.txt");
    EXPECT_TRUE(found);
    // Retry, once the limit was raised, watches the base folder from scratch.
    prompts[0]->choose("RETRY");
    co_await async::sleep(0.05);
    const auto requests = watcher()->requests();
    CO_ASSERT_EQ(requests.size() >= 2, true);
    EXPECT_EQ(requests[requests.size() - 2], "unwatch " + root);
    EXPECT_EQ(requests.back(), "watch " + root);
    // Unwatching the base folder ends the polling of its folders.
    supervisor_->unwatch(root);
    co_await async::sleep(0.05);
    EXPECT_FALSE(fs->is_polled(root + "/deep"));
    EXPECT_EQ(suggested_max_user_watches(8192), 524288);
    EXPECT_EQ(suggested_max_user_watches(1000000), 2000000);
  });
}

TEST_F(IntakeTest, PauseStopsTheWatchServiceAndResumeStartsANewOne) {
  on_loop([this]() -> async::Awaitable<void> {
    auto* first = watcher();
    CO_ASSERT_NE(first, nullptr);
    co_await syncer_->pause();
    co_await async::sleep(0.05);
    EXPECT_EQ(handler(), nullptr);
    co_await syncer_->resume();
    co_await async::sleep(0.05);
    auto* second = watcher();
    CO_ASSERT_NE(second, first);
    EXPECT_EQ(second->requests(), std::vector<std::string>{"watch " + root_.string()});
    emit(FSEventType::ADD, "after.txt");
    co_await async::sleep(0.05);
    EXPECT_EQ(runs_of("AddCloudItem").size(), 1u);
  });
}

// Works that run once the pause returned: every unfinished work below the
// supervisor but its services.
std::vector<std::string> running_works(work::Work& node) {
  std::vector<std::string> out;
  for (const auto& w : node.subtasks().works()) {
    if (w->task().done() || node.subtasks().get_assoc(&w->task().core(), "service_class")) continue;
    out.push_back(std::string(w->kind_name()));
    for (auto& below : running_works(*w)) out.push_back(std::move(below));
  }
  return out;
}

// From the first step of a pause, events start nothing, and works started
// directly under the supervisor (here a base folder's first download) stop
// with the changers.
TEST_F(IntakeTest, APauseDuringABurstOfEventsLeavesNoWorkRunning) {
  on_loop([this]() -> async::Awaitable<void> {
    const NodeID shared = db_->add_cl_node({"SHARED", "Shared", CloudType::SPECIAL, 0, {}, {}, {}}, std::nullopt,
                                           SpecialNodeID::SHARED)
                              .node_id;
    db_->save_node_choice(shared, {SyncFlag::PEGGED, (dir_ / "Shared").string()});
    supervisor_->apply_choices();
    for (int i = 0; i < 50; ++i) emit(FSEventType::ADD, "early" + std::to_string(i) + ".txt");
    co_await async::sleep(0.05);
    CO_ASSERT_EQ(runs_of("AddLocalItem").size(), 1u);
    CO_ASSERT_EQ(runs_of("AddCloudItem").size(), 50u);
    // The burst goes on while the pause runs: these are still on their way.
    for (int i = 0; i < 200; ++i) emit(FSEventType::ADD, "burst" + std::to_string(i) + ".txt");
    auto pausing = syncer_->pause();
    co_await std::move(pausing);
    EXPECT_EQ(running_works(*supervisor_), std::vector<std::string>{});
    const auto started = gate->runs.size();
    co_await async::sleep(5.0);  // nothing was left to start later either
    EXPECT_EQ(gate->runs.size(), started);
    EXPECT_EQ(running_works(*supervisor_), std::vector<std::string>{});
  });
}

// The watch service fails and runs again: its new watcher watches every base
// folder the supervisor holds as watched, not only what is requested later.
TEST_F(IntakeTest, ARestartedWatchServiceWatchesTheBaseFoldersAgain) {
  on_loop([this]() -> async::Awaitable<void> {
    auto* first = watcher();
    CO_ASSERT_NE(first, nullptr);
    std::filesystem::create_directories(dir_ / "Other");
    failing_watches_ = 1;
    supervisor_->watch((dir_ / "Other").string());
    co_await async::sleep(10.0);  // the service's back-off
    auto* second = watcher();
    CO_ASSERT_NE(second, first);
    EXPECT_TRUE(second->exists(root_.string()));
    EXPECT_TRUE(second->exists((dir_ / "Other").string()));
    emit(FSEventType::ADD, "after.txt");
    co_await async::sleep(0.05);
    EXPECT_EQ(runs_of("AddCloudItem").size(), 1u);
  });
}

// A file moved into a folder while scans of that folder find it there, not
// yet in the sync database: at most one cloud creation, however many scans.
TEST_F(IntakeTest, RepeatedScansDuringAMoveStartOneCloudCreation) {
  on_loop([this]() -> async::Awaitable<void> {
    synced_file("a.txt");
    synced_dir("dir");
    const auto info = *fs::get_file_info(root_ / "a.txt");
    std::filesystem::rename(root_ / "a.txt", root_ / "dir" / "a.txt");
    emit(FSEventType::DELETE, "a.txt");
    emit(FSEventType::ADD, "dir/a.txt", info);
    co_await async::sleep(0.05);
    CO_ASSERT_EQ(runs_of("MoveCloudItem").size(), 1u);
    for (int scan = 0; scan < 3; ++scan) {
      watcher()->sink().on_overflow({root_.string()});
      co_await async::sleep(5.0);
    }
    EXPECT_LE(runs_of("AddCloudItem").size(), 1u);
  });
}

class RealWatcherIntakeTest : public IntakeTest {
 protected:
  RealWatcherIntakeTest() { real_watcher_ = true; }
  ruvela::testing::InotifyLimitsLock limits_lock_{false};
};

// The Linux watcher and the intake together, on a real folder.
TEST_F(RealWatcherIntakeTest, DiskChangesReachTheChangers) {
  on_loop([this]() -> async::Awaitable<void> {
    // Watching the base folder announces it: its top item is mounted.
    bool ok = co_await wait_real([&] { return runs_of("MountTopItem").size() == 1; });
    EXPECT_TRUE(ok);
    synced_file("kept.txt");  // its own creation is seen as a save over a synced file
    std::ofstream(root_ / "new.txt") << "new";
    ok = co_await wait_real([&] { return runs_of("AddCloudItem").size() == 1; });
    EXPECT_TRUE(ok);
    // Let what is pending end, then an append is a new local edit.
    gate->open.set();
    co_await wait_real([] { return false; }, 0.3);
    gate->open.clear();
    const auto edits = runs_of("ModifyCloudReg").size();
    std::ofstream(root_ / "kept.txt", std::ios::app) << " more";
    ok = co_await wait_real([&] { return runs_of("ModifyCloudReg").size() == edits + 1; });
    EXPECT_TRUE(ok);
    std::filesystem::remove(root_ / "kept.txt");
    ok = co_await wait_real([&] { return runs_of("RemoveCloudItem").size() == 1; });
    EXPECT_TRUE(ok);
    // The base folder itself deleted: a tree being deleted, not a missing one.
    std::filesystem::remove_all(root_);
    ok = co_await wait_real([&] { return supervisor_->get_deleted_origins().count(root_.string()) > 0; });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(supervisor_->get_prompts(MissingOriginInfoPrompt).empty());
  });
}

}  // namespace
}  // namespace ruvela::sync
