#include "sync/changers.h"

#include "sync/cloud_service.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "async/bridge.h"
#include "async/cancelled.h"
#include "fs/file_ops.h"
#include "fs/async_fs.h"
#include "fs/errors.h"
#include "sync/db/sync_db.h"
#include "sync/local_intake.h"
#include "sync/sync_preferences.h"
#include "sync/syncer.h"
#include "utils/log.h"

namespace ruvela::sync {

// ---- ChangeSyncedItem ----

Supervisor& ChangeSyncedItem::supervisor() const { return *as_work().group().get_var(SUPERVISOR); }

SyncDB& ChangeSyncedItem::db() const { return *as_work().group().get_var(SYNC_DB); }

std::shared_ptr<work::Work> ChangeSyncedItem::new_op(const Operation& op) {
  if (auto* syncer = dynamic_cast<Syncer*>(&as_work().group()); syncer && syncer->is_paused()) return nullptr;
  return handle(op);
}

std::shared_ptr<work::Work> ChangeSyncedItem::pending(std::string_view op) const {
  return as_work().subtasks().first_pending_work(kAssocOp, std::string(op));
}

void ChangeSyncedItem::track_deletion(const std::shared_ptr<work::Work>& removal,
                                      const std::optional<fs::FileInfo>& file_info) {
  if (!removal) return;
  auto& sup = supervisor();
  // The item's last known information: the event's, else the stored one.
  // The event's is read from the path after the fact: when another file
  // has taken the path meanwhile (renamed onto the name a moment later), it
  // describes that file, not this item, and is not used.
  std::optional<fs::FileInfo> info = file_info;
  const auto stored = db().get_fs_node(synced_id_);
  if (!stored) return;
  if (!info || info->node_id != stored->fs_ino || info->type != stored->fs_type) info = stored->file_info();
  const std::string name = stored->fs_flags == FSFlag::TOP ? std::filesystem::path(stored->fs_name).filename().string()
                                                           : stored->fs_name;
  sup.del_tracker().track(synced_id_, name, *info);
  const NodeID id = synced_id_;
  std::weak_ptr<Supervisor> weak = as_work().group().get_var(SUPERVISOR);
  removal->task().add_done_callback([weak, id] {
    if (auto s = weak.lock()) s->del_tracker().untrack(id);
  });
}

void ChangeSyncedItem::repost_when_done(const std::shared_ptr<work::Work>& work, const Operation& op) {
  std::weak_ptr<work::Work> self = as_work().shared_from_this();
  const NodeID id = synced_id_;
  auto* group = &as_work().group();
  work->task().add_done_callback([self, op, id, group] {
    if (!self.lock()) return;
    // Through the registry: this changer may be ending, and then a new one
    // takes the operation.
    if (!group->has_var(SUPERVISOR)) return;
    if (auto* changer = group->get_var(SUPERVISOR)->get_changer_work(id)) changer->new_op(op);
  });
}

async::Awaitable<void> ChangeSyncedItem::run_changer() {
  // The frame may be destroyed when its syncer is already gone (the syncer
  // ended and its last tasks are torn down after it): then there is no
  // registry left to leave.
  struct Leave {
    ChangeSyncedItem& changer;
    std::weak_ptr<Syncer> syncer;
    bool of_syncer;
    ~Leave() {
      if (of_syncer && syncer.expired()) return;
      if (changer.as_work().group().has_var(SUPERVISOR)) {
        changer.supervisor().finish_work(changer.synced_id_, &changer.as_work());
      }
    }
  };
  auto* syncer = dynamic_cast<Syncer*>(&as_work().group());
  Leave leave{*this, syncer ? syncer->weak_from_this() : std::weak_ptr<Syncer>(), syncer != nullptr};
  // A changer is created on demand and handed its first operation in the
  // same turn of the loop: let that turn end before looking at the set.
  co_await async::sleep(0);
  // Work added while the last one ended keeps the changer going.
  do {
    co_await as_work().subtasks().join();
    start_waiting();
  } while (!as_work().subtasks().empty());
  on_complete();
}

// ---- ChangeSyncedReg ----

namespace {

// A local change overtakes a download of cloud changes: the download ends,
// and its temporary file with it.
void supersede(work::Work& w) {
  if (auto* download = dynamic_cast<ModifyLocalReg*>(&w)) {
    download->supersede();
  } else {
    w.task().cancel();
  }
}

}  // namespace

std::shared_ptr<work::Work> ChangeSyncedReg::handle(const Operation& op) {
  const NodeID id = synced_id_;
  if (const auto* o = std::get_if<LocalDelete>(&op)) {
    if (auto w = pending(LocalDelete::kName)) {
      repost_when_done(w, op);
      return w;
    }
    // A local deletion wins over a pending download of cloud changes. Should
    // the deletion turn out to be a move, the download is made again at the
    // new place once the move is settled (a gone item drops it).
    const auto overtaken = pending(CloudModify::kName);
    if (overtaken) supersede(*overtaken);
    auto removal = start_for<RemoveCloudItem>(LocalDelete::kName, {.synced_id = id, .file_info = o->file_info,
                                                              .missing_file = o->missing_file});
    track_deletion(removal, o->file_info);
    if (overtaken && removal) repost_when_done(removal, CloudModify{});
    return removal;
  }
  if (std::holds_alternative<LocalModify>(op)) {
    bool overtaken = false;
    if (auto w = pending(CloudModify::kName)) {
      // A forced download (the cloud version was chosen) has the last word.
      if (as_work().subtasks().get_assoc(&w->task().core(), kAssocOverwrite) == work::AssocValue(std::int64_t{1})) {
        return nullptr;
      }
      // The download is being put in place: the change seen is most likely
      // that move. It is looked at again against the new record.
      if (const auto* download = dynamic_cast<const ModifyLocalReg*>(w.get()); download && download->placing()) {
        repost_when_done(w, op);
        return w;
      }
      supersede(*w);
      overtaken = true;
    }
    // An overtaken download is made again once the local change is settled:
    // a change that was none (the file as recorded) uploads nothing, and the
    // cloud edit would be lost; after a real upload it finds nothing new.
    for (std::string_view busy : {LocalDelete::kName, LocalModify::kName}) {
      if (auto w = pending(busy)) {
        repost_when_done(w, op);
        if (overtaken) repost_when_done(w, CloudModify{});
        return w;
      }
    }
    auto upload = start_for<ModifyCloudReg>(LocalModify::kName, {.synced_id = id});
    if (overtaken && upload) repost_when_done(upload, CloudModify{});
    return upload;
  }
  if (std::holds_alternative<LocalIgnore>(op)) return start_for<IgnoreLocalItem>(LocalIgnore::kName, {.synced_id = id});
  if (std::holds_alternative<CloudRename>(op) || std::holds_alternative<CloudMove>(op)) {
    if (auto w = pending(LocalDelete::kName)) {
      // Not taken by a deleted item (see takes_move). A cloud rename waits
      // for the removal instead: the item may stay (restored after a
      // conflict with a cloud edit, or its deletion half of a move) and then
      // takes the cloud's name; once removed, nothing follows.
      if (!std::holds_alternative<CloudRename>(op)) return nullptr;
      repost_when_done(w, op);
      return w;
    }
    const std::string_view name = op_name(op);
    if (auto w = pending(name)) {
      repost_when_done(w, op);
      return w;
    }
    if (const auto* move = std::get_if<CloudMove>(&op)) {
      return start_for<MoveLocalItem>(name, {.synced_id = id, .new_parent_id = move->new_parent_id});
    }
    return start_for<RenameLocalItem>(name, {.synced_id = id});
  }
  if (const auto* o = std::get_if<CloudDelete>(&op)) {
    if (auto w = pending(CloudDelete::kName)) return w;
    // A cloud deletion interrupts everything else on the item.
    for (const auto& w : as_work().subtasks().works()) w->interrupt();
    return start_for<RemoveLocalItem>(CloudDelete::kName, {.synced_id = id, .source = o->source});
  }
  if (const auto* o = std::get_if<CloudModify>(&op)) {
    // A pending local deletion goes first. Should it turn out to be a move
    // (or the file stay), the cloud's edit is downloaded once it is settled;
    // a removed item drops it.
    if (auto w = pending(LocalDelete::kName)) {
      repost_when_done(w, op);
      return w;
    }
    if (auto w = pending(LocalModify::kName)) {
      // An ordinary cloud change waits for the upload's own conflict check.
      if (!o->overwrite_local_changes) return nullptr;
      w->task().cancel();
    }
    if (auto w = pending(CloudModify::kName)) {
      repost_when_done(w, op);
      return w;
    }
    return start_for<ModifyLocalReg>(CloudModify::kName,
                                      {.synced_id = id, .overwrite_local_changes = o->overwrite_local_changes}, "",
                                      {{kAssocOverwrite, std::int64_t{o->overwrite_local_changes ? 1 : 0}}});
  }
  if (std::holds_alternative<ChoiceResync>(op)) {
    if (auto w = pending(ChoiceResync::kName)) return w;
    return start_for<ResyncReg>(ChoiceResync::kName, {.synced_id = id});
  }
  WLOG_ERROR(as_work(), "Operation not yet implemented: {}", op_name(op));
  return nullptr;
}

// ---- ChangeSyncedDir ----

std::shared_ptr<work::Work> ChangeSyncedDir::self_work(std::string_view op) const {
  return as_work().subtasks().first_pending_work(kAssocSelfOp, std::string(op));
}

std::optional<work::SubTasks::TaskPtr> ChangeSyncedDir::self_task(std::string_view op) const {
  auto task = as_work().subtasks().get_by(kAssocSelfOp, std::string(op));
  if (task && !(*task)->done()) return task;
  return std::nullopt;
}

void ChangeSyncedDir::start_self_task(std::string_view op, std::function<async::Awaitable<void>()> body) {
  if (self_task(op)) return;
  // The task keeps its changer alive: a cancelled changer can end (and go)
  // while a self task is already resuming from a wait that completed in the
  // same turn, and reads the changer's members before its next wait throws.
  auto task = async::spawn([keep = as_work().shared_from_this(), body = std::move(body)] { return body(); });
  as_work().subtasks().add(task, {{kAssocSelfOp, std::string(op)}});
}

std::optional<NodeID> ChangeSyncedDir::get_moved_synced_id(const std::string& name) const {
  const auto move = as_work().subtasks().first_pending_work(
      kAssocName, name, [](const work::Work& w) { return dynamic_cast<const MoveCloudItem*>(&w) != nullptr; });
  if (!move) return std::nullopt;
  return static_cast<const MoveCloudItem&>(*move).synced_id();
}

std::shared_ptr<work::Work> ChangeSyncedDir::handle(const Operation& op) {
  const NodeID id = synced_id_;
  if (std::holds_alternative<LocalRefresh>(op)) {
    start_self_task(LocalRefresh::kName, [this] { return local_scan(); });
    return nullptr;
  }
  if (const auto* o = std::get_if<LocalAdd>(&op)) {
    // Any pending creation of that name takes the add, whatever else of that
    // name is pending (a move into it, say): one item, one cloud creation.
    if (auto w = pending_creation(o->name)) {
      // That creation may yet not make this item (a download whose cloud
      // item is gone, an upload that found nothing there a moment before
      // this item came): the local item is looked at again once it has
      // ended, and dropped as synced if it made it.
      repost_when_done(w, op);
      return w;
    }
    if (waiting_names_.contains(o->name)) return nullptr;
    if (add_works_ >= kMaxAddWorks) {
      waiting_adds_.push_back(*o);
      waiting_names_.insert(o->name);
      return nullptr;
    }
    return start_add(*o);
  }
  if (const auto* o = std::get_if<LocalMove>(&op)) {
    return new_sub_work<MoveCloudItem>(
        o->name, {.synced_id = o->moved_id, .new_parent_id = id, .new_name = o->name, .rescan = o->rescan});
  }
  if (const auto* o = std::get_if<LocalDelete>(&op)) {
    if (auto w = self_work(LocalDelete::kName)) {
      repost_when_done(w, op);
      return w;
    }
    auto removal = start_self<RemoveCloudItem>(
        LocalDelete::kName, {.synced_id = id, .file_info = o->file_info, .missing_file = o->missing_file});
    track_deletion(removal, o->file_info);
    return removal;
  }
  if (std::holds_alternative<LocalIgnore>(op)) return start_self<IgnoreLocalItem>(LocalIgnore::kName, {.synced_id = id});
  if (std::holds_alternative<ChoiceChange>(op)) {
    if (auto task = self_task(ChoiceChange::kName)) {
      const NodeID id = synced_id_;
      auto* group = &as_work().group();
      (*task)->add_done_callback([id, group] {
        if (!group->has_var(SUPERVISOR)) return;
        if (auto* changer = group->get_var(SUPERVISOR)->get_changer_work(id)) changer->new_op(ChoiceChange{});
      });
      return nullptr;
    }
    start_self_task(ChoiceChange::kName, [this]() -> async::Awaitable<void> {
      supervisor().apply_choices_for_children(*this, db().get_new_cl_child_choices(synced_id_));
      choices_applied_ = true;
      co_return;
    });
    return nullptr;
  }
  if (std::holds_alternative<CloudRefresh>(op)) {
    start_self_task(CloudRefresh::kName, [this] { return cloud_refresh(); });
    return nullptr;
  }
  if (const auto* o = std::get_if<CloudAdd>(&op)) {
    // Only a creation of that name takes the addition in: the changer of an
    // item that had the name (a folder trashed in the cloud and made again in
    // the same batch of changes) is no creation, and the new item would
    // never be downloaded.
    if (auto w = pending_creation(o->name)) {
      // A download of another cloud item of that name (one trashed since,
      // or a second file of the same name) does not bring this one down:
      // it is added once that download has ended. Nor does an upload of a
      // local item of that name always adopt this one (the cloud item was
      // renamed meanwhile, or came after the upload's look-up): it is looked
      // at again once the upload has ended, and dropped if adopted.
      const auto* download = dynamic_cast<const AddLocalItem*>(w.get());
      if (!download || download->_get_node_id() != o->cl_node_id) repost_when_done(w, op);
      return w;
    }
    // A waiting local add of that name is a pending creation too.
    if (auto w = start_waiting_add(o->name)) return w;
    return new_sub_work<AddLocalItem>(o->name, {.cl_node_id = o->cl_node_id});
  }
  if (std::holds_alternative<CloudRename>(op)) return start_self<RenameLocalItem>(CloudRename::kName, {.synced_id = id});
  if (const auto* o = std::get_if<CloudMove>(&op)) {
    return start_self<MoveLocalItem>(CloudMove::kName, {.synced_id = id, .new_parent_id = o->new_parent_id});
  }
  if (const auto* o = std::get_if<CloudDelete>(&op)) {
    for (const auto& w : as_work().subtasks().works()) w->interrupt();
    return start_self<RemoveLocalItem>(CloudDelete::kName, {.synced_id = id, .source = o->source});
  }
  if (std::holds_alternative<TopMount>(op)) return start_self<MountTopItem>(TopMount::kName, {.synced_id = id});
  if (const auto* o = std::get_if<TopMove>(&op)) {
    return start_self<MoveTopItem>(TopMove::kName, {.synced_id = id, .new_path = o->new_path});
  }
  WLOG_ERROR(as_work(), "Operation not yet implemented: {}", op_name(op));
  return nullptr;
}

std::shared_ptr<work::Work> ChangeSyncedDir::pending_creation(const std::string& name) const {
  const auto creation = [](const work::Work& w) {
    return dynamic_cast<const AddCloudItem*>(&w) != nullptr || dynamic_cast<const AddLocalItem*>(&w) != nullptr;
  };
  return as_work().subtasks().first_pending_work(kAssocName, name, creation);
}

std::shared_ptr<work::Work> ChangeSyncedDir::start_add(const LocalAdd& op) {
  auto w = new_sub_work<AddCloudItem>(op.name, {.parent_id = synced_id_,
                                                .name = op.name,
                                                .consider_move = op.consider_move,
                                                .from_refresh = op.from_refresh,
                                                .sync_flags = std::nullopt});
  ++add_works_;
  std::weak_ptr<work::Work> self = as_work().shared_from_this();
  std::weak_ptr<work::Work> weak_add = w;
  w->task().add_done_callback([this, self, weak_add] {
    if (!self.lock()) return;
    --add_works_;
    // Not while this changer or the add is being cancelled: nothing new
    // starts under a changer that ends.
    auto add = weak_add.lock();
    if (as_work().task().done() || (add && add->task().cancelled())) return;
    start_waiting();
  });
  return w;
}

std::shared_ptr<work::Work> ChangeSyncedDir::start_waiting_add(const std::string& name) {
  if (!waiting_names_.erase(name)) return nullptr;
  const auto it = std::find_if(waiting_adds_.begin(), waiting_adds_.end(),
                               [&name](const LocalAdd& add) { return add.name == name; });
  const LocalAdd op = std::move(*it);
  waiting_adds_.erase(it);
  return start_add(op);
}

void ChangeSyncedDir::start_waiting() {
  while (add_works_ < kMaxAddWorks && !waiting_adds_.empty()) {
    LocalAdd op = std::move(waiting_adds_.front());
    waiting_adds_.pop_front();
    waiting_names_.erase(op.name);
    if (!pending_creation(op.name)) start_add(op);
  }
}

async::Awaitable<void> ChangeSyncedDir::_do() {
  supervisor().emit_backup_status_changed_evt(synced_id_);
  co_await run_changer();
}

int ChangeSyncedDir::depth() const {
  int depth = 1;
  for (NodeWork* n = parent_node_work(); n; n = n->parent_node_work()) ++depth;
  return depth;
}

ChangeSyncedDir::~ChangeSyncedDir() {
  if (dir_slot_->acquiring && !dir_slot_->acquiring->done()) dir_slot_->acquiring->cancel();
}

async::Awaitable<void> ChangeSyncedDir::acquire_dir_sem() {
  auto slot = dir_slot_;
  while (!slot->permit) {
    if (!slot->acquiring || slot->acquiring->done()) {
      // Not tied to the caller: when the task that started the wait is
      // cancelled, the other one of this folder goes on waiting for it.
      auto* sem = &supervisor().dir_expansion(depth());
      std::weak_ptr<DirSlot> weak = slot;
      auto acquire = [sem, weak]() -> async::Awaitable<void> {
        auto permit = co_await sem->acquire();
        if (auto s = weak.lock()) s->permit.emplace(std::move(permit));
      };
      slot->acquiring = async::spawn(acquire);
    }
    auto acquiring = *slot->acquiring;
    co_await acquiring.wait();
  }
}

void ChangeSyncedDir::release_dir_sem() { dir_slot_->permit.reset(); }

async::Awaitable<void> ChangeSyncedDir::local_scan() {
  auto& sup = supervisor();
  const auto path = sup.get_live_path(synced_id_);
  if (!path) co_return;
  co_await async::sleep(refresh_delay);
  co_await acquire_dir_sem();
  _begin_scan(*path);
  struct EndScan {
    ChangeSyncedDir& dir;
    const std::string& path;
    ~EndScan() { dir._end_scan(path); }
  } end_scan{*this, *path};

  std::map<std::string, std::pair<NodeID, FSItem>> children;
  for (auto& [child_id, item] : db().get_fs_children(synced_id_)) {
    std::string name = item.fs_name;
    children.emplace(std::move(name), std::make_pair(child_id, std::move(item)));
  }
  const auto own_flags = db().nodes.select_one("sync_flags", {{"node_id", synced_id_}});
  const bool uploading = own_flags && (own_flags->as<int>() & SyncFlag::UPLOAD);

  // One trip to the worker pool per folder: the listing, and only when it
  // fails the question whether the folder is still there. A listing refused
  // for permission is tried again three times, 10 s apart, then asked about.
  std::vector<std::pair<std::string, std::optional<fs::FileInfo>>> entries;
  for (int refusals = 0;;) {
    std::exception_ptr listing_error;
    try {
      auto listing = fs::async_list_dir(*path);
      entries = co_await std::move(listing);
      break;
    } catch (const async::Cancelled&) {
      throw;
    } catch (...) {
      listing_error = std::current_exception();
    }
    auto exists = fs::async_exists(*path);
    if (!co_await std::move(exists)) {
      WLOG_WARNING(as_work(), "Path is missing during refresh: {}", *path);
      // The folder may be gone because its whole base folder is.
      auto checking = check_tree(false);
      co_await std::move(checking);
      co_return;
    }
    if (!is_permission_error(listing_error)) std::rethrow_exception(listing_error);
    if (++refusals <= FileWork::MAX_RETRIES) {
      WLOG_WARNING(as_work(), "Permission denied while scanning {}; trying again in 10 s", *path);
      co_await async::sleep(10.0);
      continue;
    }
    release_dir_sem();
    auto prompt = add_prompt(
        Prompt::create(LocalPermissionErrorPrompt, {{"action", "scan"}, {"path", *path}}, synced_id_));
    auto answered = prompt->wait();
    co_await std::move(answered);
    refusals = 0;
    co_await acquire_dir_sem();
    _begin_scan(*path);
  }
  // Files the engine was putting here while the folder was listed.
  const auto listed_upto = sup.placements().last_begun();
  bool placements_ended = false;
  int handled = 0;
  for (const auto& [name, info] : entries) {
    const std::string child_path = path->ends_with('/') ? *path + name : *path + '/' + name;
    auto known = children.find(name);
    std::optional<std::pair<NodeID, FSItem>> stored_child;
    if (known != children.end()) {
      stored_child = std::move(known->second);
      children.erase(known);
    }
    if (!info) {
      WLOG_WARNING(as_work(), "Couldn't get the file_info for: {}", child_path);
    } else if (stored_child) {
      const auto& [child_id, item] = *stored_child;
      const bool ignored = sup.is_ignored(child_path, info->is_dir());
      bool changed = false;
      bool skip = false;
      if (info->type == fs::FileType::REG) {
        changed = is_local_change(item, *info);
        skip = !uploading || (!changed && !ignored);
      }
      if (!skip) {
        if (auto* changer = sup.get_changer_work(child_id)) {
          if (info->type != item.fs_type) {
            WLOG_WARNING(as_work(), "Type of the file changed from {} to {}: {}", utils::to_text(item.fs_type),
                         utils::to_text(info->type), child_path);
          } else if (ignored) {
            changer->new_op(LocalIgnore{});
          } else if (info->is_dir()) {
            changer->new_op(LocalRefresh{});
          } else if (auto conflicts = dynamic_cast<NodeWork*>(changer)->get_conflict_prompts(); !conflicts.empty()) {
            answer_conflicts(conflicts);
          } else if (changed) {
            changer->new_op(LocalModify{});
          }
        }
      }
    } else if (Syncer::is_dl_sub(name)) {
      if (is_stale_download(name)) {
        WLOG_INFO(as_work(), "Permanently deleting the stale sub file during refresh: {}", child_path);
        try {
          auto removal = fs::async_delete_reg(child_path);
          co_await std::move(removal);
        } catch (const async::Cancelled&) {
          throw;
        } catch (const std::exception&) {
        }
      }
    } else {
      // A download put in place while the folder was listed got its record
      // after the records above were read: it is no new local item.
      if (!placements_ended) {
        auto placing = sup.placements().wait_until_ended(listed_upto);
        co_await std::move(placing);
        placements_ended = true;
      }
      if (const auto now_id = sup.get_synced_id(synced_id_, name); !now_id) {
        new_op(LocalAdd{.name = name, .consider_move = true, .from_refresh = true});
      } else if (info->type == fs::FileType::REG && uploading) {
        const auto node = db().get_fs_node(*now_id);
        if (node && node->fs_type == fs::FileType::REG && is_local_change(*node, *info)) {
          if (auto* changer = sup.get_changer_work(*now_id)) changer->new_op(LocalModify{});
        }
      }
    }
    if (++handled % 100 == 0) co_await async::sleep(0);
  }
  std::string names;
  if (!children.empty()) {
    for (const auto& entry : entries) names += (names.empty() ? "" : ", ") + entry.first;
  }
  for (const auto& [name, child] : children) {
    WLOG_INFO(as_work(), "Emitting delete operation as file missing during refresh: {}; child_list = [{}]",
              (std::filesystem::path(*path) / name).string(), names);
    if (auto* changer = sup.get_changer_work(child.first)) changer->new_op(LocalDelete{.file_info = std::nullopt, .missing_file = true});
  }
  if (has_prompt()) release_dir_sem();
}

bool ChangeSyncedDir::is_permission_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const fs::Error& e) {
    return e.code() == EACCES || e.code() == EPERM;
  } catch (const std::system_error& e) {
    return e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
  } catch (...) {
    return false;
  }
}

