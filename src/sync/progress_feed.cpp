/*
 * Follows the hub of each syncer and turns its ProgressUpdates into changes that get_updates()
 * hands out in batches. on_update() reads the current record and passes it to queue(), which
 * weighs it against reader_has_, the ids already delivered, to choose add, update or remove.
 * get_progress_items() gives the full state and starts that bookkeeping afresh, so a reader takes
 * it first and get_updates() from then on.
 */
#include "sync/progress_feed.h"

#include <algorithm>

#include "async/clock.h"
#include "sync/syncer.h"
#include "sync/syncer_followers.h"
#include "sync/syncer_system.h"
#include "utils/log.h"

namespace ruvela::sync {

async::Awaitable<void> ProgressFeed::_do() {
  auto following = follow_syncers(*group().get_var(SYSTEM),
                                  [this](std::shared_ptr<Syncer> syncer) { return follow(std::move(syncer)); });
  co_await std::move(following);
}

async::Awaitable<void> ProgressFeed::follow(std::shared_ptr<Syncer> syncer) {
  auto updates = syncer->hub().subscribe<ProgressUpdate>();
  for (;;) {
    const auto item = co_await updates.next();
    if (const auto* update = item.as<ProgressUpdate>()) on_update(*update);
  }
}

void ProgressFeed::on_update(const ProgressUpdate& update) {
  const auto& id = update.progress_id;
  std::optional<Progress> record;
  // A task not yet valid still counts as running, since a body can announce before its first wait.
  if (update.work && !(update.work->task().valid() && update.work->task().done())) {
    record = progress_of(id, *update.work);
  }
  if (!record) {
    if (works_.erase(id)) queue(id, std::nullopt, update.batch);
    return;
  }
  works_[id] = update.work;
  queue(id, std::move(record), update.batch);
}

void ProgressFeed::queue(const std::string& id, std::optional<Progress> record, bool batch) {
  const bool known = reader_has_.count(id) > 0;
  auto it = pending_.find(id);
  if (!record) {
    // Never shown to the reader: nothing to take back.
    if (!known) {
      if (it != pending_.end()) pending_.erase(it);
      return;
    }
    // reader_has_ changes on delivery, not here: if the record returns before the next batch,
    // `known` is still true and the removal becomes an update.
    pending_.insert_or_assign(id, Pending{Change::REMOVE, std::nullopt, next_order_++});
  } else {
    const Change change = known ? Change::UPDATE : Change::ADD;
    // A pending change keeps its place: p3, p4, p3 again goes out as p3, p4.
    const std::uint64_t order = it != pending_.end() ? it->second.order : next_order_++;
    pending_.insert_or_assign(id, Pending{change, std::move(record), order});
  }
  has_pending_.set();
  if (!batch) immediate_.set();
}

std::vector<Progress> ProgressFeed::get_progress_items() {
  pending_.clear();
  reader_has_.clear();
  std::vector<Progress> out;
  for (auto it = works_.begin(); it != works_.end();) {
    auto w = it->second.lock();
    auto record = w ? progress_of(it->first, *w) : std::nullopt;
    if (!w) {
      it = works_.erase(it);
      continue;
    }
    if (record) {
      reader_has_.insert(it->first);
      out.push_back(std::move(*record));
    }
    ++it;
  }
  return out;
}

async::Awaitable<ProgressFeedUpdate> ProgressFeed::get_updates() {
  for (;;) {
    while (pending_.empty()) {
      has_pending_.clear();
      co_await has_pending_.wait();
    }
    // Ends early if an unbatched change has set, or sets, the event; it is cleared only here,
    // after the wait.
    co_await immediate_.wait_for(async::seconds(kBatchWindow));
    immediate_.clear();
    // A snapshot or a withdrawn add may have emptied the map during the wait.
    if (pending_.empty()) continue;
    std::vector<std::pair<std::string, Pending>> batch(pending_.begin(), pending_.end());
    pending_.clear();
    std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    ProgressFeedUpdate out;
    for (auto& [id, p] : batch) {
      switch (p.change) {
        case Change::ADD:
          reader_has_.insert(id);
          out.add.push_back(std::move(*p.record));
          break;
        case Change::UPDATE:
          out.update.push_back(std::move(*p.record));
          break;
        case Change::REMOVE:
          reader_has_.erase(id);
          out.remove.push_back(id);
          break;
      }
    }
    co_return out;
  }
}

void ProgressFeed::select_progress(const std::string& progress_id) {
  auto it = works_.find(progress_id);
  auto w = it == works_.end() ? nullptr : it->second.lock();
  // dynamic_cast of null gives null, so an unknown id and a work that is gone end in the log line
  // too.
  if (auto* transfer = dynamic_cast<TransferringWork*>(w.get())) {
    transfer->select_item();
    return;
  }
  RLOG_DEBUG("No transfer to show for progress {}", progress_id);
}

}  // namespace ruvela::sync
