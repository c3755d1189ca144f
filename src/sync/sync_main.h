#pragma once
// SyncMain: the sync layer of the application. At start it creates the
// syncer system, builds and boots a syncer for every stored account (oldest
// first; one that fails is logged and the next is booted), applies the stored
// paused flag, then provides the account, pause and notice API functions, so
// callers of those wait until every stored account has booted.
// Loop thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/api_function.h"
#include "async/task.h"
#include "cloud/account_records.h"
#include "core/settings.h"
#include "sync/notice_feed.h"
#include "sync/syncer_system.h"

namespace ruvela::api::accounts {
// Every syncer's account, in creation order; `initialized` false for one that failed to load.
inline APIFunction<std::vector<cloud::Account>()> get_all{"accounts.get_all"};
// Starts removing the account and returns; sync::UnknownAccountError for an id no syncer has.
inline APIFunction<void(std::string)> remove_account{"accounts.remove_account"};
}  // namespace ruvela::api::accounts

namespace ruvela::sync {

inline api::APIFunction<std::shared_ptr<NoticeFeed>()> get_notice_feed{"get_notice_feed"};
class SyncPreferences;
// The account's preferences service; UnknownAccountError for an id no syncer
// has; null (logged) while the syncer is not set up, syncing or paused.
inline api::APIFunction<std::shared_ptr<SyncPreferences>(std::string)> get_sync_preferences{"get_sync_preferences"};

// The accounts API's form of a stored account.
cloud::Account _to_api_account(const Account& account, bool initialized = true);

struct SyncMainConfig {
  SyncerSystemConfig system;
  // Registers the provider kinds on the new system.
  std::function<void(SyncerSystem&)> register_providers;
};

class SyncMain {
 public:
  explicit SyncMain(SyncMainConfig config);
  ~SyncMain();

  // Starts the start-of-syncing task.
  void start();
  // Cancels the start-of-syncing task and halts the system.
  async::Awaitable<void> halt();
  SyncerSystem* system() const { return system_.get(); }
  bool is_headless() const { return config_.system.headless; }

 private:
  async::Awaitable<void> start_syncing();
  void provide_api();

  SyncMainConfig config_;
  std::unique_ptr<SyncerSystem> system_;
  async::Task<void> start_task_;
};

}  // namespace ruvela::sync
