#pragma once
// The scenario harness: one Drive account synced end to end, as the daemon
// runs it, between a local folder and the provider emulator.
//
//   - the sync layer (SyncMain, the production GDSyncer) on a core loop with
//     a test clock that a ticker thread moves on, so settle times, back-off
//     and polling cost no real time;
//   - the control socket's server in-process on a private path; the account
//     is added with the socket commands "get_login_url" and "add_account",
//     the emulator consenting as the browser would;
//   - the real inotify watcher and local intake on a temporary main folder;
//     the harness only observes the watcher's events (and watches one folder
//     of its own outside the tree, to know when the kernel's queue has been
//     read up to a point);
//   - the emulator in-process, changed "from elsewhere" through its store.
//
// Tests change either side, call sync_until_idle(), and compare the trees.
// Paths are relative to the main folder ("Docs/a.txt"), which stands for
// "My Drive".

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async/loop_fixture.h"
#include "fakecloud/fake_cloud.h"
#include "fs/watcher.h"
#include "headless/ipc.h"
#include "support/temp_dir.h"

namespace ruvela::net {
class CurlHTTPClient;
}
namespace ruvela::core {
class Settings;
}
namespace ruvela::sync {
class SyncMain;
class Syncer;
class Supervisor;
class CloudService;
}  // namespace ruvela::sync

namespace ruvela::scenario {

// One item of a tree: "D" for a folder, "R" for a file with its content's MD5.
struct TreeEntry {
  std::string type;
  std::string md5;
  bool operator==(const TreeEntry&) const = default;
};
// Relative path -> entry.
using Tree = std::map<std::string, TreeEntry>;

// Every difference of two trees, one line each ("only local: a.txt (R 5d41…)",
// "only cloud: …", "differs: a.txt local R 5d41… cloud R 7d79…"); empty when equal.
std::vector<std::string> tree_differences(const Tree& local, const Tree& cloud);

// The events the watcher reported for the synced tree, in order; any thread.
class WatcherLog {
 public:
  void record(const fs::FSEvent& event);
  std::vector<fs::FSEvent> events() const;
  std::size_t count() const;
  // The harness's own folder: a name written there has been read from the
  // kernel's queue once its event arrived, and with it everything before.
  void barrier_seen(const std::string& name);
  bool wait_barrier(const std::string& name, std::chrono::milliseconds limit);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<fs::FSEvent> events_;
  std::set<std::string> barriers_;
};

class ScenarioTest : public async::testing::LoopTest {
 protected:
  ScenarioTest() : LoopTest(false) {}
  void SetUp() override;
  void TearDown() override;
  // False: SetUp stops before the account is added, so that a test can fill
  // the cloud first and then call add_account().
  virtual bool add_account_in_setup() const { return true; }
  // True: the engine is the real program, a daemon process of its own on
  // this test's HOME and socket, so that it can be killed (crash_daemon()).
  // Its delays pass kDaemonClockRate times faster than real time
  // (RUVELA_CLOCK_RATE), and the test clock follows real time at that rate.
  // Only the socket, the disk and the emulator show its state: waiting for
  // idle is watching them stay still (see wait_idle), and syncer() is null.
  virtual bool engine_as_daemon() const { return false; }
  static constexpr double kDaemonClockRate = 10.0;
  // Daemon mode: kills the daemon with SIGKILL and starts it again on the
  // same data; `while_down` runs in between.
  void crash_daemon(const std::function<void()>& while_down = {});
  // Daemon mode: stops the daemon as `quit` does (killed if it has not ended
  // within 20 s); its HOME, where its data folder is.
  void stop_daemon();
  std::filesystem::path daemon_home() const { return dir_ / "home"; }

  // Adds the Drive account through the control socket, syncs the main folder
  // at local_root() (downloading new cloud items), and waits until idle
  // unless told not to. Without `place_main` the main folder is left for
  // the test to choose (through the selective-sync tree).
  void add_account(bool wait_idle = true, bool place_main = true);

  // ---- the local side (the real disk, seen by the real watcher) ----
  std::filesystem::path local_root() const { return root_; }
  std::filesystem::path local_path(const std::string& rel) const { return root_ / rel; }
  // Creates or overwrites a file (open, write, close).
  void local_write(const std::string& rel, const std::string& content);
  // Writes the same content again and moves its modification time `seconds`
  // on before closing: a save that changed nothing but the time.
  void local_touch(const std::string& rel, double seconds = 10.0);
  void local_mkdir(const std::string& rel);
  // Renames or moves a file or folder inside the tree.
  void local_rename(const std::string& from, const std::string& to);
  // Deletes a file, or a folder with everything in it.
  void local_remove(const std::string& rel);
  std::string local_read(const std::string& rel) const;
  // The original paths of what is in this test's desktop trash, as
  // `trash-list` shows them.
  std::vector<std::string> trash_list() const;

