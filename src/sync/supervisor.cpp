/*
 * Resolves the paths of synced items, decides whether ignore rules match a path, and hands out the
 * per-depth scan limits. Nearly every answer comes from the sync database held by the group. Moves
 * in progress override it for live paths, and the compiled ignore rules are kept between calls.
 * The ignore check builds on the base folder look-up, since rules are matched against paths
 * relative to a base folder.
 */
#include "sync/supervisor.h"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "sync/db/sync_db.h"
#include "sync/syncer.h"
#include "utils/log.h"

namespace ruvela::sync {

async::Awaitable<void> Supervisor::_do() { co_await _wait_forever(); }

std::optional<std::string> Supervisor::get_live_path(NodeID synced_id) {
  auto& db = *group().get_var(SYNC_DB);
  // No move in progress: the database's path, in one query.
  if (mv_tracker_.empty()) return db.get_fs_path(synced_id);
  // Names are gathered from the item upwards and joined in reverse: "a.txt", "docs",
  // "/home/u/Sync" gives "/home/u/Sync/docs/a.txt".
  std::vector<std::string> names;
  std::optional<NodeID> current = synced_id;
  for (int step = 0; step < 1000; ++step) {
    // A move in progress shows its new place before the database has it.
    std::optional<FSLocation> location;
    if (auto moved = mv_tracker_.get_moved_location(*current)) {
      location = FSLocation{moved->first, moved->second};
    } else {
      location = db.get_fs_location(*current);
    }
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

void Supervisor::emit_backup_status_changed_evt(NodeID synced_id) {
  auto& db = *group().get_var(SYNC_DB);
  const int backup_root = SyncFlag::EXT | SyncFlag::BACKUP;
  // The flags alone first: every folder's changer asks this as it starts.
  const auto flags = db.nodes.select_one("sync_flags", {{"node_id", synced_id}});
  // Both bits must be set; an item with EXT alone publishes nothing.
  if (!flags || (flags->as<int>() & backup_root) != backup_root) return;
  auto item = db.get_synced_item(synced_id);
  if (!item) return;
  group().hub().publish(SyncedItemStatusChanged{*item, std::nullopt});
}

bool Supervisor::accepts_work() const {
  const auto* syncer = dynamic_cast<const Syncer*>(&group());
  // A group that is not a Syncer has no pause state, so it accepts work.
  return !syncer || !syncer->is_paused();
}

std::optional<std::pair<NodeID, std::string>> Supervisor::find_location(const std::string& path) {
  const std::filesystem::path target(path);
  for (const auto& root : group().get_var(SYNC_DB)->get_synced_roots()) {
    const std::filesystem::path base(root.fs_name);
    // Compares whole path components, so "/data/sync2/a" is not taken to be inside "/data/sync". A
    // path equal to its base yields an empty relative path.
    auto [base_end, target_it] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    if (base_end != base.end()) continue;
    std::filesystem::path rel;
    for (; target_it != target.end(); ++target_it) rel /= *target_it;
    return std::make_pair(root.node_id, rel.string());
  }
  return std::nullopt;
}

void Supervisor::update_ignore_rules() {
  ignore_matcher_.emplace(group().get_var(SYNC_DB)->get_ignore_rules().value_or(""));
}

bool Supervisor::is_ignored(const std::string& path, bool is_dir) {
  if (!ignore_matcher_) update_ignore_rules();
  if (ignore_matcher_->empty()) return false;
  auto location = find_location(path);
  // The base folder itself is never ignored.
  if (!location || location->second.empty()) return false;
  return ignore_matcher_->is_ignored(location->second, is_dir);
}

async::Semaphore& Supervisor::dir_expansion(int depth) {
  // Created on first use and then kept, so scans at one depth always share one semaphore and take
  // no slots from another depth.
  auto& slot = dir_expansion_[depth];
  if (!slot) slot = std::make_unique<async::Semaphore>(dir_expansion_limit);
  return *slot;
}

}  // namespace ruvela::sync
