#pragma once
// Status of files and of the application, and the shell's questions:
//   StatusService  one syncer's answers: the status of a local path or of a
//                  node, from the pending changer works and the sync database
//                  (no scan of the disk).
//   Shell          the system-wide service behind the control socket's
//                  get_app_status, get_file_status, context_menu_items and
//                  action requests; it follows every syncer's activity
//                  (WorkAdded, WorkDone, PromptChanged) and the system's
//                  pause and network changes.
// Everything here runs on the loop thread: the control socket's connection
// threads ask through the loop's bridges and wait for the answer, so no
// engine state is ever read from another thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "async/primitives.h"
#include "sync/supervisor.h"
#include "utils/string_enum.h"

namespace ruvela::sync {

class Syncer;
class SyncDB;

enum class Status { UNKNOWN, SYNCED, SYNCING, ERROR };
RUVELA_ENUM_TEXTS(Status, {Status::UNKNOWN, "UNKNOWN"}, {Status::SYNCED, "SYNCED"}, {Status::SYNCING, "SYNCING"},
                  {Status::ERROR, "ERROR"})

enum class AppStatus { OFFLINE, SYNCING, SYNCED, PAUSED, ERROR };
RUVELA_ENUM_TEXTS(AppStatus, {AppStatus::OFFLINE, "OFFLINE"}, {AppStatus::SYNCING, "SYNCING"},
                  {AppStatus::SYNCED, "SYNCED"}, {AppStatus::PAUSED, "PAUSED"}, {AppStatus::ERROR, "ERROR"})

// A separator item has the title "separator" and no action.
struct ContextMenuItem {
  std::string title;
  std::optional<std::string> action;
};
BOOST_DESCRIBE_STRUCT(ContextMenuItem, (), (title, action))

struct ContextMenu {
  std::string title;
  std::vector<ContextMenuItem> items;
};
BOOST_DESCRIBE_STRUCT(ContextMenu, (), (title, items))

struct ShellUpdate {
  std::vector<std::string> change_status;
  std::vector<std::string> add_base;
  std::vector<std::string> remove_base;
};
BOOST_DESCRIBE_STRUCT(ShellUpdate, (), (change_status, add_base, remove_base))

inline constexpr const char* kMenuTitle = "Ruvela";

// A view of one loaded syncer (its supervisor and sync database); cheap to
// make for each question.
class StatusService {
 public:
  // The syncer must be loaded (it has a supervisor).
  explicit StatusService(Syncer& syncer);

  // The paths of all synced roots.
  std::vector<std::string> get_base_paths() const;
  std::optional<std::pair<NodeID, std::string>> find_location(const std::string& path) const;
  // Walks the relative path down the changer works, then the synced items:
  // inside a pending work "SYNCING" ("ERROR" when its node holds a prompt),
  // on a synced item "SYNCED", on a name the database does not know "UNKNOWN".
  Status get_status_by_location(NodeID root_id, const std::string& rel_path) const;
  // The status of a node of the selective-sync tree; whether its local path
  // exists is asked on the worker pool.
  async::Awaitable<Status> get_status_by_node_id(NodeID node_id) const;
  // Whether the node's base folder is paused: neither watched nor being deleted.
  bool is_origin_paused(NodeID node_id) const;

 private:
  Supervisor& supervisor_;
  SyncDB& db_;
};

class Shell : public work::WorkOf<Shell, NoParams> {
 public:
  static constexpr std::string_view kName = "Shell";
  // Shell updates kept for a reader that does not come; older ones are dropped.
  static constexpr std::size_t kMaxPendingUpdates = 1000;
  explicit Shell(NoParams p) : WorkOf(p) {}

  std::vector<std::string> get_base_paths() const;
  // "OFFLINE", else "PAUSED", else "ERROR" (a syncer holds a prompt), else
  // "SYNCING" (a syncer has changer works), else "SYNCED".
  AppStatus get_app_status() const;
  // The status of an absolute local path; "UNKNOWN" outside every syncer and
  // on any error (logged at debug level).
  Status get_status(const std::string& path) const;
  // The menu for a path: none for a path inside a syncer that is no synced
  // item; "Sync" for a path outside every syncer. None on any error.
  std::optional<ContextMenu> get_context_menu(const std::string& path) const;
  // Carries out a menu action; a daemon without a desktop logs what it would
  // show. Errors are logged and otherwise ignored.
  void do_action(const std::string& path, const std::string& action) const;
  // Waits for the next shell update; absent when the waiter is cancelled.
  // The first call turns on the tracking of changed paths, which costs a path
  // look-up per work and is skipped while nobody reads the updates.
  async::Awaitable<std::optional<ShellUpdate>> get_update();
  // "normal" until the first change, then "offline", "paused", "alert",
  // "syncing" or "synced".
  const std::string& tray_icon() const { return tray_icon_; }

 protected:
  async::Awaitable<void> _do() override;

 private:
  async::Awaitable<void> follow(std::shared_ptr<Syncer> syncer);
  void on_activity(Syncer& syncer, const work::Hub::Item& item);
  void queue_update(ShellUpdate update);
  void update_tray_icon();

  std::set<std::string> syncing_;   // account ids
  std::set<std::string> prompted_;  // account ids
  std::deque<ShellUpdate> updates_;
  async::Event has_updates_;
  bool track_paths_ = false;
  std::string tray_icon_ = "normal";
};

}  // namespace ruvela::sync
