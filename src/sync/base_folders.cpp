// Moving a base folder to a new local path (MoveTopItem): one rename, or a
// merge into a folder that is there already. The disk work runs on a worker
// thread and is never left half done: a cancellation only sets the flag the
// worker reads, and the work waits, shielded, while the worker undoes its
// moves. What is left of the previous folder after a merge goes to the
// desktop trash, never to a permanent deletion.

#include <cerrno>
#include <filesystem>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "async/bridge.h"
#include "async/cancelled.h"
#include "fs/async_fs.h"
#include "fs/errors.h"
#include "fs/file_info.h"
#include "fs/file_ops.h"
#include "fs/merge.h"
#include "fs/naming.h"
#include "fs/trash.h"
#include "sync/changers.h"
#include "sync/file_works.h"
#include "sync/local_intake.h"
#include "sync/work_access.h"
#include "utils/log.h"

namespace ruvela::sync {

namespace {

// Files in use or not ours to move: only the user can free them.
bool is_permission_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const fs::Error& e) {
    return e.code() == EACCES || e.code() == EPERM || e.code() == EBUSY;
  } catch (...) {
    return false;
  }
}

// Both paths as the disk has them before anything moves (worker thread).
struct Places {
  std::optional<fs::FileInfo> old_info;
  std::optional<fs::FileInfo> new_info;
  // A rename cannot do: the top of a volume can be neither renamed nor
  // removed, and a folder with content at the new path is kept.
  bool merge = false;
};

Places examine(const std::string& old_path, const std::string& new_path) {
  Places places;
  places.old_info = fs::get_file_info(old_path);
  if (!places.old_info) return places;
  places.new_info = fs::get_file_info(new_path);
  if (!places.old_info->is_dir()) return places;
  if (places.new_info && places.new_info->node_id == places.old_info->node_id) return places;
  places.merge = fs::is_volume_root(old_path) ||
                 (places.new_info && places.new_info->is_dir() &&
                  (fs::is_volume_root(new_path) || !fs::is_empty_dir(new_path)));
  return places;
}

// What is left of the previous base folder after a merge (the same files
// as at the new place, what could not be copied) goes to the desktop trash;
// an empty folder is simply removed. The top of a volume stays, emptied.
void put_away_leftovers(const std::string& old_path) {
  if (!fs::exists(old_path)) return;
  if (fs::is_volume_root(old_path)) {
    for (const auto& [name, info] : fs::list_dir(old_path)) fs::move_to_trash(fs::join_name(old_path, name));
    return;
  }
  if (fs::is_empty_dir(old_path)) {
    fs::delete_dir(old_path);
    return;
  }
  fs::move_to_trash(old_path);
}

// The chosen location is carried out: the choice no longer holds it (else
// applying the choices again would move the folder again).
void settle_location(SyncDB& db, NodeID id, const std::string& path) {
  const auto choice = db.get_node_choice(id);
  if (!choice || !choice->chosen_location || *choice->chosen_location != path) return;
  const int chosen = choice->chosen_sync_flags.value_or(choice->sync_flags);
  if (chosen == choice->sync_flags) {
    db.commit_choice(id, chosen);
  } else {
    // The flags stay pending; the folder's ChoiceChange carries them out.
    db.save_node_choice(id, SyncChoice{chosen, std::nullopt});
  }
}

// The empty folder at the new path is removed by the move itself: its
// deletion event, if a watched base folder is there, is not the user's. Only
// a watched base folder's deletion reaches the handler; a mark for any other
// path would wait there and swallow the first real deletion of it later.
void ignore_deletion_event(Supervisor& sup, const std::string& path) {
  if (!sup.is_watched(path)) return;
  auto handler = sup.subtasks().first_pending_work(kAssocServiceClass, std::string(HandleFSEvents::kName));
  if (auto* events = dynamic_cast<HandleFSEvents*>(handler.get())) events->ignore_origin_delete(path);
}

}  // namespace

