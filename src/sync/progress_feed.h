#pragma once
// The progress feed: what every syncer is transferring, scanning or removing
// right now, for the control socket (get_progress_items). A system-wide work
// started by the syncer system; it follows the ProgressUpdate records on the
// hub of every syncer, present or added later (progress.h). Loop thread only.
//
// Pending changes are kept per record, relative to what the reader was last
// given: a record added and removed between two reads is never reported, and
// a transfer's many byte counts become one update. So the feed holds at most
// one pending change per record, however long nobody reads it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/primitives.h"
#include "sync/progress.h"
#include "sync/supervisor.h"

namespace ruvela::sync {

class Syncer;

class ProgressFeed : public work::WorkOf<ProgressFeed, NoParams> {
 public:
  static constexpr std::string_view kName = "ProgressFeed";
  // How long batched changes gather before get_updates() returns them.
  static constexpr double kBatchWindow = 0.1;
  explicit ProgressFeed(NoParams p) : WorkOf(p) {}

  // The current record of every work the feed knows, skipping those without
  // one; the pending changes are superseded by it and dropped.
  std::vector<Progress> get_progress_items();
  // Waits for the next batch of changes: it closes kBatchWindow seconds after
  // the first change, or at once with a change that is not batched.
  async::Awaitable<ProgressFeedUpdate> get_updates();
  // Reveals the item of a transfer (logged on a daemon without a desktop).
  void select_progress(const std::string& progress_id);

 protected:
  async::Awaitable<void> _do() override;

 private:
  enum class Change { ADD, UPDATE, REMOVE };
  struct Pending {
    Change change;
    std::optional<Progress> record;
    std::uint64_t order;
  };
  async::Awaitable<void> follow(std::shared_ptr<Syncer> syncer);
  void on_update(const ProgressUpdate& update);
  void queue(const std::string& id, std::optional<Progress> record, bool batch);

  std::map<std::string, std::weak_ptr<work::Work>> works_;
  std::map<std::string, Pending> pending_;
  std::uint64_t next_order_ = 0;
  // The records the reader has (from the last snapshot or batches since).
  std::set<std::string> reader_has_;
  async::Event has_pending_;
  async::Event immediate_;
};

}  // namespace ruvela::sync
