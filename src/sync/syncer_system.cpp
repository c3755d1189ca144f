#include "sync/syncer_system.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "async/cancelled.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
#include "sync/lifecycle.h"
#include "sync/notice_feed.h"
#include "sync/progress_feed.h"
#include "sync/status.h"
#include "utils/log.h"
#include "utils/log_context.h"

namespace ruvela::sync {

Endpoints Endpoints::from_host(const std::string& host) {
  const std::string bare = host.substr(0, host.find(':'));
  const std::string scheme = bare == "localhost" ? "http://" : "https://";
  return {host, scheme + host + "/error-report", scheme + "connect." + host + "/connect", scheme + host + "/connect"};
}

SyncerSystem::SyncerSystem(SyncerSystemConfig config)
    : config_(std::move(config)),
      endpoints_(Endpoints::from_host(config_.host)),
      skip_local_scan_(config_.skip_local_scan) {
  set_var(SYSTEM, this);
}

SyncerSystem::~SyncerSystem() = default;

void SyncerSystem::start() {
  const auto launch = [this]<class W>(std::shared_ptr<W>& service) {
    auto w = start_work<W>({});
    service = std::dynamic_pointer_cast<W>(w);
    tasks_.add(w->task(), {{"service", std::string(W::kName)}});
  };
  launch(notice_feed_);
  launch(progress_feed_);
  launch(shell_);
}

void SyncerSystem::register_provider(const std::string& cloud, SyncerFactory factory) {
  providers_[cloud] = std::move(factory);
}

std::shared_ptr<Syncer> SyncerSystem::build_syncer(const Account& account) {
  auto it = providers_.find(account.cloud);
  if (it == providers_.end()) return nullptr;
  auto syncer = it->second(*this, account);
  syncers_.push_back(syncer);
  hub().publish(SyncerAdded{syncer});
  return syncer;
}

namespace {

class UnservedLoad : public Load {
 public:
  using Load::Load;

