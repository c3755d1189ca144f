#pragma once
// File-system events and the watcher that makes them. A watcher follows the
// trees of one or more base folders and tells its listener, in order, what
// appeared ("ADD"), was written and closed ("MODIFY"), disappeared ("DELETE"),
// or where a base folder itself now is ("RELOCATE"). The Linux watcher
// (create_fs_watcher) is built on inotify; tests use their own FSWatcher.
//
// Threads: start, stop, watch and unwatch block on the disk; call them on a
// worker thread, never on the core loop. The listener is called on the
// watcher's own threads (or on the caller's thread for the relocate event of
// watch) and never while the watcher holds its lock, so it may block and may
// call back into the watcher.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/file_info.h"
#include "utils/string_enum.h"

namespace ruvela::fs {

enum class FSEventType { ADD, MODIFY, DELETE, RELOCATE };
RUVELA_ENUM_TEXTS(FSEventType, {FSEventType::ADD, "ADD"}, {FSEventType::MODIFY, "MODIFY"},
                  {FSEventType::DELETE, "DELETE"}, {FSEventType::RELOCATE, "RELOCATE"})

struct FSEvent {
  FSEventType type = FSEventType::ADD;
  // The base folder (absolute path) the event belongs to.
  std::string origin;
  // ADD, MODIFY, DELETE: the item's path relative to origin, "." for the base
  // folder itself. RELOCATE: the absolute path where the base folder now is
  // (equal to origin when it is back), absent when it is no longer reachable.
  std::optional<std::string> path;
  // Seconds since the epoch when the event was made; -1.0 for events of watch.
  double changestamp = -1.0;
  std::optional<FileInfo> file_info;

  // "FSEvent(type='ADD', origin='/home/u/Sync', path='a/b.txt')"
  std::string to_string() const;
  bool operator==(const FSEvent&) const = default;
};

class FSWatcherListener {
 public:
  virtual ~FSWatcherListener() = default;
  virtual void on_event(const FSEvent& event) = 0;
  // Part of the interface; the Linux watcher never calls it.
  virtual void on_chdir(const std::string& new_path) { (void)new_path; }
  // The kernel dropped notifications (its queue overflowed): whatever happened
  // under these base folders since may be unreported, so they need a rescan.
  virtual void on_overflow(const std::vector<std::string>& origins) { (void)origins; }
  // Folders under `origin` could not be watched because the per-user watch
  // limit (`max_user_watches`, the current value) is reached. `unwatched` are
  // the topmost of them (each one's whole subtree is unwatched); changes there
  // are not reported until the limit is raised and the base folder watched again.
  virtual void on_watch_limit(const std::string& origin, const std::vector<std::string>& unwatched,
                              long max_user_watches) {
    (void)origin, (void)unwatched, (void)max_user_watches;
  }
  // A disconnected base folder exists again, or a watched one vanished without
  // any notification (the base-folder poller noticed): the engine should
  // check its base folders.
  virtual void check_base_paths() {}
};

class FSWatcher {
 public:
  explicit FSWatcher(FSWatcherListener& listener) : listener_(listener) {}
  virtual ~FSWatcher() = default;
  FSWatcher(const FSWatcher&) = delete;
  FSWatcher& operator=(const FSWatcher&) = delete;

  bool is_running() const { return running_; }
  // Throws std::logic_error "<watcher> is already running." when running.
  void start();
  // Does nothing when not running.
  void stop();
  virtual void watch(const std::string& origin) = 0;
  virtual void unwatch(const std::string& origin) = 0;
  // Whether the path has a watch.
  virtual bool exists(const std::string& path) const = 0;

 protected:
  virtual void _start() = 0;
  virtual void _stop() = 0;
  FSWatcherListener& listener() { return listener_; }

 private:
  FSWatcherListener& listener_;
  std::atomic<bool> running_ = false;
};

// The Linux watcher for `listener`. Throws fs::Error "unable to initialize
// inotify" when no inotify instance can be created.
// (The overload with options is in fs/inotify_watcher.h.)
std::unique_ptr<FSWatcher> create_fs_watcher(FSWatcherListener& listener);

}  // namespace ruvela::fs
