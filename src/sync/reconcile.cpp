/*
 * Decides what differs between a stored item and its current state, which side wins a conflict,
 * and which tracked deletion a new item takes over. The change tests and conflict functions are
 * pure: they work from their arguments alone and leave it to the caller to act on the result. The
 * trackers hold state between calls: deletions and moves are keyed by synced id, while placements
 * are numbered tickets that end when destroyed. A caller can note the last number begun and wait
 * until that ticket and the older ones have ended.
 */
#include "sync/reconcile.h"

#include <cmath>
#include <utility>

namespace ruvela::sync {

// The bound is inclusive: with a threshold of 2, times 10 and 12 differ, while 10 and 11.9 count
// as equal.
bool are_mtimes_different(double mtime1, double mtime2, double threshold) {
  return std::fabs(mtime1 - mtime2) >= threshold;
}

bool is_local_change(const FSItem& stored, const fs::FileInfo& current) {
  return are_mtimes_different(stored.fs_mtime, current.mtime) || stored.fs_size != current.size;
}

bool is_cloud_change(const CloudItem& stored, const CloudItem& current) {
  // A current checksum decides alone, so a new modification time with equal content is no change;
  // a stored item lacking a checksum then counts as changed. Time and size matter only when the
  // current item has none.
  if (current.cl_checksum) return current.cl_checksum != stored.cl_checksum;
  return are_mtimes_different(stored.cl_mtime, current.cl_mtime) || stored.cl_size != current.cl_size;
}

namespace {

using Option = ConflictResolutionOption;

ConflictOutcome settle(bool keep_local, std::optional<Option> recorded) { return {false, keep_local, recorded}; }

}  // namespace

// The sync flags matter only when both sides were edited, and there they override the preference:
// without UPLOAD the cloud wins even under ALWAYS_ASK.
ConflictOutcome decide_conflict(ConflictCase conflict_case, Option preference, int sync_flags) {
  switch (conflict_case) {
    case ConflictCase::LOCAL_EDIT_CLOUD_EDIT:
      // One-way items have only one side that may win.
      if (!(sync_flags & SyncFlag::UPLOAD)) return settle(false, Option::KEEP_CLOUD);
      if (!(sync_flags & SyncFlag::DOWNLOAD)) return settle(true, Option::KEEP_LOCAL);
      if (preference == Option::ALWAYS_ASK) return {true, false, std::nullopt};
      if (preference == Option::KEEP_CLOUD) return settle(false, Option::KEEP_CLOUD);
      return settle(true, Option::KEEP_LOCAL);
    case ConflictCase::LOCAL_DELETE_CLOUD_EDIT:
      if (preference == Option::ALWAYS_ASK) return {true, false, std::nullopt};
      if (preference == Option::KEEP_CLOUD) return settle(false, Option::KEEP_CLOUD);
      // Keep unsync lets the deletion go ahead, unrecorded.
      return settle(true, preference == Option::KEEP_LOCAL ? std::optional<Option>(Option::KEEP_LOCAL) : std::nullopt);
    case ConflictCase::LOCAL_EDIT_CLOUD_DELETE:
    case ConflictCase::LOCAL_EDIT_UNSYNC:
      if (preference == Option::ALWAYS_ASK) return {true, false, std::nullopt};
      if (preference == Option::KEEP_LOCAL) return settle(true, Option::KEEP_LOCAL);
      // A KEEP_UNSYNC preference on a cloud deletion is recorded as KEEP_CLOUD, the name that case
      // uses for the other side.
      return settle(false, conflict_case == ConflictCase::LOCAL_EDIT_UNSYNC ? Option::KEEP_UNSYNC : Option::KEEP_CLOUD);
  }
  return {true, false, std::nullopt};
}

// Returns nothing for an option foreign to the case, such as KEEP_CLOUD for LOCAL_EDIT_UNSYNC.
std::optional<ConflictOutcome> answered_conflict(ConflictCase conflict_case, const std::string& option_id) {
  if (option_id == "KEEP_LOCAL") return settle(true, Option::KEEP_LOCAL);
  // Each prompt offers the other side under one name only.
  const bool unsync_case = conflict_case == ConflictCase::LOCAL_EDIT_UNSYNC;
  if (unsync_case && option_id == "KEEP_UNSYNC") return settle(false, Option::KEEP_UNSYNC);
  if (!unsync_case && option_id == "KEEP_CLOUD") return settle(false, Option::KEEP_CLOUD);
  return std::nullopt;
}

// ---- trackers ----

void DeletionTracker::track(NodeID synced_id, const std::string& name, const fs::FileInfo& file_info) {
  // Clears the index entries of an earlier record of this id, which could otherwise still match
  // its old inode or shape.
  untrack(synced_id);
  items_[synced_id] = {name, file_info};
  if (!file_info.node_id.empty()) by_inode_[file_info.node_id] = synced_id;
  by_shape_[Shape{name, file_info.type, file_info.size, file_info.mtime}] = synced_id;
}

bool DeletionTracker::untrack(NodeID synced_id) {
  auto it = items_.find(synced_id);
  if (it == items_.end()) return false;
  const auto& [name, info] = it->second;
  // A later deletion with the same inode or shape takes over the index entry, so it is erased only
  // while it still points to this id.
  if (auto i = by_inode_.find(info.node_id); i != by_inode_.end() && i->second == synced_id) by_inode_.erase(i);
  if (auto s = by_shape_.find(Shape{name, info.type, info.size, info.mtime}); s != by_shape_.end() && s->second == synced_id) {
    by_shape_.erase(s);
  }
  // Must come last, since `name` and `info` refer into this entry.
  items_.erase(it);
  return true;
}

std::optional<NodeID> DeletionTracker::reclaim(const std::string& name, const fs::FileInfo& file_info) {
  std::optional<NodeID> found;
  // The inode alone is not enough: the file system gives a deleted item's
  // inode to the next item made, so a new file (or folder) would be taken
  // for the deleted one moved, and the deleted content overwritten in the
  // cloud instead of going to its trash. A move keeps type, size and
  // modification time.
  const auto same_item = [&file_info](const fs::FileInfo& deleted) {
    return deleted.type == file_info.type && deleted.size == file_info.size &&
           !are_mtimes_different(deleted.mtime, file_info.mtime);
  };
  // The inode match ignores the name and so finds renames; the shape match needs the same name but
  // works when the inode is empty, unknown or reused.
  if (auto i = by_inode_.find(file_info.node_id);
      !file_info.node_id.empty() && i != by_inode_.end() && same_item(items_.at(i->second).second)) {
    found = i->second;
  } else if (auto s = by_shape_.find(Shape{name, file_info.type, file_info.size, file_info.mtime});
             s != by_shape_.end()) {
    found = s->second;
  }
  // A deletion can be reclaimed once only.
  if (found) untrack(*found);
  return found;
}

void MoveTracker::track(NodeID synced_id, NodeID new_parent_id, const std::string& new_name) {
  moves_[synced_id] = {new_parent_id, new_name};
}

void MoveTracker::untrack(NodeID synced_id) { moves_.erase(synced_id); }

std::optional<std::pair<NodeID, std::string>> MoveTracker::get_moved_location(NodeID synced_id) const {
  auto it = moves_.find(synced_id);
  if (it == moves_.end()) return std::nullopt;
  return it->second;
}

std::optional<NodeID> MoveTracker::moving_to(NodeID parent_id, const std::string& name) const {
  for (const auto& [id, to] : moves_) {
    if (to.first == parent_id && to.second == name) return id;
  }
  return std::nullopt;
}

// Shared by the tracker and its tickets, so a ticket may outlive the tracker. `active` is ordered,
// so its first element is the oldest open ticket.
struct PlacementTracker::Ticket::State {
  std::uint64_t last = 0;
  std::set<std::uint64_t> active;
  async::Event ended;
};

PlacementTracker::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), number_(std::exchange(other.number_, 0)) {}

