/*
 * Works out the sync state of paths and nodes, and keeps the overall state of the application up
 * to date. StatusService looks at pending works first and falls back to the database where there
 * are none. Shell finds the syncer for a path and asks that service, turning exceptions into a
 * plain negative answer. While it runs, Shell also follows the activity of the syncers, keeping
 * the accounts that are syncing or waiting for an answer in two sets. Those sets drive the
 * application status and the tray icon, and the same activity fills a bounded queue that
 * get_update empties.
 */
#include "sync/status.h"

#include <filesystem>

#include "async/cancelled.h"
#include "fs/async_fs.h"
#include "sync/changers.h"
#include "sync/cloud_service.h"
#include "sync/db/sync_db.h"
#include "sync/file_works.h"
#include "sync/syncer.h"
#include "sync/syncer_followers.h"
#include "sync/syncer_system.h"
#include "utils/log.h"

namespace ruvela::sync {

namespace {

// Whether a prompt waits on what the work stands for: a node work's own
// prompts or those below it (a folder with trouble inside); for another work,
// the prompts its node holds itself, not those of the node's other children.
bool node_has_prompt(work::Work& w) {
  if (auto* node = dynamic_cast<NodeWork*>(&w)) return node->has_prompt();
  const auto* file_work = dynamic_cast<FileWork*>(&w);
  const NodeWork* node = file_work ? file_work->node_work() : nullptr;
  return node && node->has_own_prompt();
}

// A pending work is at best SYNCING; SYNCED comes only from the callers, once they find no work.
Status status_of_work(work::Work& w) { return node_has_prompt(w) ? Status::ERROR : Status::SYNCING; }

}  // namespace

// ---- StatusService ----

StatusService::StatusService(Syncer& syncer)
    : supervisor_(*syncer.get_var(SUPERVISOR)), db_(*syncer.get_var(SYNC_DB)) {}

std::vector<std::string> StatusService::get_base_paths() const {
  std::vector<std::string> out;
  for (const auto& root : db_.get_synced_roots()) out.push_back(root.fs_name);
  return out;
}

std::optional<std::pair<NodeID, std::string>> StatusService::find_location(const std::string& path) const {
  return supervisor_.find_location(path);
}

// Example: "a/b/c" while "a" has a folder changer with a pending AddCloudItem
// named "b" (a new folder being uploaded): the walk reaches that work, which
// is no folder changer, so "a/b/c" is "SYNCING" without asking the database.
Status StatusService::get_status_by_location(NodeID root_id, const std::string& rel_path) const {
  // The walk has two stages: while `current` is set it descends through pending works, and once
  // that is null it goes on by database ids for the rest of the path. An empty path skips the loop
  // and reports on the root itself.
  std::shared_ptr<work::Work> current;
  if (auto* changer = dynamic_cast<NodeWork*>(supervisor_.find_changer_work(root_id))) {
    current = changer->as_work().shared_from_this();
  }
  NodeID node = root_id;
  for (const auto& part : std::filesystem::path(rel_path)) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (current) {
      const auto* dir = dynamic_cast<const ChangeSyncedDir*>(current.get());
      if (!dir) break;
      // The id is kept in step with the works, so that the database stage can start from this
      // folder when it has no pending work for the name.
      node = dir->changer_id();
      current = current->subtasks().first_pending_work(kAssocName, name);
      if (current) continue;
    }
    // Below a node without pending work nothing is pending either.
    const auto child = db_.get_fs_node_child_id(node, name);
    // The item needs both a local and a cloud record to count as synced; a file known on one side
    // only is UNKNOWN.
    if (!child || !db_.has_cl_node(*child)) return Status::UNKNOWN;
    node = *child;
  }
  return current ? status_of_work(*current) : Status::SYNCED;
}