 protected:
  async::Awaitable<void> _do() override {
    throw std::runtime_error(fmt::format("No provider serves the cloud '{}' of this account", group().get_var(ACCOUNT).cloud));
    co_return;
  }
};

const work::TemplateMap& unserved_templates() {
  static const work::TemplateMap map = [] {
    work::TemplateMap m;
    m.concrete_class<Load, UnservedLoad>();
    return m;
  }();
  return map;
}

}  // namespace

std::shared_ptr<Syncer> SyncerSystem::build_unserved_syncer(const Account& account) {
  auto syncer = std::make_shared<Syncer>(*this, account, &unserved_templates());
  syncers_.push_back(syncer);
  hub().publish(SyncerAdded{syncer});
  return syncer;
}

async::Awaitable<std::shared_ptr<Syncer>> SyncerSystem::remove_syncer(std::string account_id) {
  // Checked before anything changes, so a wrong id leaves the stored account.
  auto syncer = get_syncer(account_id);
  if (!syncer) throw UnknownAccountError(account_id);
  if (config_.settings) config_.settings->remove_account(account_id);
  co_await syncer->halt();
  std::erase(syncers_, syncer);
  hub().publish(SyncerRemoved{syncer});
  co_return syncer;
}

std::vector<Account> SyncerSystem::get_accounts() const {
  std::vector<Account> accounts;
  for (const auto& s : syncers_) accounts.push_back(s->account());
  return accounts;
}

namespace {

// A loaded syncer's base folders, read through its read-only handle.
std::vector<std::string> base_paths_of(const Syncer& syncer) {
  std::vector<std::string> out;
  if (!syncer.has_var(SYNC_RDB) || !syncer.get_var(SYNC_RDB)) return out;
  for (const auto& root : syncer.get_var(SYNC_RDB)->get_synced_roots()) out.push_back(root.fs_name);
  return out;
}

bool holds(const std::string& base, const std::string& path) {
  if (path == base) return true;
  const std::string prefix = base.ends_with('/') ? base : base + "/";
  return path.starts_with(prefix);
}

}  // namespace

std::vector<std::string> SyncerSystem::get_base_paths() const {
  std::vector<std::string> out;
  for (const auto& s : syncers_) {
    for (auto& p : base_paths_of(*s)) out.push_back(std::move(p));
  }
  return out;
}

std::shared_ptr<Syncer> SyncerSystem::find_syncer(const std::string& path) const {
  std::shared_ptr<Syncer> found;
  std::string best;
  for (const auto& s : syncers_) {
    for (const auto& base : base_paths_of(*s)) {
      // The greatest in path order among those that hold it: the innermost.
      if (holds(base, path) && (!found || base > best)) {
        best = base;
        found = s;
      }
    }
  }
  return found;
}

std::shared_ptr<Syncer> SyncerSystem::get_syncer(const std::string& account_id) const {
  for (const auto& s : syncers_) {
    if (s->account().id == account_id) return s;
  }
  return nullptr;
}

async::Awaitable<void> SyncerSystem::set_paused(bool paused) {
  if (config_.settings) config_.settings->set_paused(paused);
  if (paused == paused_) co_return;
  paused_ = paused;
  const auto syncers = syncers_;
  for (const auto& s : syncers) {
    // One syncer in a state that cannot pause (still being set up) does not
    // keep the others from following.
    try {
      // A call that comes while a syncer is still pausing (or resuming)
      // finds it in the state it is leaving and does nothing; the call
      // under way then carries out the latest wish when it is done, so a
      // quick pause and resume never leave a syncer paused.
      bool applied = paused;
      co_await s->set_paused(applied);
      while (paused_ != applied) {
        applied = paused_;
        co_await s->set_paused(applied);
      }
    } catch (const SyncerStateError& e) {
      RLOG_WARNING("{}: {}", s->repr(), e.what());
    }
  }
  if (paused_ == paused) hub().publish(PausedUpdate{paused});
}

void SyncerSystem::set_online(bool is_online) {
  if (is_online == online_) return;
  online_ = is_online;
  hub().publish(NetworkUpdate{is_online});
}

async::Awaitable<void> SyncerSystem::halt() {
  for (const auto& t : tasks_.get_all()) t->cancel();
  std::vector<async::Task<void>> halts;
  for (const auto& s : syncers_) {
    auto body = [s]() -> async::Awaitable<void> { co_await s->halt(); };
    halts.push_back(async::spawn(body));
  }
  for (auto& h : halts) {
    try {
      co_await h.wait();
    } catch (const async::Cancelled&) {
      throw;
    } catch (...) {
      RLOG_ERROR_TRACE(async::describe(std::current_exception()), "While halting a syncer");
    }
  }
  co_await tasks_.join();
  co_await wait_cancelled_tasks(2.0);
}

std::string SyncerSystem::get_db_uri(const Account& account) const {
  return SyncDB::file_path(config_.app_data_path, account.cloud, account.id).string();
}

std::unique_ptr<fs::FSWatcher> SyncerSystem::create_fs_watcher(fs::FSWatcherListener& listener) const {
  if (config_.watcher_factory) return config_.watcher_factory(listener);
  return fs::create_fs_watcher(listener);
}

std::string SyncerSystem::get_live_db_uri(const Account& account) const {
  return LiveDB::file_path(config_.app_data_path, account.cloud, account.id).string();
}

void SyncerSystem::save_account(const Account& account) {
  if (config_.settings) config_.settings->add_account(account);
  if (auto syncer = get_syncer(account.id)) syncer->update_account(account);
}

void SyncerSystem::remove_account(const std::string& account_id) {
  if (config_.settings) config_.settings->remove_account(account_id);
}

CoreSyncerSystem::CoreSyncerSystem(SyncerSystemConfig config) : SyncerSystem(std::move(config)) {
  for (const char* folder : {"data", "live"}) {
    const auto path = std::filesystem::path(get_app_data_path()) / folder;
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
  }
  // The providers register here as they are built.
}

}  // namespace ruvela::sync
