// The works that make the cloud, or the sync state, follow the disk:
// MoveCloudItem (a local rename or move is one rename or move of the same
// cloud item: no upload, no trash), RemoveCloudItem (a local deletion trashes
// the cloud item after a short delay, unless the deletion turns out to be
// half of a move), UnsyncItem and IgnoreLocalItem (the item leaves sync; the
// cloud is untouched).

#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "async/cancelled.h"
#include "cloud/account_records.h"
#include "cloud/errors.h"
#include "core/settings.h"
#include "fs/async_fs.h"
#include "fs/naming.h"
#include "sync/changers.h"
#include "sync/file_works.h"
#include "sync/syncer.h"
#include "sync/syncer_system.h"
#include "sync/work_access.h"
#include "utils/log.h"

namespace ruvela::sync {

namespace {

// Flags as a move compares them: a partially synced folder counts as synced.
int move_flags(int flags) { return (flags & SyncFlag::PEG) ? SyncFlag::SYNCED : (flags & ~SyncFlag::EXT); }

// The local item and everything below it leave the sync database, each
// keeping its flags as its pending choice; once the item's changer ended (a
// pending item is skipped by choices), the parent's changer downloads them
// again from the cloud.
void download_again(const work::Work& w, NodeWork* changer, const SyncedItem& item) {
  auto& db = sync_db_of(w);
  const auto subtree = db.get_fs_subtree(item.node_id);
  for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) {
    const auto node = db.get_node_choice(*it);
    const int flags = node ? node->sync_flags : item.sync_flags;
    db.delete_synced_item_from_fs(*it);
    db.save_node_choice(*it, SyncChoice{flags, std::nullopt});
  }
  if (!item.parent_id) return;
  const NodeID parent = *item.parent_id;
  std::weak_ptr<work::Work> sup = supervisor_of_work(w).shared_from_this();
  auto post = [sup, parent] {
    auto s = std::dynamic_pointer_cast<Supervisor>(sup.lock());
    if (!s) return;
    if (auto* changer = s->get_changer_work(parent)) changer->new_op(ChoiceChange{});
  };
  if (changer) {
    changer->as_work().task().add_done_callback(post);
  } else {
    post();
  }
}

// The MISSING_FILE_BEHAVIOR setting says UNSYNC.
bool missing_file_unsyncs(const work::Work& w) {
  const auto* syncer = dynamic_cast<const Syncer*>(&w.group());
  const auto& settings = syncer ? syncer->system().settings() : nullptr;
  if (!settings) return false;
  const auto value = settings->get_setting(core::AppSetting::MISSING_FILE_BEHAVIOR);
  return value && value->is_string() &&
         value->get<std::string>() == utils::to_text(core::MissingFileBehavior::UNSYNC);
}

// New cloud items of the folder that the moved item's name now meets (made
// in the cloud under that name while the local item took it): each was left
// for the local item of its name to adopt, which it did not, being a synced
// item moved there. They are added again, to be downloaded beside it.
void add_others_named(const work::Work& w, NodeID parent_id, NodeID moved_id, const std::string& name) {
  auto& cloud = cloud_service_of(w);
  for (const auto& child : sync_db_of(w).get_new_cl_child_choices(parent_id)) {
    if (child.node_id != moved_id && cloud.get_local_name(child._asCloudItem()) == name) {
      post_op(w, parent_id, CloudAdd{child.cl_name, child.node_id});
    }
  }
}

}  // namespace

// ---- MoveCloudItem ----