async::Awaitable<Status> StatusService::get_status_by_node_id(NodeID node_id) const {
  // A pending work outranks whatever the database says, because the records may not yet show its
  // result.
  if (auto* changer = dynamic_cast<NodeWork*>(supervisor_.find_changer_work(node_id))) {
    co_return status_of_work(changer->as_work());
  }
  if (is_origin_paused(node_id)) co_return Status::ERROR;
  const auto choice = db_.get_cl_node_choice(node_id);
  if (!choice) co_return Status::UNKNOWN;
  // With no chosen flags there is no new choice of flags to carry out, so the stored flags decide
  // and the disk is checked: a recorded item whose path is gone is an ERROR.
  if (!choice->chosen_sync_flags) {
    if (choice->sync_flags == SyncFlag::UNSYNCED) co_return Status::UNKNOWN;
    const auto path = supervisor_.get_live_path(node_id);
    if (!path) co_return Status::UNKNOWN;
    auto exists = fs::async_exists(*path);
    co_return co_await std::move(exists) ? Status::SYNCED : Status::ERROR;
  }
  // A choice is carried out once its flags equal the stored ones and no location is left to apply.
  // A folder still reads as SYNCING while a child has a new choice, even though its own is done.
  if (*choice->chosen_sync_flags == choice->sync_flags && !choice->chosen_location) {
    const bool waiting_children = choice->cl_type == CloudType::FOLDER && db_.has_new_cl_child_choice(node_id);
    co_return waiting_children ? Status::SYNCING : Status::SYNCED;
  }
  co_return Status::SYNCING;
}

// Climbs the parents to the top folder of the node. It counts as paused when that folder is
// neither watched nor among the deleted origins; a broken chain, or one without a top folder,
// gives false.
bool StatusService::is_origin_paused(NodeID node_id) const {
  std::optional<NodeID> id = node_id;
  // Bounded like live paths: a damaged chain never loops.
  for (int depth = 0; id && depth < 1000; ++depth) {
    const auto node = db_.get_fs_node(*id);
    if (!node) return false;
    if (node->fs_flags == FSFlag::TOP) {
      return !supervisor_.get_deleted_origins().count(node->fs_name) && !supervisor_.is_watched(node->fs_name);
    }
    id = node->parent_id;
  }
  return false;
}

// ---- Shell ----

namespace {

SyncerSystem& system_of(const work::Work& w) { return *w.group().get_var(SYSTEM); }

// The loaded syncer whose base folder holds the path; null when none does.
std::shared_ptr<Syncer> syncer_for(const work::Work& shell, const std::string& path) {
  auto syncer = system_of(shell).find_syncer(path);
  // StatusService dereferences both variables when it is built, so a syncer that lacks either is
  // treated as if no base folder held the path.
  return syncer && syncer->has_var(SUPERVISOR) && syncer->has_var(SYNC_DB) ? syncer : nullptr;
}

// (root id, node id) of the synced item at `path`, if it is one.
std::optional<std::pair<NodeID, NodeID>> synced_node_at(Syncer& syncer, const std::string& path) {
  const auto location = StatusService(syncer).find_location(path);
  if (!location) return std::nullopt;
  auto& db = *syncer.get_var(SYNC_DB);
  const auto node = db.find_fs_node_id(location->first, location->second);
  // An item with a local record but no cloud record is not synced yet and yields nothing.
  if (!node || !db.has_cl_node(*node)) return std::nullopt;
  return std::make_pair(location->first, *node);
}

}  // namespace

std::vector<std::string> Shell::get_base_paths() const { return system_of(*this).get_base_paths(); }

AppStatus Shell::get_app_status() const {
  const auto& system = system_of(*this);
  // The order is the priority: offline hides paused, which hides a prompt, which hides syncing.
  // update_tray_icon tests the same conditions in the same order, so change both together.
  if (!system.is_online()) return AppStatus::OFFLINE;
  if (system.is_paused()) return AppStatus::PAUSED;
  if (!prompted_.empty()) return AppStatus::ERROR;
  if (!syncing_.empty()) return AppStatus::SYNCING;
  return AppStatus::SYNCED;
}

Status Shell::get_status(const std::string& path) const {
  // A failure in the look-up is logged and reads as UNKNOWN, so the caller needs no handling of
  // its own.
  try {
    auto syncer = syncer_for(*this, path);
    if (!syncer) return Status::UNKNOWN;
    StatusService service(*syncer);
    const auto location = service.find_location(path);
    if (!location) return Status::UNKNOWN;
    return service.get_status_by_location(location->first, location->second);
  } catch (const std::exception& e) {
    RLOG_DEBUG("While getting status for path {}: {}", path, e.what());
    return Status::UNKNOWN;
  }
}

