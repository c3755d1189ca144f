#pragma once
// Following every syncer of the system: the system-wide feeds (notices,
// progress, the shell) each run one follower per syncer, present at the
// start or added later, and end it when the syncer is removed. Loop thread only.

#include <functional>
#include <memory>

#include "async/task.h"

namespace ruvela::sync {

class Syncer;
class SyncerSystem;

// Runs `follow(syncer)` as its own task for every syncer of `system`, present
// now or added later; a removed syncer's follower is cancelled, and so is
// every follower when this coroutine ends. Never returns on its own.
async::Awaitable<void> follow_syncers(SyncerSystem& system,
                                      std::function<async::Awaitable<void>(std::shared_ptr<Syncer>)> follow);

}  // namespace ruvela::sync