async::Awaitable<void> MoveCloudItem::_do() {
  auto& db = sync_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  auto& cloud = cloud_service_of(*this);
  const NodeID id = synced_id();
  const auto item = db.get_synced_item(id);
  if (!item) throw work::Drop("No synced file in DB");
  const std::string new_name = *params_.new_name;
  const bool parent_change = params_.new_parent_id->has_value() && **params_.new_parent_id != item->parent_id;
  const std::optional<NodeID> dest_parent = parent_change ? *params_.new_parent_id : item->parent_id;
  // Until it ends (also while it waits to try again), paths below the item
  // resolve to its new place, and the name it left is free. The work's
  // task exists once the body has yielded: until then a run that ends takes
  // the item out of the tracker itself.
  struct Tracked {
    Supervisor& sup;
    NodeID id;
    const bool& handed;
    ~Tracked() {
      if (!handed) sup.mv_tracker().untrack(id);
    }
  } tracked{sup, id, tracked_};
  if (dest_parent && !item->is_top()) sup.mv_tracker().track(id, *dest_parent, new_name);

  const auto path = sup.get_live_path(id);
  if (!path) throw work::Drop("Path is gone");
  auto reading = fs::async_get_file_info(*path);
  const auto info = co_await std::move(reading);
  if (!tracked_) {
    tracked_ = true;
    task().add_done_callback([weak = static_cast<work::Work&>(sup).weak_from_this(), id] {
      if (auto s = std::dynamic_pointer_cast<Supervisor>(weak.lock())) s->mv_tracker().untrack(id);
    });
  }
  if (!info) throw work::Drop("File is gone");
  if (sup.is_ignored(*path, info->is_dir())) {
    post_op(*this, id, LocalIgnore{});
    throw work::Drop("Path is ignored");
  }

  std::optional<cloud::ParentMove> parent_move;
  std::optional<SyncedItem> new_parent;
  if (parent_change) {
    new_parent = db.get_synced_item(**params_.new_parent_id);
    if (!new_parent) {
      WLOG_ERROR(*this, "New parent {} is missing", **params_.new_parent_id);
      throw work::Drop("New parent is missing");
    }
    const auto old_parent = item->parent_id ? db.get_cl_node(*item->parent_id) : std::nullopt;
    parent_move = cloud.parent_move(old_parent ? std::optional(old_parent->cl_id) : std::nullopt, new_parent->cl_id);
    const int dest_flags = move_flags(new_parent->sync_flags);
    if (!parent_move || !(dest_flags & SyncFlag::UPLOAD) || dest_flags != move_flags(item->sync_flags)) {
      // Deleted here, added there.
      post_op(*this, id, LocalDelete{*info, false});
      post_op(*this, new_parent->node_id, LocalAdd{new_name, false});
      throw work::Drop(parent_move ? "Item is moved across incompatible sync configurations"
                                   : "Item is not movable on the cloud");
    }
  }

  const std::string stored_name =
      item->is_top() ? std::filesystem::path(item->fs_name).filename().string() : item->fs_name;
  const std::string name_now = item->is_top() ? std::filesystem::path(new_name).filename().string() : new_name;
  std::optional<std::string> new_cl_name;
  std::string fs_name = item->fs_name;
  if (stored_name != name_now) {
    if (item->sync_flags & SyncFlag::UPLOAD) {
      const auto cl_name = cloud.get_cloud_name(name_now, item->_asCloudItem());
      if (cl_name != item->cl_name) new_cl_name = cl_name;
    }
    fs_name = new_name;
  }

  if (dest_parent && !item->is_top()) {
    const auto existing = db.get_fs_node_child_id(*dest_parent, name_now);
    // The item synced under that name is itself being moved away (the name
    // was freed by a rename a moment before): no collision.
    const auto away = existing ? sup.mv_tracker().get_moved_location(*existing) : std::nullopt;
    const bool leaving = away && (away->first != *dest_parent || away->second != name_now);
    if (existing && *existing != id && !leaving) {
      // The move landed on an item that is synced already.
      if (item->fs_type == fs::FileType::DIR) {
        for (const auto& child : db.get_synced_children(id)) post_op(*this, *existing, LocalMove{child.fs_name, child.node_id});
        db.commit_choice(id, SyncFlag::UNSYNCED);
      } else {
        post_op(*this, id, LocalDelete{*info, false});
        post_op(*this, *existing, LocalModify{});
      }
      throw work::Complete("Moved onto an item that is synced already");
    }
  }

  std::optional<FullCloudResource> res;
  if ((parent_move || new_cl_name) && !is_special_node_id(id)) {
    enum class Failure { NONE, DENIED, GONE } failure = Failure::NONE;
    try {
      auto moving = cloud.move_file(item->cl_id, parent_move, new_cl_name);
      res = co_await std::move(moving);
    } catch (const cloud::InsufficientPermissions&) {
      failure = Failure::DENIED;
    } catch (const cloud::NotFound&) {
      failure = Failure::GONE;
    }
    if (failure == Failure::GONE) {
      // Deleted in the cloud before its deletion was heard of. The record
      // still follows the local item, so that the deletion, when it comes,
      // reaches it where it now is (keeping local edits in it) instead of
      // finding nothing at the old path and leaving it unrecorded.
      db::Fields local_fields;
      if (parent_change) local_fields.emplace_back("parent_id", **params_.new_parent_id);
      db.update_synced_item(id, local_fields, {{"fs_name", fs_name}}, {});
      throw work::Drop("Cloud item no longer exists");
    }
    if (failure == Failure::DENIED) {
      auto& node = prompt_node(*this, id, node_work());
      auto prompt = node.add_prompt(Prompt::create(
          CloudPermissionErrorPrompt,
          {{"action", parent_change ? "move" : "rename"},
           {"name", name_now},
           {"parent_name", new_parent ? std::optional(new_parent->cl_name) : std::nullopt}},
          id));
      const auto chosen = co_await prompt->wait();
      (void)chosen;
      throw work::Retry("Retrying after CloudPermissionErrorPrompt");
    }
  }

  // Recorded before the resource is applied, so that applying it finds the
  // item where it now is, with its new name.
  db::Fields node_fields;
  if (parent_change) node_fields.emplace_back("parent_id", **params_.new_parent_id);
  db::Fields cl_fields;
  if (res) {
    // The name synced, not the reply's: a reply with another name is a
    // cloud rename not yet heard of, and applying the resource below then
    // renames the local item after it (recorded as synced, it never was).
    cl_fields = {{"cl_name", new_cl_name.value_or(item->cl_name)}, {"cl_mtime", res->cl_mtime}};
  }
  db.update_synced_item(id, node_fields, {{"fs_name", fs_name}}, cl_fields);
  if (res) {
    cloud.publish_resource(*res);
    cloud.process_resource(*res);
  }
  if (item->is_top()) sup.watch(new_name);
  if (dest_parent && !item->is_top() && (parent_change || stored_name != name_now)) {
    add_others_named(*this, *dest_parent, id, name_now);
  }
  if (*params_.rescan && item->fs_type == fs::FileType::DIR) post_op(*this, id, LocalRefresh{});
}

