// The supervisor's registry of changer works: one per node with pending work,
// created on demand with its ancestors, gone when it ends.

#include "sync/supervisor.h"

#include "sync/changers.h"
#include "sync/db/sync_db.h"

namespace ruvela::sync {

void Supervisor::register_changer(NodeID synced_id, const std::shared_ptr<work::Work>& changer) {
  // Only a weak pointer is stored: the registry does not keep a changer alive, and a new
  // registration replaces the previous entry for the node.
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

// Recurses upwards until it meets a live changer or a base folder, then creates the missing
// changers from the top down. For docs/a.txt in an idle tree, the base folder's changer comes
// first, then that of docs, then that of a.txt. A null at any level ends the whole chain with
// null.
Changer* Supervisor::get_changer_work(NodeID synced_id) {
  if (auto* found = find_changer_work(synced_id)) return found;
  auto node = group().get_var(SYNC_DB)->get_fs_node(synced_id);
  if (!node) return nullptr;
  NodeWork* parent = nullptr;
  if (node->fs_flags == FSFlag::TOP) {
    if (!deleted_origins_.count(node->fs_name) && !is_watched(node->fs_name)) return nullptr;
    parent = this;
  } else {
    if (!node->parent_id) return nullptr;
    // Cross-casts from the changer interface to the node work that can hold sub works; a null
    // changer stays null here.
    parent = dynamic_cast<NodeWork*>(get_changer_work(*node->parent_id));
    if (!parent) return nullptr;
  }
  std::shared_ptr<work::Work> changer;
  if (node->fs_type == fs::FileType::DIR) {
    changer = parent->new_sub_work<ChangeSyncedDir>(node->fs_name, {.synced_id = synced_id});
  } else {
    changer = parent->new_sub_work<ChangeSyncedReg>(node->fs_name, {.synced_id = synced_id});
  }
  // Registered at once, so the next request for this node finds this changer instead of starting a
  // second one.
  register_changer(synced_id, changer);
  return dynamic_cast<Changer*>(changer.get());
}

void Supervisor::finish_work(NodeID synced_id, const work::Work* changer) {
  auto it = changers_.find(synced_id);
  if (it == changers_.end()) return;
  auto registered = it->second.lock();
  // The identity check keeps a changer that ends late from removing its successor's entry. An
  // expired entry is erased whoever asks.
  if (!registered || registered.get() == changer) changers_.erase(it);
}

std::shared_ptr<work::Work> Supervisor::node_addition(NodeID node_id) const {
  auto it = node_additions_.find(node_id);
  return it == node_additions_.end() ? nullptr : it->second.lock();
}

void Supervisor::set_node_addition(NodeID node_id, const std::shared_ptr<work::Work>& w) {
  node_additions_[node_id] = w;
}

void Supervisor::end_node_addition(NodeID node_id, const work::Work* w) {
  auto it = node_additions_.find(node_id);
  if (it == node_additions_.end()) return;
  auto current = it->second.lock();
  // Same rule as for changers: a newer addition registered for the node survives the end of an
  // older one.
  if (!current || current.get() == w) node_additions_.erase(it);
}

bool Supervisor::is_idle() const {
  for (const auto& [id, weak] : changers_) {
    // Entries whose work has expired or ended do not count, so a stale entry cannot keep the
    // supervisor busy.
    if (auto w = weak.lock(); w && !w->task().done()) return false;
  }
  return true;
}

void Supervisor::cancel_syncing_works() {
  // Strong references are collected before anything is cancelled, so the works stay alive and
  // changes to the registry or the subtasks during cancelling cannot upset the loops above.
  std::vector<std::shared_ptr<work::Work>> doomed;
  for (const auto& [id, weak] : changers_) {
    if (auto w = weak.lock()) doomed.push_back(std::move(w));
  }
  // Works started here rather than by a changer (choices of base folders,
  // tree moves, unsyncs, new trees) stop too; the services stay.
  for (const auto& w : subtasks().works()) {
    if (w->task().done() || subtasks().get_assoc(&w->task().core(), kAssocServiceClass)) continue;
    if (dynamic_cast<Changer*>(w.get())) continue;  // registered above, or ending
    doomed.push_back(w);
  }
  for (const auto& w : doomed) {
    // Checked again here because the registry loop does not filter ended works, and a work may
    // have ended since it was collected.
    if (w->task().done()) continue;
    w->task().cancel();
    group().add_cancelled_task(w->task().core().shared_from_this());
  }
}

int Supervisor::post_to_roots(const Operation& op) {
  // Checked before the look-up below, which would otherwise create changers while the syncer is
  // paused.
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
      // Both refreshes go to the same changer, the local one posted first.
      changer->new_op(LocalRefresh{});
      changer->new_op(CloudRefresh{});
    }
  }
}

}  // namespace ruvela::sync
