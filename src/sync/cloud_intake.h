#pragma once
// HandleCloudUpdates: the supervisor service that turns the cloud service's
// published node updates into operations on changer works: downloads of new
// items (CloudAdd), renames, modifications, moves and deletions. A remove and
// an add of the same cloud item in one published list, into a folder synced
// the same way, is one move (CloudMove): the local item moves instead of
// being deleted and downloaded again; so is an add of an item synced in a
// folder the cloud no longer lists as its parent (the remove came in another
// list, or not at all). Started by Boot and Resume, cancelled by Pause.
// Loop thread only.

#include "sync/cloud_service.h"
#include "sync/supervisor.h"

namespace ruvela::sync {

class LiveDB;
class SyncDB;

// Where a cloud item that appears in a folder (a new cloud node, to be synced
// with `flags`) is synced already, under another node: nowhere (NO); in that
// same folder (HERE: the item was seen twice, say by the change feed and by a
// listing of the folder); or, synced the same way, in a folder of the same
// base that the cloud no longer lists among its parents (MOVED: a move seen
// in parts). Both would otherwise download a second copy of the item beside
// the first.
struct SyncedElsewhere {
  enum Kind { NO, HERE, MOVED } kind = NO;
  NodeID synced_id = 0;  // the node that syncs it (HERE, MOVED)
};
SyncedElsewhere synced_elsewhere(SyncDB& db, LiveDB& live, const CloudNodeChoice& added, int flags);

// Whether the cloud content differs from what was synced: by checksum when
// the cloud gives one, else by modification time or size (exactly; the
// works apply their own tolerance).
bool content_changed(const CloudItem& stored, const CloudItem& now);

// Posts a move into `new_parent_id` to the changer of `synced_id`; false when
// it has none or does not take it (its local item is being deleted: the move
// would be dropped, and the cloud item, in its new folder, never synced).
bool takes_move(Supervisor& supervisor, NodeID synced_id, NodeID new_parent_id);

class HandleCloudUpdates : public work::WorkOf<HandleCloudUpdates, NoParams> {
 public:
  static constexpr std::string_view kName = "HandleCloudUpdates";
  // Updates handled between yields to the loop.
  static constexpr int kYieldEvery = 100;

  explicit HandleCloudUpdates(NoParams p = {}) : WorkOf(p) {}

  // Handles one published list (also used by the service loop).
  async::Awaitable<void> handle(Updates updates);

 protected:
  async::Awaitable<void> _do() override;
};

}  // namespace ruvela::sync