// ---- RemoveCloudItem ----

async::Awaitable<void> RemoveCloudItem::_do() {
  auto& db = sync_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  // Progress is tied to the work's task, which exists once the body yields.
  auto yielding = yield_once();
  co_await std::move(yielding);
  const NodeID id = synced_id();
  auto item = db.get_synced_item(id);
  if (!item) throw work::Drop("No synced file in DB");
  if (is_special_node_id(id)) {
    if (const auto path = sup.get_live_path(id)) sup.pause_tree(*path);
    throw work::Drop("Special node tree was deleted");
  }
  // The changer recorded the deletion for pairing with an addition; an
  // addition of the same item meanwhile makes this a move.
  const bool tracked = sup.del_tracker().is_tracked(id);
  // Counted with the burst it belongs to from now; a deletion that a move
  // reclaims stops counting.
  auto ticket = sup.deletion_guard().enter(RemovalSide::CLOUD, id, [&sup, id, tracked] {
    return !tracked || sup.del_tracker().is_tracked(id);
  });
  const auto cloud_path = db.get_cloud_path(id).value_or(item->cl_name);
  _begin_remove(cloud_path, item->fs_type == fs::FileType::DIR);
  auto waiting = _wait(*params_.missing_file ? remove_delay_for_missing : remove_delay);
  co_await std::move(waiting);
  _end_remove(cloud_path);
  if (tracked && !sup.del_tracker().is_tracked(id)) throw work::Drop("Deleted item was reclaimed as part of a move");

  item = db.get_synced_item(id);
  if (!item) throw work::Drop("No synced file in DB (2)");
  const auto path = sup.get_live_path(id);
  if (!path) throw work::Drop("Path is gone");
  auto reading = fs::async_get_file_info(*path);
  const auto now = co_await std::move(reading);
  if (now && now->type == item->fs_type) {
    if (now->is_dir()) {
      post_op(*this, id, LocalRefresh{});
    } else {
      post_op(*this, id, LocalModify{});
    }
    throw work::Drop("Local item to be deleted still exists");
  }
  if (*params_.missing_file && !is_one_way_syncing(item->sync_flags) && missing_file_unsyncs(*this)) {
    // The user chose that items a scan finds missing leave sync instead.
    NodeWork* node = node_work();
    if (!node) node = &sup;
    node->new_sub_work<UnsyncItem>("", {.synced_id = id});
    throw work::Drop("Item will be unsynced instead");
  }
  auto deciding = sup.deletion_guard().admit(ticket);
  switch (co_await std::move(deciding)) {
    case MassDeletionGuard::Verdict::REMOVE:
      break;
    case MassDeletionGuard::Verdict::KEPT_WITH_FOLDER:
      throw work::Drop("Kept with its folder");
    case MassDeletionGuard::Verdict::KEEP:
      download_again(*this, node_work(), *item);
      throw work::Complete("Kept: downloading it again");
  }

  std::vector<async::Task<bool>> children;
  for (NodeID child : db.get_synced_child_node_ids(id)) {
    auto* changer = sup.get_changer_work(child);
    if (!changer) continue;
    if (auto w = changer->new_op(LocalDelete{std::nullopt, false})) children.push_back(w->task());
  }
  auto joining = wait_all(std::move(children));
  co_await std::move(joining);

  const std::filesystem::path parent_folder = std::filesystem::path(*path).parent_path();
  auto probing = fs::async_exists(parent_folder);
  const bool parent_there = co_await std::move(probing);
  if (parent_there) {
    auto removing = remove_in_cloud(*item, *path);
    co_await std::move(removing);
  }
  if (auto* node = dynamic_cast<NodeWork*>(sup.find_changer_work(id))) node->clear_prompts();
  if (item->is_top()) sup.discard_tree(*path);
  auto again = fs::async_get_file_info(*path);
  const auto after = co_await std::move(again);
  if ((!after || after->type != item->fs_type) && db.has_fs_node(id)) db.delete_synced_item_from_fs(id);
}

