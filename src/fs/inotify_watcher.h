#pragma once
// The Linux watcher: one inotify instance following the trees of the base
// folders. Three threads while running:
//   "Inotify loop"          reads the kernel's records and queues them;
//   "Sync loop"             turns queued records, in order, into FSEvents;
//   "Poll base paths loop"  notices base folders that vanish or come back.
// Every table lives under one mutex; the listener is never called while it is
// held.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fs/watcher.h"

namespace ruvela::fs {

struct InotifyWatcherOptions {
  // Seconds between two rounds of the base-folder poller.
  double poll_interval = 32.0;
  // A move source (MOVED_FROM) not paired within this many seconds is dropped.
  double move_expiry = 2.0;
  // At most this many unpaired move sources are kept (the oldest go first).
  std::size_t max_pending_moves = 1000;
  // At most this many notifications wait for the translator (a listener that
  // blocks for long while the disk churns); beyond, notifications are dropped
  // and reported as an overflow, like the kernel's own queue.
  std::size_t max_queued_notifications = 1 << 20;
  // The clock for move expiry, in seconds; empty: a monotonic clock.
  std::function<double()> now;
};

// One record of the kernel, or a marker of the reader.
struct InotifyNotification {
  enum class Kind : std::uint8_t { EVENT, OVERFLOW, STOP };
  Kind kind = Kind::EVENT;
  int wd = 0;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::optional<std::string> name;
  // The watched folder joined with name, or the folder itself; filled in by
  // the translator from the watch table at the time the record is handled.
  std::string path;

  bool is_ignored() const;
  bool is_dir() const;
  // The first of CLOSE_WRITE, CREATE, DELETE, DELETE_SELF, MOVE_SELF,
  // MOVED_FROM, MOVED_TO, UNMOUNT in the mask; 0 for none.
  std::uint32_t event_type() const;
  // "Event(wd=1, mask=256, cookie=0, name='a', path='/x/a')"
  std::string to_string() const;
};

// Parses the records of one read of an inotify descriptor into `out`
// (appending). Records with wd 0 or a name that is not valid UTF-8 are skipped
// (logged); an overflow record becomes an OVERFLOW marker.
void parse_inotify_records(const char* data, std::size_t size, std::vector<InotifyNotification>& out);

class InotifyWatcher final : public FSWatcher {
 public:
  static constexpr std::uint32_t kFolderMask = 0x23C8;  // CLOSE_WRITE|MOVED_FROM|MOVED_TO|CREATE|DELETE|UNMOUNT
  static constexpr std::uint32_t kBaseMask = 0x2FC8;    // the above with DELETE_SELF|MOVE_SELF

  // Throws fs::Error "unable to initialize inotify" when no instance can be made.
  InotifyWatcher(FSWatcherListener& listener, InotifyWatcherOptions options = {});
  ~InotifyWatcher() override;

  void watch(const std::string& origin) override;
  void unwatch(const std::string& origin) override;
  bool exists(const std::string& path) const override;

  // One round of the base-folder poller: a disconnected base folder that exists
  // again leaves the disconnected set; a watched base folder that no longer
  // exists is unwatched and marked disconnected; one that was deleted and made
  // again (its watch ended) is watched again. Calls check_base_paths when any
  // of these happened.
  void poll_base_paths();

  // For inspection: unpaired move sources, watched folders, notifications
  // waiting for the translator, disconnected base folders, the
  // max_user_watches read at creation (-1 when unknown).
  std::size_t pending_move_count() const;
  std::size_t watch_count() const;
  std::size_t queued_notification_count() const;
  bool is_disconnected(const std::string& origin) const;
  long max_user_watches() const { return max_user_watches_; }

 protected:
  void _start() override;
  void _stop() override;

 private:
  struct PendingMove {
    std::uint32_t cookie;
    std::string path;
    bool from_link;
    double time;
    // A watched folder's watches (descriptor, path), kept while the move is
    // unpaired: they follow the folder's inode and take its new path.
    std::vector<std::pair<int, std::string>> watches;
  };
  // What a tree walk ran into: the topmost folders left unwatched at the
  // watch limit (their subtrees are not walked).
  struct WalkResult {
    std::vector<std::string> unwatched;
  };
  // Listener calls computed under the lock and made after it is released.
  struct Outbox {
    std::vector<FSEvent> events;
    std::vector<std::pair<std::string, std::vector<std::string>>> watch_limits;  // origin, unwatched
    std::optional<std::vector<std::string>> overflow;
  };

  // All of these expect mu_ held.
  void watch_tree_locked(const std::string& path, bool is_base, Outbox& out);
  void add_watch_locked(const std::string& path, bool is_base, WalkResult& walk);
  void rm_watch_locked(const std::string& path, bool call_inotify, bool recursive);
  std::vector<std::string> tree_paths_locked(const std::string& path) const;
  std::optional<std::string> base_of_locked(const std::string& path) const;
  // `path` with its longest recorded link target replaced by the link; empty
  // when it lies under no link target.
  std::string through_link_locked(const std::string& path) const;
  std::optional<FSEvent> make_event_locked(FSEventType type, const std::string& path,
                                           std::optional<FileInfo> info = std::nullopt) const;
  void record_link_locked(const std::string& link);
  void drop_link_locked(const std::string& link);
  void expire_moves_locked();
  // After lost notifications: watches every base folder's tree again, so that
  // the table follows renames it missed, and ends watches of folders gone.
  void resync_locked(Outbox& out);
  void handle_locked(InotifyNotification& n, Outbox& out);

  void deliver(Outbox& out);
  // Wakes and joins the three threads.
  void end_threads();
  void reader_loop();
  void translator_loop();
  void poller_loop();
  double clock_now() const;

  InotifyWatcherOptions options_;
  int fd_ = -1;
  int wake_fd_ = -1;
  long max_user_watches_ = -1;

  mutable std::mutex mu_;
  std::map<std::string, int> paths_;
  std::unordered_map<int, std::string> watches_;
  std::set<std::string, std::greater<>> base_folders_;
  std::set<std::string> disconnected_;
  std::deque<PendingMove> pending_moves_;
  // Folders whose move was followed: their own IN_MOVE_SELF is expected.
  std::set<int> moved_watches_;
  std::map<std::string, std::string> link_to_target_;
  std::map<std::string, std::string> target_to_link_;
  std::set<std::string> link_targets_;
  bool stopped_ = true;

  // Reader → translator.
  mutable std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::vector<InotifyNotification> queue_;

  std::mutex poll_mu_;
  std::condition_variable poll_cv_;
  bool poll_stop_ = false;

  std::thread reader_;
  std::thread translator_;
  std::thread poller_;
};

}  // namespace ruvela::fs

namespace ruvela::fs {
// create_fs_watcher with options (intervals, clock, move expiry).
std::unique_ptr<FSWatcher> create_fs_watcher(FSWatcherListener& listener, InotifyWatcherOptions options);
}  // namespace ruvela::fs
