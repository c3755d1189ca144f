#include "sync/lifecycle.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "async/bridge.h"
#include "async/cancelled.h"
#include "sync/cloud_intake.h"
#include "sync/cloud_service.h"
#include "fs/blocking.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
#include "sync/local_intake.h"
#include "sync/prompts.h"
#include "sync/sync_preferences.h"
#include "sync/syncer_system.h"
#include "utils/log.h"

namespace ruvela::sync {

namespace {

// The folder of a database file, private to the user.
void make_private_parent(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) throw std::system_error(ec, "create folder " + file.parent_path().string());
  ::chmod(file.parent_path().c_str(), 0700);
}

// A database file and its companions: a "-wal" left beside a new file of the
// same name would be read as part of it.
void remove_database_files(const std::filesystem::path& file) {
  fs::note_blocking_call();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    std::filesystem::remove(file.string() + suffix, ec);
    if (ec) RLOG_WARNING("Cannot delete {}{}: {}", file.string(), suffix, ec.message());
  }
}

template <class T>
void close_var(work::WorkGroup& group, const work::GroupVar<std::shared_ptr<T>>& key) {
  if (!group.has_var(key)) return;
  if (const auto& db = group.get_var(key)) db->close();
}

// Starts a new watch service under the supervisor and sets FS.
void launch_file_system(work::WorkGroup& g) {
  const auto& supervisor = g.get_var(SUPERVISOR);
  auto fs = supervisor->start_sub_work<FileSystem>({}, {{kAssocServiceClass, std::string(FileSystem::kName)}});
  g.set_var(FS, std::dynamic_pointer_cast<FileSystem>(fs));
}

}  // namespace

void close_databases(work::WorkGroup& group) {
  close_var(group, SYNC_RDB);
  close_var(group, SYNC_DB);
  close_var(group, LIVE_DB);
}

// Deletes both database files of the account on the worker pool.
static async::Awaitable<void> remove_account_databases(work::WorkGroup& g) {
  const auto* system = g.get_var(SYSTEM);
  const auto& account = g.get_var(ACCOUNT);
  auto removal = async::exec([db = system->get_db_uri(account), live = system->get_live_db_uri(account)] {
    remove_database_files(db);
    remove_database_files(live);
  });
  co_await removal.wait();
}

async::Awaitable<void> PurgeDB::_do() {
  auto removal = remove_account_databases(group());
  co_await std::move(removal);
}

async::Awaitable<void> Load::_do() {
  auto& g = group();
  const auto* system = g.get_var(SYSTEM);
  const auto& account = g.get_var(ACCOUNT);

  const std::filesystem::path db_path = system->get_db_uri(account);
  make_private_parent(db_path);
  SyncDBInstaller(db_path).install();
  g.set_var(SYNC_DB, std::make_shared<SyncDB>(db_path));
  g.set_var(SYNC_RDB, std::make_shared<SyncDB>(db_path, SyncDB::reader_options()));

  const std::filesystem::path live_path = system->get_live_db_uri(account);
  make_private_parent(live_path);
  LiveDBInstaller(live_path).install();
  g.set_var(LIVE_DB, std::make_shared<LiveDB>(live_path));

  auto supervisor = std::dynamic_pointer_cast<Supervisor>(g.start_work<Supervisor>({}));
  g.set_var(SUPERVISOR, supervisor);
  // Services, in launch order.
  auto prefs = supervisor->start_sub_work<SyncPreferences>({}, {{kAssocServiceClass, std::string(SyncPreferences::kName)}});
  g.set_var(SYNC_PREFS, std::dynamic_pointer_cast<SyncPreferences>(prefs));
  launch_file_system(g);
  // The provider's cloud service, when it has one (test syncers may not).
  if (g.provides<CloudService>()) {
    auto cloud = supervisor->start_sub_work<CloudService>({}, {{"service_class", std::string(CloudService::kName)}});
    g.set_var(CLOUD, std::shared_ptr<CloudHooks>(std::dynamic_pointer_cast<CloudService>(cloud)));
  }
  co_return;
}