async::Awaitable<void> RemoveCloudItem::remove_in_cloud(SyncedItem item, std::string path) {
  auto& db = sync_db_of(*this);
  auto& cloud = cloud_service_of(*this);
  const NodeID id = item.node_id;
  if (item.parent_id && (*item.parent_id == SpecialNodeID::SHARED || *item.parent_id == SpecialNodeID::TEAM)) {
    db.delete_synced_item_from_fs(id);
    co_return;
  }
  if (!(item.sync_flags & SyncFlag::UPLOAD)) {
    WLOG_INFO(*this, "Item deleted is/inside a C2L 1-way sync target");
    if (item.is_top() || item.parent_id == SpecialNodeID::MAIN) co_return;
    // Downloaded again: the cloud is not changed from a download-only place.
    download_again(*this, node_work(), item);
    throw work::Complete("Re-downloading");
  }
  if (item.fs_type != fs::FileType::DIR) {
    auto getting = cloud.get_file(item.cl_id);
    const auto fresh = co_await std::move(getting);
    bool edited = false;
    if (fresh) {
      auto checking = _is_edited_in_cloud(item, *fresh);
      edited = co_await std::move(checking);
    }
    if (edited) {
      // Edited in the cloud since it was synced: a conflict.
      cloud.process_resource(*fresh);
      auto resolving = resolve_conflict(ConflictCase::LOCAL_DELETE_CLOUD_EDIT, item);
      const auto outcome = co_await std::move(resolving);
      if (!outcome.keep_local) {
        auto restoring = restore_from_cloud(item, path, fresh->_asCloudItem());
        co_await std::move(restoring);
        throw work::Drop("Done re-downloading");
      }
    }
  }
  auto probing = fs::async_exists(path);
  if (co_await std::move(probing)) co_return;
  const auto choice = db.get_node_choice(id);
  if (!choice || choice->current_sync_flags() == SyncFlag::UNSYNCED) co_return;
  const auto parent = item.parent_id ? db.get_cl_node(*item.parent_id) : std::nullopt;
  _begin_remove(path, item.fs_type == fs::FileType::DIR);
  bool denied = false;
  try {
    // The cloud's trash, never a permanent deletion: it can be restored.
    auto trashing = cloud.trash_file(item.cl_id, parent ? std::optional(parent->cl_id) : std::nullopt);
    co_await std::move(trashing);
  } catch (const cloud::NotFound&) {
    // Gone already.
  } catch (const cloud::InsufficientPermissions&) {
    denied = true;
  }
  _end_remove(path);
  if (denied) {
    auto& node = prompt_node(*this, id, node_work());
    auto prompt = node.add_prompt(
        Prompt::create(CloudPermissionErrorPrompt, {{"action", "remove"}, {"name", item.cl_name}}, id));
    const auto chosen = co_await prompt->wait();
    (void)chosen;
    throw work::Retry("Retrying after CloudPermissionErrorPrompt");
  }
  db.delete_synced_item_from_fs(id);
  cloud.trigger_poll_changes();
}

async::Awaitable<bool> RemoveCloudItem::_is_edited_in_cloud(SyncedItem item, FullCloudResource fresh) {
  co_return is_cloud_change(item._asCloudItem(), fresh._asCloudItem());
}

