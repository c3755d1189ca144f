#include "sync/deletion_guard.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "async/cancelled.h"
#include "async/clock.h"
#include "sync/db/sync_db.h"
#include "sync/prompts.h"
#include "sync/supervisor.h"
#include "sync/keys.h"
#include "utils/log.h"

namespace ruvela::sync {

namespace {

double now_seconds() { return async::to_seconds(async::now().time_since_epoch()); }

}  // namespace

struct MassDeletionGuard::Hold {
  RemovalSide side = RemovalSide::LOCAL;
  NodeID root = 0;
  std::shared_ptr<Prompt> prompt;
  bool resolved = false;
  // Once answered: when, which way, and for each folder above the answered
  // items how many of its synced items the answer covered.
  double answered_at = 0;
  bool remove = false;
  std::map<NodeID, std::size_t> answered_below;
};

namespace {

// A removal of a folder above answered items that enters this soon after the
// answer (or before it, still gathering) belongs to the same burst.
constexpr double kAnswerReach = 10.0;

// A burst of `count` items in base folder `root` is a mass deletion.
bool is_mass(SyncDB& db, std::size_t count, NodeID root) {
  if (count > MassDeletionGuard::kMaxRemovals) return true;
  return count >= MassDeletionGuard::kMinRemovals && count * 2 > db.count_fs_subtree(root);
}

}  // namespace

MassDeletionGuard::Ticket::~Ticket() {
  if (guard_) guard_->leave(id_);
}

MassDeletionGuard::Ticket MassDeletionGuard::enter(RemovalSide side, NodeID item, std::function<bool()> still_counts) {
  auto& db = *sup_.group().get_var(SYNC_DB);
  Entry entry;
  entry.side = side;
  entry.item = item;
  entry.ancestors = db.get_fs_ancestors(item);
  // A base folder itself, or an item without a place: not guarded here (a
  // missing base folder pauses its tree).
  if (entry.ancestors.empty()) return {};
  entry.root = entry.ancestors.back();
  entry.weight = std::max<std::size_t>(1, db.count_fs_subtree(item));
  entry.still_counts = std::move(still_counts);
  entry.entered_at = now_seconds();
  const std::uint64_t id = next_id_++;
  by_item_.emplace(entry.item, id);
  entries_.emplace(id, std::move(entry));
  return Ticket(this, id);
}

void MassDeletionGuard::leave(std::uint64_t id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const auto [first, last] = by_item_.equal_range(it->second.item);
  for (auto i = first; i != last; ++i) {
    if (i->second == id) {
      by_item_.erase(i);
      break;
    }
  }
  entries_.erase(it);
}

const MassDeletionGuard::Entry* MassDeletionGuard::decided_ancestor(const Entry& entry) const {
  const Entry* waiting = nullptr;
  for (NodeID above : entry.ancestors) {
    const auto [first, last] = by_item_.equal_range(above);
    for (auto i = first; i != last; ++i) {
      const Entry& other = entries_.at(i->second);
      if (other.side != entry.side) continue;
      if (other.verdict) return &other;
      if (other.hold && !waiting) waiting = &other;
    }
  }
  return waiting;
}

std::size_t MassDeletionGuard::burst_count(RemovalSide side, NodeID root) const {
  // Items that the user already answered for, or that turned out not to be
  // removals, are not part of the burst.
  std::vector<const Entry*> counting;
  std::set<NodeID> items;
  for (const auto& [id, e] : entries_) {
    if (e.side != side || e.root != root || e.answered) continue;
    if (e.still_counts && !e.still_counts()) continue;
    counting.push_back(&e);
    items.insert(e.item);
  }
  std::size_t total = 0;
  for (const Entry* e : counting) {
    const bool below_another = std::any_of(e->ancestors.begin(), e->ancestors.end(),
                                           [&items](NodeID a) { return items.count(a) > 0; });
    if (!below_another) total += e->weight;
  }
  return total;
}

std::shared_ptr<MassDeletionGuard::Hold> MassDeletionGuard::open_hold(RemovalSide side, NodeID root,
                                                                      std::size_t count) {
  const auto path = sup_.get_live_path(root).value_or(std::to_string(root));
  WLOG_WARNING(sup_, "Holding the removal of {} items {} in {} until the user answers", count,
               side == RemovalSide::LOCAL ? "on this computer" : "in the cloud", path);
  auto hold = std::make_shared<Hold>();
  hold->side = side;
  hold->root = root;
  hold->prompt = sup_.add_prompt(Prompt::create(
      MassDeletionPrompt,
      {{"count", std::to_string(count)}, {"path", path}, {"side", side == RemovalSide::LOCAL ? "LOCAL" : "CLOUD"}},
      root));
  holds_[{side, root}] = hold;
  return hold;
}

async::Awaitable<MassDeletionGuard::Verdict> MassDeletionGuard::admit(Ticket& ticket) {
  if (!ticket) co_return Verdict::REMOVE;
  const std::uint64_t id = ticket.id_;
  {
    // Below a removal that has its verdict (a folder's content, removed by
    // the folder's own work): at once, without waiting for a burst.
    Entry& e = entries_.at(id);
    const Entry* above = decided_ancestor(e);
    if (above && above->verdict) {
      e.verdict = *above->verdict == Verdict::REMOVE ? Verdict::REMOVE : Verdict::KEPT_WITH_FOLDER;
      e.answered = above->answered;
      co_return *e.verdict;
    }
  }
  if (const double left = entries_.at(id).entered_at + kGatherTime - now_seconds(); left > 0) {
    auto gathering = async::sleep(left);
    co_await std::move(gathering);
  }
  std::shared_ptr<Hold> hold;
  {
    Entry& e = entries_.at(id);
    if (e.verdict) co_return *e.verdict;
    if (const Entry* above = decided_ancestor(e)) {
      if (above->verdict) {
        e.verdict = *above->verdict == Verdict::REMOVE ? Verdict::REMOVE : Verdict::KEPT_WITH_FOLDER;
        e.answered = above->answered;
        co_return *e.verdict;
      }
      hold = above->hold;
    }
    if (!hold) {
      if (auto it = holds_.find({e.side, e.root}); it != holds_.end()) {
        const Hold& h = *it->second;
        if (!h.resolved) {
          hold = it->second;
        } else if (const auto below = h.answered_below.find(e.item);
                   below != h.answered_below.end() && e.entered_at <= h.answered_at + kAnswerReach) {
          // A folder whose content the user just answered for (its removal
          // started a moment after the rest of the burst): what the answer
          // covered is not counted again. The rest is judged as a burst of
          // its own; if it is not one, the folder follows the answer, so that
          // "Keep them" is not undone by the folder's removal.
          auto& db = *sup_.group().get_var(SYNC_DB);
          const std::size_t now_below = db.count_fs_subtree(e.item);
          e.weight = now_below > below->second ? now_below - below->second : 1;
          if (!is_mass(db, burst_count(e.side, e.root), e.root)) {
            e.verdict = h.remove ? Verdict::REMOVE : Verdict::KEEP;
            e.answered = true;
            co_return *e.verdict;
          }
        }
      }
    }
    if (!hold) {
      const std::size_t count = burst_count(e.side, e.root);
      if (!is_mass(*sup_.group().get_var(SYNC_DB), count, e.root)) {
        e.verdict = Verdict::REMOVE;
        co_return Verdict::REMOVE;
      }
      hold = open_hold(e.side, e.root, count);
    }
    e.hold = hold;
  }
  auto waiting = wait_hold(id, hold);
  co_return co_await std::move(waiting);
}

async::Awaitable<MassDeletionGuard::Verdict> MassDeletionGuard::wait_hold(std::uint64_t id,
                                                                         std::shared_ptr<Hold> hold) {
  std::exception_ptr error;
  try {
    auto waiting = hold->prompt->wait();
    co_await std::move(waiting);
  } catch (...) {
    error = std::current_exception();
  }
  // The work itself was cancelled (syncing paused): the question stays.
  if (!hold->prompt->finished()) std::rethrow_exception(error);
  if (!hold->resolved) {
    // The first to wake gives every held removal its verdict at once, so that
    // a folder and the items below it agree whatever order they resume in.
    // The hold stays in place, answered, so that a folder above its items
    // whose removal comes a moment late follows the same answer.
    hold->resolved = true;
    hold->answered_at = now_seconds();
    const bool remove = hold->prompt->chosen() && hold->prompt->chosen()->id == "REMOVE";
    hold->remove = remove;
    std::set<NodeID> held;
    for (const auto& [other_id, e] : entries_) {
      if (e.hold == hold) held.insert(e.item);
    }
    for (const auto& [other_id, e] : entries_) {
      if (e.hold != hold) continue;
      if (std::any_of(e.ancestors.begin(), e.ancestors.end(), [&held](NodeID a) { return held.count(a) > 0; })) {
        continue;
      }
      for (NodeID above : e.ancestors) hold->answered_below[above] += e.weight;
    }
    for (auto& [other_id, e] : entries_) {
      if (e.hold != hold) continue;
      e.answered = true;
      if (remove) {
        e.verdict = Verdict::REMOVE;
        continue;
      }
      const bool below_held = std::any_of(e.ancestors.begin(), e.ancestors.end(),
                                          [&held](NodeID a) { return held.count(a) > 0; });
      e.verdict = below_held ? Verdict::KEPT_WITH_FOLDER : Verdict::KEEP;
    }
    WLOG_INFO(sup_, "Mass deletion in {}: {}", hold->root, remove ? "removing" : "keeping and restoring");
  }
  const auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.verdict) co_return Verdict::KEEP;
  co_return *it->second.verdict;
}

}  // namespace ruvela::sync