  // ---- the cloud side (changes made elsewhere, straight in the emulator) ----
  std::string cloud_root_id() const;
  // The id of the item at `rel` (not trashed); absent when there is none.
  std::optional<std::string> cloud_id(const std::string& rel) const;
  std::string cloud_mkdir(const std::string& rel);
  // Creates the file, or gives the existing one new content; answers its id.
  std::string cloud_write(const std::string& rel, const std::string& content);
  void cloud_rename(const std::string& rel, const std::string& new_name);
  void cloud_move(const std::string& rel, const std::string& new_parent_rel);
  void cloud_trash(const std::string& rel);
  void cloud_remove(const std::string& rel);
  std::string cloud_read(const std::string& rel) const;

  // ---- waiting ----
  // Waits until the engine is idle: everything the watcher reported so far is
  // handled by the local intake, no changer work is registered, and a change
  // feed pass triggered now found nothing that started work; repeated until
  // a whole round saw no new activity (watcher events or requests other than
  // polling). Delays pass on the test clock. Fails the test (and answers
  // false) when that does not happen within `limit` seconds of test time,
  // naming what was still busy.
  bool sync_until_idle(double limit = 3600.0);
  // The same without failing the test: empty when idle, else what was still
  // busy after `limit` seconds of test time. `round` is the test time one
  // round may wait for the engine before `each_round` runs again (between
  // rounds a test answers the prompts a history causes).
  std::string wait_idle(double limit, double round = 600.0, const std::function<void()>& each_round = {});
  // Waits on the test clock (at most `limit` seconds of it) until `done`
  // holds; `done` is asked on the loop thread. False when it never did.
  bool wait_until(std::function<bool()> done, double limit = 600.0);
  // Starts a pass of the change feed now and waits (on the test clock) until
  // it has run: the cloud's changes so far are taken in. False when none ran.
  bool poll_changes();
  // Every event the watcher reported so far has reached the engine.
  void watcher_barrier();

  // ---- comparing ----
  // The local tree without names the engine never syncs (fs::is_excluded,
  // temporary download files included); the cloud tree of "My Drive" without
  // trashed items.
  Tree local_tree() const;
  Tree cloud_tree() const;
  // Equal trees, or a failure listing every difference.
  ::testing::AssertionResult trees_equal() const;
  // Temporary download files (".ruveladl") anywhere in the local tree.
  std::vector<std::string> leftover_downloads() const;
  // Both at once: the usual end of a scenario.
  void expect_converged() const;

  // Requests the emulator saw: method and path glob, and a text the query must
  // hold (empty: any).
  std::vector<fakecloud::JournalEntry> requests(const std::string& method, const std::string& path_glob,
                                                const std::string& query_part = "") const;

  // ---- the control socket, as the command-line tool speaks to it ----
  // The reply to one request (absent when none came).
  std::optional<nlohmann::json> command(const nlohmann::ordered_json& request) const;
  // Pending notices: get_notices' errors and actions, then get_conflicts.
  std::vector<nlohmann::json> notices() const;
  // Waits, the test clock moving, until a notice whose message holds `text`
  // is pending; its id, or absent after `limit` seconds of test time.
  std::optional<std::int64_t> wait_for_notice(const std::string& text, double limit = 600.0);
  // The account's id, as the socket commands name it.
  std::string syncer_account_id();
  // choose_notice_option.
  void answer_notice(std::int64_t id, const std::string& option_id);

  fakecloud::FakeCloud& cloud() { return *cloud_; }
  // The application settings the engine reads.
  core::Settings& settings() { return *settings_; }
  std::shared_ptr<sync::Syncer> syncer() const { return syncer_; }
  const WatcherLog& watcher_log() const { return *log_; }
  // Seconds of test time since the clock was installed.
  double now() const { return clock_.elapsed(); }

 private:
  // The engine's own idle state, read on the loop; empty when idle, else
  // what is busy.
  std::string busy_reason(double round = 600.0);
  std::size_t activity() const;
  // Daemon mode.
  void start_daemon();
  std::vector<pid_t> daemon_pids() const;
  std::string daemon_busy_reason(double quiet);
  std::size_t local_signature() const;

  ruvela::testing::TempDir dir_;
  std::optional<std::string> old_data_home_;
  std::filesystem::path root_;
  std::filesystem::path barrier_dir_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::thread ticker_;
  std::atomic<bool> stop_ticker_{false};
  std::shared_ptr<WatcherLog> log_ = std::make_shared<WatcherLog>();
  std::atomic<int> barrier_count_{0};
  std::shared_ptr<net::CurlHTTPClient> http_;
  std::shared_ptr<core::Settings> settings_;
  std::shared_ptr<sync::SyncMain> sync_main_;
  std::unique_ptr<headless::IpcServer> server_;
  std::atomic<bool> sync_ready_{false};
  std::shared_ptr<sync::Syncer> syncer_;
  pid_t daemon_pid_ = -1;

 protected:
  // The engine moved the main folder to `new_root`: local paths and the
  // trees compared follow it.
  void follow_local_root(std::filesystem::path new_root) { root_ = std::move(new_root); }
};

// The same with the account added by the test itself.
class FreshScenarioTest : public ScenarioTest {
 protected:
  bool add_account_in_setup() const override { return false; }
};

}  // namespace ruvela::scenario