async::Awaitable<void> MoveTopItem::_do() {
  auto& db = sync_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  const NodeID id = synced_id();
  const std::string new_path = *params_.new_path;
  const auto live_path = sup.get_live_path(id);
  if (!live_path) throw work::Drop("Current top item path is gone");
  const std::string old_path = *live_path;
  auto examining = async::exec([old_path, new_path] { return examine(old_path, new_path); });
  auto examined = examining.wait();
  const Places places = co_await std::move(examined);
  if (!places.old_info) throw work::Drop("Top item file is gone");
  if (places.new_info && places.new_info->node_id == places.old_info->node_id) {
    settle_location(db, id, new_path);
    throw work::Drop("Current path and new path are the same file");
  }
  if (fs::is_under(old_path, new_path)) throw work::Drop("New path is inside the current path");

  const bool merge = places.merge;
  if (!merge && places.new_info && places.new_info->is_dir()) ignore_deletion_event(sup, new_path);
  WLOG_INFO(*this, "{} base folder {} to {}", merge ? "Merging" : "Moving", old_path, new_path);
  auto flag = cancelled_;
  flag->store(false);
  // Gives the new folder's information when done, nothing when cancelled
  // (and undone); a failure is undone and thrown.
  auto job = async::exec([flag, merge, old_path, new_path]() -> std::optional<fs::FileInfo> {
    const bool done =
        merge ? fs::merge_folder(old_path, new_path, *flag) : fs::move_folder(old_path, new_path, *flag);
    if (!done) return std::nullopt;
    auto info = fs::get_file_info(new_path);
    if (!info) throw fs::Error("The moved base folder is missing: " + new_path, ENOENT);
    return info;
  });
  sup.unwatch(old_path);
  bool cancelled = false;
  for (;;) {
    std::exception_ptr waited;
    try {
      auto waiting = job.wait();
      co_await std::move(waiting);
    } catch (...) {
      waited = std::current_exception();
    }
    if (job.done()) break;
    // This work was cancelled while the worker runs: the worker undoes what
    // it moved, and is waited for.
    (void)waited;
    if (!cancelled) WLOG_INFO(*this, "Cancelled while moving base folder {}: undoing", old_path);
    cancelled = true;
    flag->store(true);
    auto resetting = boost::asio::this_coro::reset_cancellation_state();
    co_await std::move(resetting);
  }
  std::optional<fs::FileInfo> info;
  std::exception_ptr error;
  try {
    info = job.result();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    sup.watch(old_path);
    if (!is_permission_error(error)) std::rethrow_exception(error);
    WLOG_WARNING(*this, "Cannot move base folder to {}: {}", new_path, describe_error(error));
    auto& node = prompt_node(*this, id, node_work());
    auto prompt = node.add_prompt(Prompt::create(TopMoveFailedPrompt, {{"new_path", new_path}}, id));
    const auto chosen = co_await prompt->wait();
    (void)chosen;
    throw work::Retry("Retrying after TopMoveFailedPrompt");
  }
  if (!info) {
    WLOG_INFO(*this, "Moving base folder {} to {} was cancelled and undone", old_path, new_path);
    throw async::Cancelled{};
  }

  // Moved: recorded at once, whatever comes next.
  db.update_synced_item(id, {}, {{"fs_name", new_path}, {"fs_mtime", info->mtime}, {"fs_ino", info->node_id}});
  sup.watch(new_path);
  settle_location(db, id, new_path);
  // A work that found the previous path gone meanwhile asked where it went.
  sup.remove_prompt(MissingOriginInfoPrompt, {{"origin_path", old_path}});
  rehome_tree_when_done(old_path);
  WLOG_INFO(*this, "Base folder is now at {}", new_path);

  std::exception_ptr leftover_error;
  try {
    auto putting_away = async::exec([old_path] { put_away_leftovers(old_path); });
    auto put_away = putting_away.wait();
    co_await std::move(put_away);
  } catch (...) {
    leftover_error = std::current_exception();
  }
  if (leftover_error) {
    if (async::is_cancellation(leftover_error)) std::rethrow_exception(leftover_error);
    WLOG_WARNING(*this, "While deleting previous base folder {}: {}", old_path, describe_error(leftover_error));
  }
}

void MoveTopItem::rehome_tree_when_done(const std::string& old_path) {
  auto* group = &this->group();
  const NodeID id = synced_id();
  // The changers of the tree were made under the previous path, which is
  // their works' origin (a work whose origin is gone pauses that tree).
  std::optional<async::Task<bool>> changer;
  if (auto* node = node_work()) changer = node->as_work().task();
  task().add_done_callback([group, id, old_path, changer] {
    if (!group->has_var(SUPERVISOR)) return;
    const auto sup = group->get_var(SUPERVISOR);
    if (!sup) return;
    for (const auto& task : sup->subtasks().get_all_by(kAssocOriginPath, old_path)) task->cancel();
    auto restart = [group, id] {
      if (!group->has_var(SUPERVISOR)) return;
      const auto sup = group->get_var(SUPERVISOR);
      if (!sup || !sup->accepts_work()) return;
      // Scanned (what the merge brought is new), and its cloud side replayed.
      if (auto* root = sup->get_changer_work(id)) root->new_op(TopMount{});
    };
    if (changer) {
      changer->add_done_callback(restart);
    } else {
      restart();
    }
  });
}

}  // namespace ruvela::sync
