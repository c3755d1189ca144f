#pragma once
// The rules every reconciling work shares: the one-second modification-time
// tolerance, what counts as a local or a cloud change, the conflict matrix,
// and the trackers that pair a deletion with an addition into a move.
// Loop thread only (the functions are pure).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "async/primitives.h"
#include "fs/file_info.h"
#include "sync/db/nodes.h"
#include "sync/db/sync_prefs.h"

namespace ruvela::sync {

// Two modification times differ when they are at least `threshold` seconds
// apart: file systems and providers that keep whole seconds do not cause
// false changes.
bool are_mtimes_different(double mtime1, double mtime2, double threshold = 1.0);

// The local file changed since it was synced: modification time (tolerance)
// or size.
bool is_local_change(const FSItem& stored, const fs::FileInfo& current);
// The cloud file changed since it was synced: its checksum; without one, its
// modification time (tolerance) or size.
bool is_cloud_change(const CloudItem& stored, const CloudItem& current);

// How a conflict is settled: by asking (a prompt of the case), or at once.
struct ConflictOutcome {
  bool ask = false;
  // Settled at once: true keeps the local side (upload, keep the file, trash
  // the cloud copy too), false the cloud side (download, remove the local file).
  bool keep_local = false;
  // The option that goes into the conflict record; absent: no record.
  std::optional<ConflictResolutionOption> recorded;
};

// The conflict matrix. `preference`: the stored option for the case
// (ALWAYS_ASK when none); `sync_flags`: the item's.
ConflictOutcome decide_conflict(ConflictCase conflict_case, ConflictResolutionOption preference, int sync_flags);
// The outcome of the prompt's answer (the option's id, e.g. "KEEP_CLOUD");
// absent for an id the case's prompt does not offer, which must settle
// nothing (every case has a side whose loss cannot be undone).
std::optional<ConflictOutcome> answered_conflict(ConflictCase conflict_case, const std::string& option_id);

// Recently deleted items that may turn out to be moves.
class DeletionTracker {
 public:
  void track(NodeID synced_id, const std::string& name, const fs::FileInfo& file_info);
  // True when it was still tracked (not reclaimed by an addition).
  bool untrack(NodeID synced_id);
  // The item deleted with the same inode, or else the same name, type, size
  // and modification time; it is untracked.
  std::optional<NodeID> reclaim(const std::string& name, const fs::FileInfo& file_info);
  std::size_t size() const { return items_.size(); }
  bool is_tracked(NodeID synced_id) const { return items_.count(synced_id) > 0; }

 private:
  using Shape = std::tuple<std::string, fs::FileType, std::int64_t, double>;
  std::map<NodeID, std::pair<std::string, fs::FileInfo>> items_;
  std::map<std::string, NodeID> by_inode_;
  std::map<Shape, NodeID> by_shape_;
};

// Moves in progress: where an item is going.
class MoveTracker {
 public:
  void track(NodeID synced_id, NodeID new_parent_id, const std::string& new_name);
  void untrack(NodeID synced_id);
  std::optional<std::pair<NodeID, std::string>> get_moved_location(NodeID synced_id) const;
  // The item being moved to that name of that folder, if any.
  std::optional<NodeID> moving_to(NodeID parent_id, const std::string& name) const;
  bool empty() const { return moves_.empty(); }

 private:
  std::map<NodeID, std::pair<NodeID, std::string>> moves_;
};

// Items the engine is putting on the disk: from the moment a download is
// renamed into its folder (or a folder is made) to the moment its record is
// written. The watcher reports the new name at once; an event taken while
// such a placement is under way waits for it, and then finds the record and
// is known for the engine's own (otherwise it reads as a new local item and
// waits out the add delay for nothing).
class PlacementTracker {
 public:
  // Ends its placement when it goes (also when its work is cancelled).
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();

   private:
    friend class PlacementTracker;
    struct State;
    Ticket(std::shared_ptr<State> state, std::uint64_t number) : state_(std::move(state)), number_(number) {}
    std::shared_ptr<State> state_;
    std::uint64_t number_ = 0;
  };

  PlacementTracker();
  Ticket begin();
  // The number of the latest placement begun so far.
  std::uint64_t last_begun() const;
  // A placement numbered up to `number` has not ended yet.
  bool pending(std::uint64_t number) const;
  // Until every placement numbered up to `number` has ended.
  async::Awaitable<void> wait_until_ended(std::uint64_t number);

 private:
  std::shared_ptr<Ticket::State> state_;
};

}  // namespace ruvela::sync