std::optional<ContextMenu> Shell::get_context_menu(const std::string& path) const {
  try {
    auto syncer = syncer_for(*this, path);
    // Outside the loaded base folders the only offer is to add the path; inside one, an item that
    // is not synced gets no menu.
    if (!syncer) return ContextMenu{kMenuTitle, {{"Sync", "add_to_ruvela"}}};
    const auto node = synced_node_at(*syncer, path);
    if (!node) return std::nullopt;
    ContextMenu menu{kMenuTitle, {{"View on web", "open_cloud"}}};
    // The cast gives null when the cloud variable is no CloudService; the menu then simply lacks
    // the sharing entry.
    auto cloud = syncer->has_var(CLOUD) ? std::dynamic_pointer_cast<CloudService>(syncer->get_var(CLOUD)) : nullptr;
    const auto cl_node = syncer->get_var(SYNC_DB)->get_cl_node(node->second);
    if (cloud && cl_node && cloud->is_shareable(node->first, *cl_node)) menu.items.push_back({"Share", "open_share_dialog"});
    return menu;
  } catch (const std::exception& e) {
    RLOG_DEBUG("While getting context menu for path {}: {}", path, e.what());
    return std::nullopt;
  }
}

// Accepts the action ids that get_context_menu hands out, so the strings must match in both. Here
// the actions end in a log line and change nothing.
void Shell::do_action(const std::string& path, const std::string& action) const {
  try {
    auto syncer = syncer_for(*this, path);
    if (!syncer) {
      if (action == "add_to_ruvela") {
        RLOG_INFO("Adding a folder to sync needs the desktop; use the selective-sync command instead: {}", path);
      } else {
        RLOG_DEBUG("No action {} for a path outside every synced folder: {}", action, path);
      }
      return;
    }
    const auto node = synced_node_at(*syncer, path);
    if (!node) {
      RLOG_DEBUG("No action {} for a path that is not synced: {}", action, path);
    } else if (action == "open_cloud") {
      const auto cl_node = syncer->get_var(SYNC_DB)->get_cl_node(node->second);
      const auto cloud_path = syncer->get_var(SUPERVISOR)->get_cloud_path(node->second);
      // The item was found a moment ago, but its cloud record and path are looked up separately
      // and may be absent, hence the "?" fallbacks.
      RLOG_INFO("No desktop to open the web page of {} (cloud item {}, {})", path, cl_node ? cl_node->cl_id : "?",
                cloud_path.value_or("?"));
    } else if (action == "open_share_dialog") {
      RLOG_INFO("No desktop to show the sharing dialog of {}", path);
    } else {
      RLOG_DEBUG("Unknown action {} for {}", action, path);
    }
  } catch (const std::exception& e) {
    RLOG_DEBUG("While doing action {} for path {}: {}", action, path, e.what());
  }
}

async::Awaitable<std::optional<ShellUpdate>> Shell::get_update() {
  // From the first call on, on_activity also works out the paths whose status changed; before that
  // it spares itself the look-ups and queues only new base folders.
  track_paths_ = true;
  try {
    while (updates_.empty()) {
      // Clearing comes after the queue was found empty and right before the wait, with no
      // suspension between, so an update queued later sets the event again.
      has_updates_.clear();
      co_await has_updates_.wait();
    }
  } catch (const async::Cancelled&) {
    // Cancelling the wait ends the call with an empty result instead of passing the exception on.
    co_return std::nullopt;
  }
  auto update = std::move(updates_.front());
  updates_.pop_front();
  co_return update;
}

async::Awaitable<void> Shell::_do() {
  auto& system = system_of(*this);
  auto changes = system.hub().subscribe<PausedUpdate, NetworkUpdate>();
  auto followers = async::spawn(follow_syncers(system, [this](std::shared_ptr<Syncer> s) { return follow(std::move(s)); }));
  // The loop below has no normal end, so it is left by an exception or by destruction of the
  // coroutine. This guard then cancels the followers, whose callback uses `this`.
  struct CancelFollowers {
    async::Task<void>& task;
    ~CancelFollowers() { task.cancel(); }
  } cancel{followers};
  for (;;) {
    // The content of the update is not needed: the icon is computed afresh from the system's
    // state.
    co_await changes.next();
    update_tray_icon();
  }
}

async::Awaitable<void> Shell::follow(std::shared_ptr<Syncer> syncer) {
  // A removed syncer is neither syncing nor waiting for an answer any more.
  struct Forget {
    // The guard may run while the shell itself is being destroyed. The weak pointer then no longer
    // locks, and the raw pointer beside it is not touched.
    std::weak_ptr<work::Work> shell;
    Shell* self;
    std::string account_id;
    ~Forget() {
      if (!shell.lock()) return;
      self->syncing_.erase(account_id);
      self->prompted_.erase(account_id);
      self->update_tray_icon();
    }
  } forget{weak_from_this(), this, syncer->account().id};
  auto activity = syncer->hub().subscribe<WorkAdded, WorkDone, PromptChanged>();
  for (;;) {
    const auto item = co_await activity.next();
    // An exception from one event is logged and dropped, so the account goes on being followed.
    try {
      on_activity(*syncer, item);
    } catch (const std::exception& e) {
      RLOG_DEBUG("While following the activity of {}: {}", syncer->repr(), e.what());
    }
  }
}