bool ChangeSyncedDir::is_stale_download(const std::string& name) {
  const auto info = Syncer::get_dl_sub_info(name);
  if (!info) return true;
  const auto child = db().get_child_cl_node_choice_by_id(synced_id_, info->cl_id);
  if (!child) return true;
  if (child->sync_flags == SyncFlag::UNSYNCED && child->current_sync_flags() == SyncFlag::UNSYNCED) return true;
  return info->is_stale(child->cl_checksum, child->cl_mtime);
}

void ChangeSyncedDir::answer_conflicts(const std::vector<std::shared_ptr<Prompt>>& prompts) {
  auto* group = &as_work().group();
  if (!group->has_var(SYNC_PREFS)) return;
  const auto& prefs = group->get_var(SYNC_PREFS);
  for (const auto& prompt : prompts) {
    const auto conflict_case = prompt->kind().conflict_case;
    if (!conflict_case) continue;
    const auto option = prefs->get_conflict_resolution_option_for_case(*conflict_case);
    if (option == ConflictResolutionOption::ALWAYS_ASK) continue;
    const std::string id(utils::to_text(option));
    for (const auto& o : prompt->get_options()) {
      if (o.id == id) prompt->choose(id);
    }
  }
}

async::Awaitable<void> ChangeSyncedDir::cloud_refresh() {
  if (!supervisor().get_live_path(synced_id_)) co_return;
  co_await acquire_dir_sem();
  // The stored cloud state of this folder comes in again as updates (a
  // folder never listed is listed first), so that cloud items not yet
  // synced here are added.
  auto& group = as_work().group();
  if (auto* cloud = group.has_var(CLOUD) ? dynamic_cast<CloudService*>(group.get_var(CLOUD).get()) : nullptr) {
    cloud->replay_updates(synced_id_);
  }
  for (const auto& child : db().get_synced_children(synced_id_)) _refresh_cloud_item(child);
  if (has_prompt()) release_dir_sem();
}

void ChangeSyncedDir::_refresh_cloud_item(const SyncedItem& synced_item) {
  if (synced_item.fs_type != fs::FileType::DIR || synced_item.is_top()) return;
  if (auto* changer = supervisor().get_changer_work(synced_item.node_id)) changer->new_op(CloudRefresh{});
}

void ChangeSyncedDir::on_complete() {
  if (!choices_applied_) return;
  auto choice = db().get_node_choice(synced_id_);
  if (!choice || !choice->chosen_sync_flags || *choice->chosen_sync_flags == SyncFlag::UNSYNCED) return;
  if (db().has_new_cl_child_choice(synced_id_)) return;
  db().commit_choice(synced_id_, *choice->chosen_sync_flags);
}

}  // namespace ruvela::sync