PlacementTracker::Ticket& PlacementTracker::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Takes over the ticket held so far and ends it on leaving this block. Without the
    // self-assignment check, assigning a ticket to itself would end it.
    Ticket gone(std::move(*this));
    state_ = std::move(other.state_);
    number_ = std::exchange(other.number_, 0);
  }
  return *this;
}

PlacementTracker::Ticket::~Ticket() {
  // A moved-from ticket has no state and ends nothing.
  if (!state_) return;
  state_->active.erase(number_);
  state_->ended.set();
}

PlacementTracker::PlacementTracker() : state_(std::make_shared<Ticket::State>()) {}

PlacementTracker::Ticket PlacementTracker::begin() {
  const auto number = ++state_->last;
  state_->active.insert(number);
  return Ticket(state_, number);
}

std::uint64_t PlacementTracker::last_begun() const { return state_->last; }

bool PlacementTracker::pending(std::uint64_t number) const {
  // With tickets 3 and 5 open, 4 is pending because of 3, but 2 is not.
  return !state_->active.empty() && *state_->active.begin() <= number;
}

async::Awaitable<void> PlacementTracker::wait_until_ended(std::uint64_t number) {
  // The local copy keeps the state alive if the tracker goes away during the wait.
  auto state = state_;
  // The end of any ticket sets the event, even one newer than `number`, so the condition is tested
  // again after each wake-up.
  while (!state->active.empty() && *state->active.begin() <= number) {
    state->ended.clear();
    auto waiting = state->ended.wait();
    co_await std::move(waiting);
  }
}

}  // namespace ruvela::sync
