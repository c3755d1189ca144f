#pragma once
// What a syncer's works reach through their group: the account's databases,
// the supervisor and the cloud service. Loop thread only.

#include <memory>
#include <vector>
#include <stdexcept>

#include "async/task.h"
#include "sync/cloud_service.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
#include "sync/keys.h"
#include "sync/supervisor.h"
#include "sync/syncer.h"
#include "work/work.h"

namespace ruvela::sync {

inline SyncDB& sync_db_of(const work::Work& w) { return *w.group().get_var(SYNC_DB); }
inline LiveDB& live_db_of(const work::Work& w) { return *w.group().get_var(LIVE_DB); }
inline Supervisor& supervisor_of_work(const work::Work& w) { return *w.group().get_var(SUPERVISOR); }
// The provider's cloud service; a group without one cannot move content.
inline CloudService& cloud_service_of(const work::Work& w) {
  auto* cloud = w.group().has_var(CLOUD) ? dynamic_cast<CloudService*>(w.group().get_var(CLOUD).get()) : nullptr;
  if (!cloud) throw std::logic_error("the syncer has no cloud service");
  return *cloud;
}
inline bool syncer_paused(const work::Work& w) {
  const auto* syncer = dynamic_cast<const Syncer*>(&w.group());
  return syncer && syncer->is_paused();
}
// Posts `op` to the node's changer (created on demand); false when the node
// has none (no local item).
inline bool post_op(const work::Work& w, NodeID node_id, const Operation& op) {
  auto* changer = supervisor_of_work(w).get_changer_work(node_id);
  if (!changer) return false;
  changer->new_op(op);
  return true;
}

// The node work that shows prompts about a node: its changer, else
// `fallback`, else the supervisor.
NodeWork& prompt_node(const work::Work& w, NodeID node_id, NodeWork* fallback);
// Lets the rest of this turn of the loop run first.
async::Awaitable<void> yield_once();
// The folder `parent_id` was renamed or moved (by a work of its own
// changer) while an item was being made in it at `used`: its live path is
// now another folder that exists. Such an item is made again there, not
// dropped.
async::Awaitable<bool> parent_moved(const work::Work& w, NodeID parent_id, std::string used);
// The same, and else (the folder is not at `used`, its record says no other
// place) the user may have moved it: a scan records that within seconds.
// True, after a wait of kParentMissingWait, while `tries` (counted by the
// caller across its runs) stays within kParentMissingTries: the work then
// runs again rather than dropping the item for good.
inline constexpr double kParentMissingWait = 1.0;
inline constexpr int kParentMissingTries = 6;
async::Awaitable<bool> parent_moved_or_moving(const work::Work& w, NodeID parent_id, std::string used, int& tries);
// The same for the folder of a synced item not found at `path`, its live
// path; false for an item with no parent.
async::Awaitable<bool> folder_moved_or_moving(const work::Work& w, const SyncedItem& item, const std::string& path,
                                              int& tries);
// A name another record still holds (its item deleted or moved away
// locally, not yet settled) is looked at again this often, for ten minutes
// at most, by a new item that wants it.
inline constexpr double kHeldNameWait = 1.0;
inline constexpr int kHeldNameWaits = 600;
// Gives the file the cloud's modification time; a refusal is only logged
// ("Permission error while modifying … mtime").
async::Awaitable<void> align_mtime(const work::Work& w, std::string path, double mtime);
// Waits for works started on other changers; their failures are theirs.
async::Awaitable<void> wait_all(std::vector<async::Task<bool>> tasks);

}  // namespace ruvela::sync