async::Awaitable<void> RemoveCloudItem::restore_from_cloud(SyncedItem item, std::string path, CloudItem cl_item) {
  auto& db = sync_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  auto acquiring = sup.file_access().acquire();
  auto permit = co_await std::move(acquiring);
  const std::string folder = std::filesystem::path(path).parent_path().string();
  auto sub_naming = Syncer::get_dl_sub_name(cl_item, folder);
  const std::string sub_name = co_await std::move(sub_naming);
  const std::string sub_path = fs::join_name(folder, sub_name).string();
  auto downloading = _download(item.parent_id.value_or(item.node_id), sub_path, cl_item, false);
  const bool complete = co_await std::move(downloading);
  if (!complete) {
    if (syncer_paused(*this)) throw work::Drop("Syncing has been paused");
    throw work::Retry("Interrupted but not paused or expired");
  }
  std::exception_ptr unplaced;
  try {
    auto placing = fs::async_rename_noreplace(sub_path, path);
    co_await std::move(placing);
  } catch (...) {
    unplaced = std::current_exception();
  }
  if (unplaced) {
    // A new local item took the name meanwhile (or the folder went): the
    // download goes, not left behind as a temporary file; the next try
    // finds what is there now.
    if (!async::is_cancellation(unplaced)) {
      auto discarding = discard_download(sub_path);
      co_await std::move(discarding);
    }
    std::rethrow_exception(unplaced);
  }
  std::exception_ptr ignored;
  try {
    auto setting = fs::async_set_mtime(path, cl_item.cl_mtime);
    co_await std::move(setting);
  } catch (...) {
    ignored = std::current_exception();
    WLOG_WARNING(*this, "Permission error while modifying {:?} mtime", path);
  }
  auto reading = fs::async_get_file_info(path);
  const auto info = co_await std::move(reading);
  if (!info) throw work::Retry("The restored file vanished");
  db.update_synced_item(item.node_id, {},
                        {{"fs_mtime", info->mtime}, {"fs_size", info->size}, {"fs_ino", info->node_id}},
                        {{"cl_mtime", cl_item.cl_mtime}, {"cl_size", cl_item.cl_size},
                         {"cl_checksum", cl_item.cl_checksum}});
  // Renamed in the cloud too (heard of before the deletion, or while it
  // waited): the restored file takes the cloud's name once this removal ends.
  if (cl_item.cl_name != item.cl_name) post_op(*this, item.node_id, CloudRename{});
}

// ---- UnsyncItem, IgnoreLocalItem ----

async::Awaitable<void> UnsyncItem::_do() {
  auto& db = sync_db_of(*this);
  const NodeID id = synced_id();
  const auto item = db.get_synced_item(id);
  if (!item) throw work::Drop("No synced item in DB");
  if (is_one_way_syncing(item->sync_flags)) throw work::Drop("Item is 1-way synced");
  // The folders above become partially synced: each child keeps its own choice.
  for (auto parent = item->parent_id; parent;) {
    const auto node = db.get_node_choice(*parent);
    if (!node || (node->sync_flags & SyncFlag::PEG)) break;
    db.update_synced_item(*parent, {{"sync_flags", node->sync_flags | SyncFlag::PEG}});
    parent = node->parent_id;
  }
  // Depth first: children leave before their folder. Local files stay.
  std::vector<NodeID> order;
  std::vector<NodeID> stack{id};
  while (!stack.empty()) {
    const NodeID next = stack.back();
    stack.pop_back();
    order.push_back(next);
    for (const auto& child : db.get_synced_children(next)) {
      if (!child.is_top()) stack.push_back(child.node_id);
    }
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    db.delete_synced_item_from_fs(*it);
    db.commit_choice(*it, SyncFlag::UNSYNCED);
  }
  co_return;
}

async::Awaitable<void> IgnoreLocalItem::_do() {
  auto& db = sync_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  const NodeID id = synced_id();
  if (!db.get_synced_item(id)) throw work::Drop("No synced item in DB");
  std::vector<async::Task<bool>> children;
  for (NodeID child : db.get_synced_child_node_ids(id)) {
    auto* changer = sup.get_changer_work(child);
    if (!changer) continue;
    if (auto w = changer->new_op(LocalIgnore{})) children.push_back(w->task());
  }
  auto joining = wait_all(std::move(children));
  co_await std::move(joining);
  // Local files stay, and the cloud is untouched: the item only leaves sync.
  db.commit_choice(id, SyncFlag::UNSYNCED);
  db.delete_synced_item_from_fs(id);
}

}  // namespace ruvela::sync