namespace {

// Watches every base folder, starts the watcher and the event handler.
void start_watching(work::WorkGroup& g) {
  const auto& supervisor = g.get_var(SUPERVISOR);
  for (const auto& root : g.get_var(SYNC_DB)->get_synced_roots()) supervisor->watch(root.fs_name);
  g.get_var(FS)->start_watching();
  supervisor->start_sub_work<HandleFSEvents>({}, {{kAssocServiceClass, std::string(HandleFSEvents::kName)}});
}

void cancel_service(Supervisor& supervisor, std::string_view kind) {
  for (const auto& task : supervisor.subtasks().get_all_by(kAssocServiceClass, std::string(kind))) task->cancel();
}

constexpr const char* kCloudPolling = "CloudPolling";

std::shared_ptr<CloudService> cloud_service(work::WorkGroup& g) {
  return g.has_var(CLOUD) ? std::dynamic_pointer_cast<CloudService>(g.get_var(CLOUD)) : nullptr;
}

// Starts the cloud intake and polls the change feed of every synced top:
// the main drive's (which also carries "Shared with me"), and each shared
// drive's that holds a base folder.
void start_cloud_intake(work::WorkGroup& g) {
  auto cloud = cloud_service(g);
  if (!cloud) return;
  const auto& supervisor = g.get_var(SUPERVISOR);
  supervisor->start_sub_work<HandleCloudUpdates>({}, {{"service_class", std::string(HandleCloudUpdates::kName)}});
  // The tops are known once the service has set up the base nodes.
  auto polling = async::spawn([](std::shared_ptr<CloudService> cloud,
                                 std::shared_ptr<SyncDB> db) -> async::Awaitable<void> {
    co_await cloud->wait_to_setup();
    if (auto main = db->get_cl_node(SpecialNodeID::MAIN)) cloud->polling_add(main->cl_id);
    for (const auto& root : db->get_synced_roots()) cloud->polling_add_for_root(root.node_id);
    cloud->resume_polling();
  }(cloud, g.get_var(SYNC_DB)));
  supervisor->subtasks().add(polling, {{"service_class", std::string(kCloudPolling)}});
}

}  // namespace

async::Awaitable<void> Boot::_do() {
  start_watching(group());
  start_cloud_intake(group());
  co_return;
}

async::Awaitable<void> Pause::_do() {
  // The syncer reads as paused from here on (Syncer::pause), so nothing that
  // still arrives starts work; the intake stops before the works are
  // cancelled, so no event is turned into work while they end.
  auto& g = group();
  if (g.has_var(SUPERVISOR)) {
    auto& supervisor = *g.get_var(SUPERVISOR);
    cancel_service(supervisor, HandleFSEvents::kName);
    cancel_service(supervisor, FileSystem::kName);
    cancel_service(supervisor, HandleCloudUpdates::kName);
    cancel_service(supervisor, kCloudPolling);
    if (auto cloud = cloud_service(g)) cloud->pause_polling();
    supervisor.cancel_syncing_works();
  }
  co_await g.wait_cancelled_tasks(pause_timeout);
  if (g.has_var(SYNC_DB)) g.get_var(SYNC_DB)->set_paused_storages({});
}

async::Awaitable<void> Resume::_do() {
  auto& g = group();
  if (auto* system = g.get_var(SYSTEM)) system->set_skip_local_scan(false);
  launch_file_system(g);
  g.get_var(SUPERVISOR)->remove_prompt(MissingOriginInfoPrompt);
  start_watching(g);
  start_cloud_intake(g);
  co_return;
}

async::Awaitable<void> Halt::_do() {
  auto& g = group();
  if (g.has_var(SUPERVISOR)) {
    if (auto supervisor = g.get_var(SUPERVISOR)) {
      auto task = supervisor->task();
      task.cancel();
      try {
        co_await task.wait();
      } catch (const async::Cancelled&) {
      }
    }
  }
  co_await g.wait_cancelled_tasks(halt_timeout);
  close_databases(g);
}

void Setup::complete() {
  completed_ = true;
  decided_.set();
}

void Setup::abort() {
  completed_ = false;
  decided_.set();
}

async::Awaitable<void> Setup::_do() {
  // The base cloud nodes exist before the user's choices are carried out.
  if (auto cloud = cloud_service(group())) {
    auto setting_up = cloud->wait_to_setup();
    co_await std::move(setting_up);
  }
  co_await decided_.wait();
  auto& g = group();
  auto* system = g.get_var(SYSTEM);
  const auto& account = g.get_var(ACCOUNT);
  if (completed_) {
    system->save_account(account);
    co_return;
  }
  close_databases(g);
  auto removal = remove_account_databases(g);
  co_await std::move(removal);
}

}  // namespace ruvela::sync
