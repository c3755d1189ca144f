#pragma once
// The mass-deletion guard. Removals that follow the other side (a deletion in
// the cloud removing local items, a local deletion trashing cloud items) are
// counted while they are under way, per base folder and per side. When one
// burst would remove more than kMaxRemovals items, or at least kMinRemovals
// items that are more than half of the base folder's synced items, the
// removals are held and the user is asked once for the whole burst:
// "Remove them", or "Keep them (restore from the other side)". Nothing of a
// held burst is removed before the answer.
//
// A removal enters the guard when it starts (so that a whole burst is counted
// before the first of it is decided) and asks for its verdict once it is sure
// to remove something:
//
//   auto ticket = sup.deletion_guard().enter(RemovalSide::LOCAL, id);
//   ...                                    // settle delays, re-checks
//   auto deciding = sup.deletion_guard().admit(ticket);
//   switch (co_await std::move(deciding)) { ... }
//
// An item counts with its whole synced subtree; an item below another entry
// of the same burst adds nothing (a folder deleted with its files is counted
// once) and follows that entry's verdict. Loop thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/task.h"
#include "sync/db/nodes.h"

namespace ruvela::sync {

class Supervisor;
class Prompt;

// The side whose items a removal would delete.
enum class RemovalSide { LOCAL, CLOUD };

class MassDeletionGuard {
 public:
  static constexpr std::size_t kMaxRemovals = 1000;
  static constexpr std::size_t kMinRemovals = 50;
  // A removal is decided no sooner than this after it entered, so that the
  // rest of its burst (started in the same moment) is counted with it.
  static constexpr double kGatherTime = 1.0;

  enum class Verdict {
    REMOVE,            // go on removing
    KEEP,              // keep the item: bring it back from the other side
    KEPT_WITH_FOLDER,  // kept, and a folder above it that is kept too brings it back
  };

  explicit MassDeletionGuard(Supervisor& sup) : sup_(sup) {}
  MassDeletionGuard(const MassDeletionGuard&) = delete;
  MassDeletionGuard& operator=(const MassDeletionGuard&) = delete;

  // A removal's place in the guard; it leaves when the ticket is destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : guard_(other.guard_), id_(other.id_) { other.guard_ = nullptr; }
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        if (guard_) guard_->leave(id_);
        guard_ = std::exchange(other.guard_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    ~Ticket();
    explicit operator bool() const { return guard_ != nullptr; }

   private:
    friend class MassDeletionGuard;
    Ticket(MassDeletionGuard* guard, std::uint64_t id) : guard_(guard), id_(id) {}
    MassDeletionGuard* guard_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // `still_counts` answers false once the removal turned out not to be one
  // (a deletion reclaimed by a move); absent: it always counts. An item
  // outside every base folder gets an empty ticket, which admit() passes.
  Ticket enter(RemovalSide side, NodeID item, std::function<bool()> still_counts = {});

  // The verdict for the ticket's item: at once when its burst is not a mass
  // deletion (or a folder above it has its verdict), else once the user
  // answered. A prompt cancelled or dismissed keeps the items.
  async::Awaitable<Verdict> admit(Ticket& ticket);

  // Entries under way (for tests and the status of the guard).
  std::size_t size() const { return entries_.size(); }

 private:
  struct Hold;
  struct Entry {
    RemovalSide side = RemovalSide::LOCAL;
    NodeID item = 0;
    NodeID root = 0;
    std::vector<NodeID> ancestors;  // nearest first, the base folder last
    std::size_t weight = 1;         // the item's synced subtree
    std::function<bool()> still_counts;
    double entered_at = 0;  // seconds on the loop's clock
    std::optional<Verdict> verdict;
    bool answered = false;  // the user's verdict: no longer counted
    std::shared_ptr<Hold> hold;
  };

  void leave(std::uint64_t id);
  // A verdict already given to an entry above `entry`, if any; or the hold an
  // entry above waits on.
  const Entry* decided_ancestor(const Entry& entry) const;
  std::size_t burst_count(RemovalSide side, NodeID root) const;
  std::shared_ptr<Hold> open_hold(RemovalSide side, NodeID root, std::size_t count);
  async::Awaitable<Verdict> wait_hold(std::uint64_t id, std::shared_ptr<Hold> hold);

  Supervisor& sup_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  std::multimap<NodeID, std::uint64_t> by_item_;
  std::map<std::pair<RemovalSide, NodeID>, std::shared_ptr<Hold>> holds_;
};

}  // namespace ruvela::sync
