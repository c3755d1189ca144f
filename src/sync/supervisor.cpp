#include "sync/supervisor.h"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "sync/db/sync_db.h"
#include "sync/syncer.h"
#include "utils/log.h"

namespace ruvela::sync {

async::Awaitable<void> Supervisor::_do() { co_await _wait_forever(); }

std::optional<std::string> Supervisor::get_live_path(NodeID synced_id) {
  auto& db = *group().get_var(SYNC_DB);
  std::vector<std::string> names;
  std::optional<NodeID> current = synced_id;
  for (int step = 0; step < 1000; ++step) {
    // A move in progress shows its new place before the database has it.
    std::optional<FSLocation> location;
    if (auto moved = mv_tracker.get_moved_location(*current)) {
      location = FSLocation{moved->first, moved->second};
    } else {
      location = db.get_fs_location(*current);
    }
    if (!location) return std::nullopt;
    names.push_back(location->path);
    current = location->parent_id;
    if (!current) {
      std::filesystem::path path;
      for (auto it = names.rbegin(); it != names.rend(); ++it) path /= *it;
      return path.string();
    }
  }
  throw std::runtime_error(fmt::format(
      "Getting the path of {} either results to a cycle or is very long", synced_id));
}

std::optional<std::string> Supervisor::get_cloud_path(NodeID synced_id) {
  return group().get_var(SYNC_DB)->get_cloud_path(synced_id);
}

void Supervisor::emit_backup_status_changed_evt(NodeID synced_id) {
  auto item = group().get_var(SYNC_DB)->get_synced_item(synced_id);
  if (!item) return;
  const int backup_root = SyncFlag::EXT | SyncFlag::BACKUP;
  if ((item->sync_flags & backup_root) != backup_root) return;
  group().hub().publish(SyncedItemStatusChanged{*item, std::nullopt});
}

void Supervisor::register_changer(NodeID synced_id, const std::shared_ptr<work::Work>& changer) {
  changers_[synced_id] = changer;
}

Changer* Supervisor::find_changer_work(NodeID synced_id) const {
  auto it = changers_.find(synced_id);
  if (it == changers_.end()) return nullptr;
  auto work = it->second.lock();
  // A changer that has ended takes no more operations.
  if (!work || work->task().done()) return nullptr;
  return dynamic_cast<Changer*>(work.get());
}

void Supervisor::finish_work(NodeID synced_id, const work::Work* changer) {
  auto it = changers_.find(synced_id);
  if (it == changers_.end()) return;
  auto registered = it->second.lock();
  if (!registered || registered.get() == changer) changers_.erase(it);
}

bool Supervisor::is_idle() const {
  for (const auto& [id, weak] : changers_) {
    if (auto w = weak.lock(); w && !w->task().done()) return false;
  }
  return true;
}

void Supervisor::cancel_syncing_works() {
  std::vector<std::shared_ptr<work::Work>> doomed;
  for (const auto& [id, weak] : changers_) {
    if (auto w = weak.lock()) doomed.push_back(std::move(w));
  }
  // Works started here rather than by a changer (choices of base folders,
  // tree moves, unsyncs, new trees) stop too; the services stay.
  for (const auto& w : subtasks().works()) {
    if (w->task().done() || subtasks().get_assoc(&w->task().core(), "service_class")) continue;
    if (dynamic_cast<Changer*>(w.get())) continue;  // registered above, or ending
    doomed.push_back(w);
  }
  for (const auto& w : doomed) {
    if (w->task().done()) continue;
    w->task().cancel();
    group().add_cancelled_task(w->task().core().shared_from_this());
  }
}

bool Supervisor::accepts_work() const {
  const auto* syncer = dynamic_cast<const Syncer*>(&group());
  return !syncer || !syncer->is_paused();
}

int Supervisor::post_to_roots(const Operation& op) {
  if (!accepts_work()) return 0;
  int posted = 0;
  for (const auto& root : group().get_var(SYNC_DB)->get_synced_roots()) {
    // Created on demand: an idle tree has no changer, and must follow too.
    if (auto* changer = get_changer_work(root.node_id)) {
      changer->new_op(op);
      ++posted;
    }
  }
  return posted;
}

void Supervisor::refresh_roots() {
  if (!accepts_work()) return;
  for (const auto& root : group().get_var(SYNC_DB)->get_synced_roots()) {
    if (auto* changer = get_changer_work(root.node_id)) {
      changer->new_op(LocalRefresh{});
      changer->new_op(CloudRefresh{});
    }
  }
}

std::optional<std::pair<NodeID, std::string>> Supervisor::find_location(const std::string& path) {
  const std::filesystem::path target(path);
  for (const auto& root : group().get_var(SYNC_DB)->get_synced_roots()) {
    const std::filesystem::path base(root.fs_name);
    auto [base_end, target_it] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    if (base_end != base.end()) continue;
    std::filesystem::path rel;
    for (; target_it != target.end(); ++target_it) rel /= *target_it;
    return std::make_pair(root.node_id, rel.string());
  }
  return std::nullopt;
}

void Supervisor::update_ignore_rules() {
  ignore_matcher_.emplace(group().get_var(SYNC_DB)->get_ignore_rules().value_or(""));
}

bool Supervisor::is_ignored(const std::string& path, bool is_dir) {
  if (!ignore_matcher_) update_ignore_rules();
  if (ignore_matcher_->empty()) return false;
  auto location = find_location(path);
  if (!location || location->second.empty()) return false;
  return ignore_matcher_->is_ignored(location->second, is_dir);
}

async::Semaphore& Supervisor::dir_expansion(int depth) {
  auto& slot = dir_expansion_[depth];
  if (!slot) slot = std::make_unique<async::Semaphore>(dir_expansion_limit);
  return *slot;
}

}  // namespace ruvela::sync
