#include "sync/lifecycle.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "async/cancelled.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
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

}  // namespace

void close_databases(work::WorkGroup& group) {
  close_var(group, SYNC_RDB);
  close_var(group, SYNC_DB);
  close_var(group, LIVE_DB);
}

async::Awaitable<void> Supervisor::_do() { co_await _wait_forever(); }

std::optional<std::string> Supervisor::get_live_path(NodeID synced_id) {
  auto& db = *group().get_var(SYNC_DB);
  std::vector<std::string> names;
  std::optional<NodeID> current = synced_id;
  for (int step = 0; step < 1000; ++step) {
    auto location = db.get_fs_location(*current);
    if (!location) return std::nullopt;
    names.push_back(location->path);
    current = location->parent_id;
    if (!current) {
      std::filesystem::path path;
      for (auto it = names.rbegin(); it != names.rend(); ++it) path /= *it;
      return path.string();
    }
  }
  throw std::runtime_error(fmt::format(
      "Getting the path of {} either results to a cycle or is very long", synced_id));
}

std::optional<std::string> Supervisor::get_cloud_path(NodeID synced_id) {
  return group().get_var(SYNC_DB)->get_cloud_path(synced_id);
}

async::Awaitable<void> PurgeDB::_do() {
  auto& g = group();
  const auto* system = g.get_var(SYSTEM);
  const auto& account = g.get_var(ACCOUNT);
  remove_database_files(system->get_db_uri(account));
  remove_database_files(system->get_live_db_uri(account));
  co_return;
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

  g.set_var(SUPERVISOR, std::dynamic_pointer_cast<Supervisor>(g.start_work<Supervisor>({})));
  co_return;
}

async::Awaitable<void> Boot::_do() { co_return; }

async::Awaitable<void> Pause::_do() {
  auto& g = group();
  co_await g.wait_cancelled_tasks(pause_timeout);
  if (g.has_var(SYNC_DB)) g.get_var(SYNC_DB)->set_paused_storages({});
}

async::Awaitable<void> Resume::_do() {
  if (auto* system = group().get_var(SYSTEM)) system->set_skip_local_scan(false);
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
  co_await decided_.wait();
  auto& g = group();
  auto* system = g.get_var(SYSTEM);
  const auto& account = g.get_var(ACCOUNT);
  if (completed_) {
    system->save_account(account);
    co_return;
  }
  close_databases(g);
  remove_database_files(system->get_db_uri(account));
  remove_database_files(system->get_live_db_uri(account));
}

}  // namespace ruvela::sync
