#pragma once
// HandleCloudUpdates: the supervisor service that turns the cloud service's
// published node updates into operations on changer works: downloads of new
// items (CloudAdd), renames, modifications, moves and deletions. A remove and
// an add of the same cloud item in one published list, into a folder synced
// the same way, is one move (CloudMove): the local item moves instead of
// being deleted and downloaded again. Started by Boot and Resume, cancelled
// by Pause. Loop thread only.

#include "sync/cloud_service.h"
#include "sync/supervisor.h"

namespace ruvela::sync {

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