void Shell::on_activity(Syncer& syncer, const work::Hub::Item& item) {
  if (!syncer.has_var(SUPERVISOR)) return;
  auto& supervisor = *syncer.get_var(SUPERVISOR);
  const std::string& account_id = syncer.account().id;
  // Membership is taken from the supervisor's present state and not from the event, so repeated or
  // late events still end in the right set.
  const auto follow_prompts = [&] {
    if (supervisor.has_prompt()) {
      prompted_.insert(account_id);
    } else {
      prompted_.erase(account_id);
    }
  };
  const NodeWorkUpdate* update = nullptr;
  // Stays null for a prompt change, which concerns the node itself and not a named child.
  const std::string* name = nullptr;
  ShellUpdate shell_update;
  if (const auto* added = item.as<WorkAdded>()) {
    update = added;
    name = &added->name;
    if (added->is_supervisor) syncing_.insert(account_id);
  } else if (const auto* done = item.as<WorkDone>()) {
    update = done;
    name = &done->name;
    // The end of one supervisor work is not enough: the account leaves the syncing set only when
    // the supervisor has nothing more to do.
    if (done->is_supervisor && supervisor.is_idle()) {
      syncing_.erase(account_id);
      follow_prompts();
    }
    const auto* mount = dynamic_cast<const MountTopItem*>(done->work.get());
    const auto* move = dynamic_cast<const MoveTopItem*>(done->work.get());
    // A finished mount or move of a top item is reported with the path of its base folder. The
    // casts give null for other works, which leaves the id empty.
    const auto base_id = mount ? std::optional(mount->synced_id()) : move ? std::optional(move->synced_id()) : std::nullopt;
    if (base_id) {
      if (auto path = supervisor.get_live_path(*base_id)) shell_update.add_base.push_back(*path);
    }
  } else if (const auto* changed = item.as<PromptChanged>()) {
    update = changed;
    if (changed->is_supervisor) {
      // The account is marked as syncing even if the prompt is still open; the prompted set
      // outranks this one in the status, so it shows only once the prompts are gone.
      syncing_.insert(account_id);
      follow_prompts();
    }
  } else {
    return;
  }
  if (track_paths_) {
    std::optional<std::string> path;
    if (update->is_supervisor) {
      // The supervisor has no folder of its own, so the name stands alone: "" joined with "/data"
      // gives "/data", while a changer at "/data" with the name "a" gives "/data/a".
      path = "";
    } else if (const auto* changer = dynamic_cast<const ChangeSyncedItem*>(update->node_work.get())) {
      path = supervisor.get_live_path(changer->changer_id());
    }
    if (path) shell_update.change_status.push_back(name ? (std::filesystem::path(*path) / *name).string() : *path);
  }
  // Events that yield neither a path nor a base folder are not queued, so a waiting get_update is
  // not woken for an empty update.
  if (!shell_update.change_status.empty() || !shell_update.add_base.empty()) queue_update(std::move(shell_update));
  update_tray_icon();
}

void Shell::queue_update(ShellUpdate update) {
  updates_.push_back(std::move(update));
  // When the reader falls behind, the oldest update is dropped, which keeps the queue within its
  // limit and the newest entries in it.
  if (updates_.size() > kMaxPendingUpdates) updates_.pop_front();
  has_updates_.set();
}

void Shell::update_tray_icon() {
  const auto& system = system_of(*this);
  std::string icon = !system.is_online()   ? "offline"
                     : system.is_paused()  ? "paused"
                     : !prompted_.empty()  ? "alert"
                     : !syncing_.empty()   ? "syncing"
                                           : "synced";
  // Called after nearly every event, so an unchanged icon returns early and only real changes are
  // logged.
  if (icon == tray_icon_) return;
  tray_icon_ = std::move(icon);
  // The desktop's tray icon; a daemon without a desktop only logs it.
  RLOG_DEBUG("Tray icon: {}", tray_icon_);
}

}  // namespace ruvela::sync
