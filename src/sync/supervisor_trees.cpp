// The supervisor's control of base folders: which are watched, pausing a
// tree whose folder went missing, moving one, and starting new trees.

#include "sync/supervisor.h"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "async/bridge.h"
#include "fs/file_ops.h"
#include "fs/async_fs.h"
#include "sync/changers.h"
#include "sync/db/sync_db.h"
#include "sync/local_intake.h"
#include "utils/log.h"

namespace ruvela::sync {

void Supervisor::watch(const std::string& path) {
  watched_.insert(path);
  ++roots_generation_;
  if (group().has_var(FS)) {
    if (const auto& fs = group().get_var(FS)) fs->add_base_path(path);
  }
}

void Supervisor::unwatch(const std::string& path) {
  watched_.erase(path);
  ++roots_generation_;
  if (group().has_var(FS)) {
    if (const auto& fs = group().get_var(FS)) fs->remove_base_path(path);
  }
}

void Supervisor::pause_tree(const std::string& path, bool add_prompt) {
  if (deleted_origins_.count(path)) {
    WLOG_INFO(*this, "Not pausing as the tree is being deleted: {}", path);
    return;
  }
  WLOG_INFO(*this, "Pausing tree: {}", path);
  unwatch(path);
  for (const auto& task : subtasks().get_all_by(kAssocOriginPath, path)) {
    WLOG_INFO(*this, "Cancelling {}", task->origin());
    task->cancel();
  }
  auto root = group().get_var(SYNC_DB)->get_synced_root(path);
  if (root) {
    if (add_prompt) {
      add_prompt_for_missing_origin(root->node_id, path);
    } else {
      remove_prompt(MissingOriginInfoPrompt, {{"origin_path", path}});
    }
    emit_backup_status_changed_evt(root->node_id);
  }
  WLOG_INFO(*this, "Paused tree: {}", path);
}

void Supervisor::add_prompt_for_missing_origin(NodeID root_id, const std::string& path) {
  new_sub_work<LocateMissingOrigin>(path, {.node_id = root_id, .origin_path = path});
}

async::Awaitable<void> Supervisor::check_synced_roots() {
  std::vector<std::string> paths;
  for (const auto& root : group().get_var(SYNC_DB)->get_synced_roots()) paths.push_back(root.fs_name);
  // One trip to the worker pool: a hung mount holds a worker, never the loop.
  auto probing = async::exec([paths] {
    std::vector<bool> present;
    for (const auto& path : paths) present.push_back(fs::exists(path));
    return present;
  });
  const auto present = co_await probing.wait();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (present[i]) {
      watch(paths[i]);
      remove_prompt(MissingOriginInfoPrompt, {{"origin_path", paths[i]}});
    } else {
      pause_tree(paths[i]);
    }
  }
}

async::Awaitable<void> Supervisor::setup_tree(NodeID root_id, std::string path, bool download_new_children) {
  auto reading = fs::async_get_file_info(path);
  const auto info = co_await std::move(reading);
  if (!info) throw std::runtime_error(fmt::format("Cannot read the folder {}", path));
  const int flags = SyncFlag::PEGGED | (download_new_children ? SyncFlag::DOWNLOAD : 0);
  group().get_var(SYNC_DB)->add_synced_item_from_cl(root_id, FSItem::build(path, *info), flags, FSFlag::TOP);
  watch(path);
}

void Supervisor::move_tree(NodeID root_id, const std::string& old_path, const std::string& new_path) {
  if (!accepts_work()) {
    // Pausing: the tree is looked for again when syncing resumes.
    WLOG_INFO(*this, "Not moving the tree while paused: {} -> {}", old_path, new_path);
    return;
  }
  unwatch(old_path);
  for (const auto& task : subtasks().get_all_by(kAssocOriginPath, old_path)) task->cancel();
  new_sub_work<MoveCloudItem>(new_path, {.synced_id = root_id, .new_parent_id = std::nullopt, .new_name = new_path});
}

std::optional<NodeID> Supervisor::get_synced_id(NodeID root_id, const std::string& rel_path) {
  auto& db = *group().get_var(SYNC_DB);
  NodeID current = root_id;
  std::size_t start = 0;
  while (start <= rel_path.size()) {
    const std::size_t end = std::min(rel_path.find('/', start), rel_path.size());
    const std::string name = rel_path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    std::optional<NodeID> next;
    if (auto* changer = find_changer_work(current)) {
      if (auto* dir = dynamic_cast<ChangeSyncedDir*>(changer)) {
        next = dir->get_moved_synced_id(name);
      } else {
        WLOG_WARNING(*this, "Non-dir work found for {}", rel_path);
        return std::nullopt;
      }
    }
    // A name with more below it is a folder on the way.
    if (!next) next = start <= rel_path.size() ? db.get_fs_folder_child_id(current, name)
                                               : db.get_fs_node_child_id(current, name);
    if (!next) return std::nullopt;
    current = *next;
  }
  return current;
}

void Supervisor::sync_new_tree(NodeID parent_id, const std::string& path, std::optional<int> sync_flags) {
  if (!accepts_work()) throw std::runtime_error("Syncing is paused; resume it to sync " + path);
  new_sub_work<AddCloudItem>(path, {.parent_id = parent_id,
                                    .name = path,
                                    .consider_move = false,
                                    .from_refresh = false,
                                    .sync_flags = sync_flags});
}

void Supervisor::add_backup_tree(NodeID parent_id, const std::string& path) {
  sync_new_tree(parent_id, path, SyncFlag::BACKUP | SyncFlag::UPLOAD);
}

void Supervisor::upload_again_as_new(NodeID synced_id) {
  auto& db = *group().get_var(SYNC_DB);
  auto location = db.get_fs_location(synced_id);
  if (!location || location->is_top()) return;
  NodeID target = *location->parent_id;
  std::shared_ptr<work::Work> topmost_removal;
  for (;;) {
    auto* dir = dynamic_cast<ChangeSyncedDir*>(find_changer_work(target));
    auto removal = dir ? dir->pending_cloud_delete() : nullptr;
    if (!removal) break;
    topmost_removal = removal;
    auto up = db.get_fs_location(target);
    if (!up || up->is_top()) return;  // the whole tree goes: nothing left to hold the file
    target = *up->parent_id;
  }
  if (!topmost_removal) {
    if (auto* changer = get_changer_work(target)) changer->new_op(LocalRefresh{});
    return;
  }
  std::weak_ptr<work::Work> self = shared_from_this();
  topmost_removal->task().add_done_callback([self, target] {
    auto sup = std::dynamic_pointer_cast<Supervisor>(self.lock());
    if (!sup) return;
    if (auto* changer = sup->get_changer_work(target)) changer->new_op(LocalRefresh{});
  });
}

}  // namespace ruvela::sync
