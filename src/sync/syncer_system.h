#pragma once
// SyncerSystem: the whole sync engine of the daemon. Owns the syncers (one per
// account), the global paused and online flags, the provider registry (which
// syncer kind serves "gd", "od", "dx"), the system-wide works (the notice
// feed, the progress feed and the shell) and the hub on which everybody
// learns that syncers come and go.
// Loop thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "api/error.h"
#include "core/settings.h"
#include "fs/watcher.h"

namespace ruvela::net {
class CurlHTTPClient;
}
#include "sync/keys.h"
#include "sync/syncer.h"
#include "work/subtasks.h"
#include "work/work.h"

namespace ruvela::sync {

class NoticeFeed;
class ProgressFeed;
class Shell;

// The web endpoints of the program's own service, derived from one host:
// "http://" for localhost (any port), "https://" otherwise.
struct Endpoints {
  std::string host;
  std::string error_report;
  std::string connect;
  std::string pemra_connect;
  static Endpoints from_host(const std::string& host);
};
BOOST_DESCRIBE_STRUCT(Endpoints, (), (host, error_report, connect, pemra_connect))

// System hub records.
struct SyncerAdded {
  std::shared_ptr<Syncer> syncer;
};
struct SyncerBooted {
  std::shared_ptr<Syncer> syncer;
};
struct SyncerRemoved {
  std::shared_ptr<Syncer> syncer;
};
struct PausedUpdate {
  bool paused;
};
struct NetworkUpdate {
  bool is_online;
};

// A syncer kind: builds the syncer of one account.
using SyncerFactory = std::function<std::shared_ptr<Syncer>(SyncerSystem& system, const Account& account)>;

struct SyncerSystemConfig {
  std::string app_data_path;
  // The accounts and the paused flag (may be null in tests that keep neither).
  std::shared_ptr<core::Settings> settings;
  std::string host = "localhost";
  std::string app_name = "ruvela";
  std::string profile_name = "Ruvela";
  bool headless = true;
  bool skip_local_scan = false;
  // The API client: sign-in, token and provider API requests (null in tests
  // that need none).
  std::shared_ptr<net::CurlHTTPClient> http_client;
  // The bulk-data client (uploads and downloads); null: the API client.
  std::shared_ptr<net::CurlHTTPClient> data_http_client;
  // Makes each syncer's disk watcher; empty: the platform's (fs::create_fs_watcher).
  std::function<std::unique_ptr<fs::FSWatcher>(fs::FSWatcherListener&)> watcher_factory;
};

class SyncerSystem : public work::WorkGroup {
 public:
  explicit SyncerSystem(SyncerSystemConfig config);
  ~SyncerSystem() override;

  // Starts the system-wide works (the notice feed, the progress feed, the shell).
  void start();

  void register_provider(const std::string& cloud, SyncerFactory factory);

  std::vector<std::shared_ptr<Syncer>> syncers() const { return syncers_; }
  bool is_paused() const { return paused_; }
  bool is_online() const { return online_; }
  bool is_headless() const { return config_.headless; }
  bool show_symlink_prompts() const { return show_symlink_prompts_; }
  bool skip_local_scan() const { return skip_local_scan_; }
  void set_skip_local_scan(bool value) { skip_local_scan_ = value; }

  // Null when no provider serves the account's cloud.
  std::shared_ptr<Syncer> build_syncer(const Account& account);
  // A stored account that no provider serves stays listed, and removable: its
  // syncer's load fails ("No provider serves the cloud …"), so it boots into
  // LOAD_FAILED and reads as not initialized.
  std::shared_ptr<Syncer> build_unserved_syncer(const Account& account);
  // Removes the stored account and halts its syncer; UnknownAccountError
  // (nothing changed) for an id no syncer has.
  async::Awaitable<std::shared_ptr<Syncer>> remove_syncer(std::string account_id);
  std::vector<Account> get_accounts() const;
  // The base folders of every loaded syncer (their synced roots).
  std::vector<std::string> get_base_paths() const;
  // The syncer whose base folder holds `path` (equal to it or above it); of
  // nested base folders the innermost wins. Null when none holds it.
  std::shared_ptr<Syncer> find_syncer(const std::string& path) const;
  std::shared_ptr<Syncer> get_syncer(const std::string& account_id) const;
  // Stores the flag, then pauses or resumes every syncer in order.
  async::Awaitable<void> set_paused(bool paused);
  void set_online(bool is_online);
  void set_show_symlink_prompts(bool value) { show_symlink_prompts_ = value; }
  // Halts every syncer at once and ends the system-wide works.
  async::Awaitable<void> halt();

  const std::string& get_app_name() const { return config_.app_name; }
  // The application's profile name ("Ruvela"), which names its folder in the home folder.
  const std::string& get_profile_name() const { return config_.profile_name; }
  const Endpoints& get_endpoints() const { return endpoints_; }
  const std::string& get_app_data_path() const { return config_.app_data_path; }
  const std::shared_ptr<net::CurlHTTPClient>& api_http_client() const { return config_.http_client; }
  const std::shared_ptr<net::CurlHTTPClient>& data_http_client() const {
    return config_.data_http_client ? config_.data_http_client : config_.http_client;
  }
  std::string get_db_uri(const Account& account) const;
  std::string get_live_db_uri(const Account& account) const;
  // Stores the account and refreshes its syncer's copy.
  void save_account(const Account& account);
  void remove_account(const std::string& account_id);
  const std::shared_ptr<core::Settings>& settings() const { return config_.settings; }
  std::shared_ptr<NoticeFeed> notice_feed() const { return notice_feed_; }
  std::shared_ptr<ProgressFeed> progress_feed() const { return progress_feed_; }
  std::shared_ptr<Shell> shell() const { return shell_; }
  // A disk watcher for one syncer's watch service.
  std::unique_ptr<fs::FSWatcher> create_fs_watcher(fs::FSWatcherListener& listener) const;

 private:
  SyncerSystemConfig config_;
  Endpoints endpoints_;
  std::map<std::string, SyncerFactory> providers_;
  std::vector<std::shared_ptr<Syncer>> syncers_;
  bool paused_ = false;
  bool online_ = true;
  bool show_symlink_prompts_ = true;
  bool skip_local_scan_ = false;
  std::shared_ptr<NoticeFeed> notice_feed_;
  std::shared_ptr<ProgressFeed> progress_feed_;
  std::shared_ptr<Shell> shell_;
  work::SubTasks tasks_;
};

// The daemon's system: creates the "data" and "live" folders of the app data
// folder and registers the providers that are built in.
class CoreSyncerSystem : public SyncerSystem {
 public:
  explicit CoreSyncerSystem(SyncerSystemConfig config);
};

}  // namespace ruvela::sync
