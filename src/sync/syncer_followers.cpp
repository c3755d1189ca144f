#include "sync/syncer_followers.h"

#include "sync/syncer_system.h"
#include "work/subtasks.h"

namespace ruvela::sync {

namespace {
constexpr const char* kAssocAccountId = "account_id";
}  // namespace

async::Awaitable<void> follow_syncers(SyncerSystem& system,
                                      std::function<async::Awaitable<void>(std::shared_ptr<Syncer>)> follow) {
  work::SubTasks followers;
  // The followers capture their owner: none may outlive this coroutine.
  struct CancelAll {
    work::SubTasks& tasks;
    ~CancelAll() {
      for (const auto& t : tasks.get_all()) t->cancel();
    }
  } cancel_all{followers};
  const auto start = [&](const std::shared_ptr<Syncer>& syncer) {
    auto body = [follow, syncer]() { return follow(syncer); };
    followers.add(async::spawn(body), {{kAssocAccountId, syncer->account().id}});
  };
  // Subscribed before the present syncers are followed, so none is missed.
  auto changes = system.hub().subscribe<SyncerAdded, SyncerRemoved>();
  for (const auto& syncer : system.syncers()) start(syncer);
  for (;;) {
    const auto item = co_await changes.next();
    if (const auto* added = item.as<SyncerAdded>()) {
      start(added->syncer);
    } else if (const auto* removed = item.as<SyncerRemoved>()) {
      if (auto follower = followers.get_by(kAssocAccountId, removed->syncer->account().id)) (*follower)->cancel();
    }
  }
}

}  // namespace ruvela::sync
