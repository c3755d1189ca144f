#pragma once
// SyncMain: the sync layer of the application. At start it creates the
// syncer system, builds and boots a syncer for every stored account (oldest
// first; one that fails is logged and the next is booted), applies the stored
// paused flag, then provides the account, pause, preference, notice, progress
// and shell API functions, so callers of those wait until every stored account
// has booted. halt() withdraws them. Loop thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/api_function.h"
#include "async/task.h"
#include "cloud/account_records.h"
#include "core/settings.h"
#include "sync/errors.h"
#include "sync/notice_feed.h"
#include "sync/syncer_system.h"

namespace ruvela::api::accounts {
// Every syncer's account, in creation order; `initialized` false for one that failed to load.
inline APIFunction<std::vector<cloud::Account>()> get_all{"accounts.get_all"};
// Starts removing the account and returns; sync::UnknownAccountError for an id no syncer has.
inline APIFunction<void(std::string)> remove_account{"accounts.remove_account"};
// The provider's sign-in address for a pasted code (a new attempt each call).
inline APIFunction<std::string(std::string)> get_alternative_login_url{"accounts.get_alternative_login_url"};
// Adds the account signed in with the pasted code (cloud, code, main path,
// export option) and answers it; sync::ExistingAccountError when it is synced
// already, cloud::BadRequest for a refused code.
inline APIFunction<cloud::Account(std::string, std::string, std::optional<std::string>, std::optional<std::string>)>
    headless_setup{"accounts.headless_setup"};
}  // namespace ruvela::api::accounts

namespace ruvela::sync {

inline api::APIFunction<std::shared_ptr<NoticeFeed>()> get_notice_feed{"get_notice_feed"};
class ProgressFeed;
class Shell;
inline api::APIFunction<std::shared_ptr<ProgressFeed>()> get_progress_feed{"get_progress_feed"};
inline api::APIFunction<std::shared_ptr<Shell>()> get_shell{"get_shell"};
class SyncPreferences;
// The account's preferences service; UnknownAccountError for an id no syncer
// has; null (logged) while the syncer is not set up, syncing or paused.
inline api::APIFunction<std::shared_ptr<SyncPreferences>(std::string)> get_sync_preferences{"get_sync_preferences"};

// The accounts API's form of a stored account.
cloud::Account _to_api_account(const Account& account, bool initialized = true);

// Published on the system hub while an account is being added from the
// command line: `add` when it signed in, `remove` (ids) when the addition failed.
struct AccountsUpdate {
  std::vector<cloud::Account> add;
  std::vector<nlohmann::ordered_json> update;
  std::vector<std::string> remove;
};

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
  // Waits until the start-of-syncing task has ended: every stored account's
  // syncer has booted (or failed to) and the API functions are provided.
  // Rethrows what stopped the task; Cancelled when it was cancelled.
  async::Awaitable<void> wait_started();
  // The start-of-syncing task completed: the API functions are provided.
  bool started() const { return started_; }

  // Signs the account in with the pasted code and sets up its syncer;
  // ExistingAccountError (after refreshing the stored account) when it is
  // synced already. The syncer waits in SETUP_STARTED for complete or abort.
  async::Awaitable<std::shared_ptr<Syncer>> setup_account(std::string cloud, std::string auth_code);
  // The command line's addition: sign in, announce it, apply the export
  // option, complete. On any error after the sign-in the addition is
  // announced as removed and aborted (no syncer, no stored account left).
  async::Awaitable<cloud::Account> setup_headless_account(std::string cloud, std::string auth_code,
                                                          std::optional<std::string> main_path,
                                                          std::optional<std::string> export_option);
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
  bool started_ = false;
  // Withdrawn at halt, and at the latest before the system goes.
  std::vector<api::Provision> provisions_;
};

}  // namespace ruvela::sync
