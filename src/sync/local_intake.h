#pragma once
// Local change intake: what happens on the local disk becomes operations on
// changer works.
//
//   FileSystem        the watch service: owns the syncer's disk watcher, runs
//                     watch and unwatch requests one at a time on worker
//                     threads, hands the watcher's events to the core loop in
//                     order, and polls base folders whose changes the watcher
//                     cannot see (network file systems, folders left unwatched
//                     at the kernel's watch limit), and rescans base folders
//                     after the kernel dropped notifications.
//   HandleFSEvents    takes the events one by one and posts LocalAdd,
//                     LocalModify, LocalDelete, LocalMove, LocalIgnore,
//                     LocalRefresh or TopMount, or moves a whole tree. All
//                     delays are in the works, so bursts merge in the changers.
//   LocateMissingOrigin  asks what to do about a base folder that went missing.
//
// Loop thread only, except the watcher's listener (FileSystem::Bridge).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "async/primitives.h"
#include "async/task.h"
#include "fs/watcher.h"
#include "sync/supervisor.h"
#include "sync/node_work.h"

namespace ruvela::sync {

class Supervisor;

class FileSystem : public work::WorkOf<FileSystem, NoParams> {
 public:
  static constexpr std::string_view kName = "FileSystem";
  static constexpr double polling_interval = 10.0;
  // Events the watcher's threads may hand over before they wait for the loop.
  static constexpr std::size_t kMaxPendingEvents = 65536;

  explicit FileSystem(NoParams p);
  ~FileSystem() override;

  // Queue a watch or unwatch request for a base folder. Which base folders
  // count as watched is the supervisor's set (Supervisor::watch, unwatch).
  void add_base_path(const std::string& path);
  void remove_base_path(const std::string& path);
  bool is_watched(const std::string& path) const;
  // The watcher is created at the first call, not before.
  void start_watching() { start_.set(); }
  // The next event; the caller calls event_done() once it has finished with it.
  async::Awaitable<fs::FSEvent> get_pending_event();
  // The event handler finished with the event it took last (handled or not).
  void event_done() {
    if (taken_ > 0) --taken_;
  }
  // Events the watcher handed over that are not yet handled: still crossing
  // to the loop, queued, or being handled. Zero once the intake has caught up
  // with everything the watcher reported so far.
  std::size_t pending_events() const;
  // Starts the polling task unless it runs; stop_polling cancels it and
  // forgets every polled folder.
  void start_polling();
  void stop_polling();
  // Whether the folder (a base folder on a network file system, or the top of
  // a subtree left unwatched at the watch limit) is scanned every polling_interval.
  bool is_polled(const std::string& path) const { return polled_.count(path) > 0; }

 protected:
  async::Awaitable<void> _do() override;

 private:
  class Bridge;
  struct Request {
    bool watch;
    std::string path;
  };
  Supervisor& supervisor() const;
  async::Awaitable<void> serve(Request request);
  async::Awaitable<void> poll();
  // On the loop, in the watcher's order.
  void take_event(fs::FSEvent event);
  // The watcher asks for the base folders to be checked: the supervisor's
  // check_synced_roots, run as a task of this service.
  void check_roots();
  void rescan(const std::vector<std::string>& origins);
  void on_watch_limit(const std::string& origin, const std::vector<std::string>& unwatched, long max_user_watches);

  std::shared_ptr<Bridge> bridge_;
  async::Event start_;
  async::Queue<Request> requests_;
  async::Queue<fs::FSEvent> events_;
  // Events taken by the handler and not yet done with (at most one).
  std::size_t taken_ = 0;
  // Polled folder -> its base folder.
  std::map<std::string, std::string> polled_;
  std::optional<async::Task<void>> polling_;
};

class HandleFSEvents : public FileWorkOf<HandleFSEvents, NoParams> {
 public:
  static constexpr std::string_view kName = "HandleFSEvents";
  using FileWorkOf::FileWorkOf;

  // The next deletion event of this base folder is expected (its old content
  // is being removed after a move) and is not carried out.
  void ignore_origin_delete(const std::string& origin_path) { ignored_origin_deletes_.insert(origin_path); }
  // Handles one event (public for tests that feed events directly).
  async::Awaitable<void> handle(fs::FSEvent event);

 protected:
  async::Awaitable<void> _do() override;

 private:
  bool moving_away(NodeID item_id, NodeID parent_id, const std::string& name);
  async::Awaitable<void> on_add(const SyncedItem& root, const fs::FSEvent& event);
  void on_modify(const SyncedItem& root, const fs::FSEvent& event);
  void on_delete(const SyncedItem& root, const fs::FSEvent& event);
  void on_relocate(const SyncedItem& root, const fs::FSEvent& event);
  Supervisor& supervisor() const;

  std::set<std::string> ignored_origin_deletes_;
  std::map<std::string, std::optional<SyncedItem>> roots_;
  std::uint64_t roots_generation_ = 0;
};

struct LocateMissingOriginParams {
  work::Param<NodeID> node_id;
  work::Param<std::string> origin_path;
};
BOOST_DESCRIBE_STRUCT(LocateMissingOriginParams, (), (node_id, origin_path))

// Shows MissingOriginInfoPrompt and acts on the answer: Unsync files starts
// UnsyncItem for the base folder, Retry watches the path again, Dismiss
// leaves the tree paused. (There is no directory chooser without a desktop,
// so the daemon offers no Locate.)
class LocateMissingOrigin : public FileWorkOf<LocateMissingOrigin, LocateMissingOriginParams> {
 public:
  static constexpr std::string_view kName = "LocateMissingOrigin";
  using FileWorkOf::FileWorkOf;
  std::optional<NodeID> _get_node_id() const override { return *params_.node_id; }

 protected:
  async::Awaitable<void> _do() override;
};

// The suggested per-user watch limit when `current` was too small for the
// folders asked to be watched: at least double, and at least 524288.
long suggested_max_user_watches(long current);

}  // namespace ruvela::sync
