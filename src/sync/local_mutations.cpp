// The works that make the disk follow the cloud: AddLocalItem (a new cloud
// item becomes a local file or folder) and ModifyLocalReg (cloud content
// replaces a local file). Content arrives through the download routine into
// a temporary download file next to its destination and is moved into place
// only when complete and verified.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "async/bridge.h"
#include "async/cancelled.h"
#include "async/task.h"
#include "fs/async_fs.h"
#include "fs/errors.h"
#include "fs/file_ops.h"
#include "fs/naming.h"
#include "sync/changers.h"
#include "sync/cloud_intake.h"
#include "sync/file_works.h"
#include "sync/syncer_system.h"
#include "sync/transfers.h"
#include "sync/work_access.h"
#include "utils/log.h"

namespace ruvela::sync {

namespace {

bool is_permission_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const fs::Error& e) {
    return e.code() == EACCES || e.code() == EPERM;
  } catch (const std::system_error& e) {
    return e.code() == std::make_error_condition(std::errc::permission_denied) ||
           e.code() == std::make_error_condition(std::errc::operation_not_permitted);
  } catch (...) {
    return false;
  }
}

bool has_code(const std::exception_ptr& error, int code) {
  try {
    std::rethrow_exception(error);
  } catch (const fs::Error& e) {
    return e.code() == code;
  } catch (const std::system_error& e) {
    return e.code().value() == code;
  } catch (...) {
    return false;
  }
}

// Where a finished download ends up: its name and path, what the disk says
// of it afterwards (absent when it vanished), and a refused modification time.
struct PlacedDownload {
  std::string name;
  std::string path;
  std::optional<fs::FileInfo> info;
  std::exception_ptr mtime_error;
};

// Gives a complete temporary download file the cloud's modification time,
// moves it to its name in `parent` with the no-replace rename (`name`, already
// sanitised for the folder, is tried as it is: a free name costs no look
// beforehand; when it is taken and `rename_if_taken`, the next free name,
// again when that was taken meanwhile, up to four more tries) and reads it
// back; all on one worker call.
// The time is set before the rename, so the file never shows under its
// name with another time (the watcher reads it as soon as it appears there).
async::Awaitable<PlacedDownload> place_download(std::string sub_path, std::string parent, std::string name,
                                                bool rename_if_taken, double mtime) {
  auto placing = async::exec([sub_path, parent, name, rename_if_taken, mtime]() {
    PlacedDownload out{name, {}, std::nullopt, nullptr};
    try {
      fs::set_mtime(sub_path, mtime);
    } catch (...) {
      out.mtime_error = std::current_exception();
    }
    for (int attempt = 0;; ++attempt) {
      if (rename_if_taken && attempt > 0) out.name = fs::new_name(parent, out.name);
      out.path = fs::join_name(parent, out.name).string();
      std::exception_ptr error;
      try {
        fs::rename_noreplace(sub_path, out.path);
      } catch (...) {
        error = std::current_exception();
      }
      if (!error) break;
      if (!has_code(error, EEXIST) || !rename_if_taken || attempt >= 4) std::rethrow_exception(error);
    }
    out.info = fs::get_file_info(out.path);
    return out;
  });
  co_return co_await placing.wait();
}

// A synced file with its live path and what the disk says of it; drops
// the work when the item, its path or the file is gone. With
// `parent_missing` (the work's count of such runs), a file not at its path
// because its folder moved meanwhile (by a move of the engine, or locally
// and not yet recorded) runs the work again, where the file is now.
struct SyncedFile {
  SyncedItem item;
  std::string path;
  fs::FileInfo info;
};
async::Awaitable<SyncedFile> read_synced_file(const work::Work& w, NodeID id, int* parent_missing = nullptr) {
  auto item = sync_db_of(w).get_synced_item(id);
  if (!item) throw work::Drop("No synced item in DB");
  auto path = supervisor_of_work(w).get_live_path(id);
  if (!path) throw work::Drop("Path is gone");
  auto reading = fs::async_get_file_info(*path);
  auto info = co_await std::move(reading);
  if (!info && parent_missing) {
    auto moving = folder_moved_or_moving(w, *item, *path, *parent_missing);
    if (co_await std::move(moving)) throw work::Retry("The folder was moved meanwhile");
  }
  if (!info) throw work::Drop("File is gone");
  co_return SyncedFile{std::move(*item), std::move(*path), *info};
}

// Takes back what an addition put on the disk for a cloud item deleted
// meanwhile: the folder it made, if nothing was put in it since; the
// downloaded file, to the desktop trash. What cannot be taken back stays
// (the folder's scan then finds it).
async::Awaitable<void> undo_placement(std::string path, bool is_folder) {
  try {
    if (is_folder) {
      auto deleting = fs::async_delete_dir(path);
      co_await std::move(deleting);
    } else {
      auto trashing = fs::async_move_to_trash(path);
      co_await std::move(trashing);
    }
  } catch (const std::exception&) {
    if (async::is_cancellation(std::current_exception())) throw;
  }
}

// Whether the local item at `path` (as `info` describes it) already is a
// copy of the cloud item: for a folder, an empty one (temporary download
// files and other excluded names aside); for a file, a regular file of its
// size and content.
async::Awaitable<bool> holds_cloud_copy(const work::Work& w, CloudItem cl, std::string path, fs::FileInfo info) {
  if (info.is_dir() != cl.is_folder()) co_return false;
  if (cl.is_folder()) {
    auto probing = fs::async_is_empty_dir(path, true);
    co_return co_await std::move(probing);
  }
  if (info.type != fs::FileType::REG || !cl.cl_size || *cl.cl_size != info.size) co_return false;
  const auto& algos = cloud_service_of(w).hash_algos();
  if (algos.empty()) co_return false;
  auto acquiring = supervisor_of_work(w).file_access().acquire();
  auto permit = co_await std::move(acquiring);
  std::optional<bool> same;
  try {
    auto comparing = local_content_matches(path, info, cl.cl_checksum, algos);
    same = co_await std::move(comparing);
  } catch (const cloud::ReadStopped&) {
    same = false;  // changing under the hash: left to the scan
  }
  co_return same.value_or(false);
}

}  // namespace

// ---- AddLocalItem ----

async::Awaitable<void> AddLocalItem::_do() {
  // A download cut by an error leaves its partial file for the next run to
  // go on from; a run that then drops the item (synced meanwhile by another
  // way, say) takes that file away rather than leave it behind.
  std::exception_ptr dropped;
  try {
    auto adding = add();
    co_await std::move(adding);
    co_return;
  } catch (const work::Drop&) {
    dropped = std::current_exception();
  }
  if (partial_) {
    auto discarding = discard_download(*partial_);
    co_await std::move(discarding);
    partial_.reset();
  }
  std::rethrow_exception(dropped);
}

async::Awaitable<void> AddLocalItem::add() {
  auto& db = sync_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  auto& cloud = cloud_service_of(*this);
  const NodeID node_id = *params_.cl_node_id;
  // Another addition of the same cloud item ends first (it was started by
  // another way, or under another spelling of the name): two downloads into
  // one temporary file would mix their content. Then this one usually finds
  // the item synced.
  for (;;) {
    auto other = sup.node_addition(node_id);
    if (!other || other.get() == this) break;
    auto waiting = other->task().core().wait_done();
    co_await std::move(waiting);
  }
  sup.set_node_addition(node_id, shared_from_this());
  struct EndAddition {
    std::weak_ptr<work::Work> sup;
    NodeID node_id;
    const work::Work* w;
    ~EndAddition() {
      if (auto s = sup.lock()) static_cast<Supervisor&>(*s).end_node_addition(node_id, w);
    }
  } end_addition{static_cast<work::Work&>(sup).weak_from_this(), node_id, this};
  const auto choice = db.get_new_cl_node_choice(node_id);
  if (!choice) throw work::Drop("No cloud node choice in DB");
  const int chosen = choice->chosen_sync_flags.value_or(choice->sync_flags);
  const bool external = (chosen & SyncFlag::EXT) != 0;
  if (!external && !(chosen & (SyncFlag::PEG | SyncFlag::DOWNLOAD))) {
    db.commit_choice(node_id, chosen);
    throw work::Drop("Cloud node is not set to download (Unsynced / L2C 1-way synced)");
  }
  if (db.has_fs_node(node_id)) {
    db.commit_choice(node_id, chosen);
    throw work::Drop("Item is already synced");
  }
  // The same cloud item synced under another node: seen twice in this
  // folder, or moved here from a folder the cloud no longer lists (the
  // synced item follows it). Never downloaded a second time.
  // A synced item that does not take the move (it is being deleted
  // locally) leaves this one to be downloaded.
  if (const auto elsewhere = synced_elsewhere(db, live_db_of(*this), *choice, chosen);
      elsewhere.kind == SyncedElsewhere::HERE ||
      (elsewhere.kind == SyncedElsewhere::MOVED && takes_move(sup, elsewhere.synced_id, *choice->parent_id))) {
    db.delete_cl_item(node_id);
    throw work::Drop("The cloud item is synced already under another node");
  }
  const bool is_folder = choice->is_folder();

  std::string parent_path;
  std::string name;
  std::optional<std::string> in_place;  // the local copy found already there
  if (external) {
    if (!choice->chosen_location) throw work::Drop("No location chosen for the mounted item");
    const std::filesystem::path location(*choice->chosen_location);
    parent_path = location.parent_path().string();
    name = location.filename().string();
  } else {
    if (!choice->parent_id) throw work::Drop("Parent path is gone");
    const auto live = sup.get_live_path(*choice->parent_id);
    if (!live) throw work::Drop("Parent path is gone");
    parent_path = *live;
    auto sanitizing = fs::async_sanitize_name(cloud.get_local_name(choice->_asCloudItem()), parent_path);
    name = co_await std::move(sanitizing);
    const std::string path = fs::join_name(parent_path, name).string();
    if (sup.is_ignored(path, is_folder)) {
      // The item and everything below it stay in the cloud only.
      std::deque<NodeID> todo{node_id};
      while (!todo.empty()) {
        const NodeID next = todo.front();
        todo.pop_front();
        db.commit_choice(next, SyncFlag::UNSYNCED);
        for (NodeID child : db.get_all_cl_child_node_ids(next)) todo.push_back(child);
      }
      group().hub().publish(CloudItemIgnored{*choice});
      throw work::Drop("Item is ignored");
    }
    auto probing = fs::async_get_file_info(path);
    const auto existing = co_await std::move(probing);
    // A synced item being moved to that name is no local item to adopt this one.
    if (existing && !db.has_synced_child(*choice->parent_id, name) &&
        !sup.mv_tracker().moving_to(*choice->parent_id, name)) {
      // Already the cloud item's copy (the daemon was killed after putting
      // it in place and before recording it, or the same was made here
      // meanwhile): recorded now. Left to the scan it would wait its add
      // delay, and a cloud deletion of its folder met meanwhile would take it
      // for the user's unsynced file and keep the folder.
      auto checking = holds_cloud_copy(*this, choice->_asCloudItem(), path, *existing);
      if (!co_await std::move(checking)) {
        // The local item of that name is scanned and adopts the cloud item.
        post_op(*this, *choice->parent_id, LocalRefresh{});
        throw work::Drop("Allowing local match to try and sync first");
      }
      in_place = path;
    }
  }
  const NodeID parent_id = choice->parent_id.value_or(node_id);

  std::string path;
  std::optional<fs::FileInfo> placed_info;
  CloudItem downloaded = choice->_asCloudItem();
  // From the item's appearance on the disk to its record (see PlacementTracker).
  PlacementTracker::Ticket placing;
  if (in_place) {
    WLOG_INFO(*this, "Already in place with the cloud's content: {}", *in_place);
    path = *in_place;
    if (!is_folder) {
      placing = sup.placements().begin();  // its new time is the engine's own change
      auto aligning = align_mtime(*this, path, downloaded.cl_mtime);
      co_await std::move(aligning);
      auto reading = fs::async_get_file_info(path);
      placed_info = co_await std::move(reading);
    }
  } else if (is_folder) {
    if (!external) {
      auto naming = fs::async_new_name(parent_path, name);
      name = co_await std::move(naming);
    }
    path = fs::join_name(parent_path, name).string();
    std::exception_ptr error;
    placing = sup.placements().begin();
    try {
      auto creating = fs::async_create_dir(path);
      co_await std::move(creating);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      placing = {};  // nothing was made; a question below may wait for the user
      if (has_code(error, ENOENT)) {
        auto checking = parent_moved_or_moving(*this, parent_id, parent_path, parent_missing_);
        if (co_await std::move(checking)) throw work::Retry("The parent folder was moved meanwhile");
        throw work::Drop("Parent directory is missing");
      }
      if (is_permission_error(error)) {
        auto asking = handle_local_permission_error("create folder", path);
        co_await std::move(asking);
      }
      std::rethrow_exception(error);
    }
  } else {
    auto acquiring = sup.file_access().acquire();
    auto permit = co_await std::move(acquiring);
    auto sub_naming = Syncer::get_dl_sub_name(downloaded, parent_path);
    const std::string sub_name = co_await std::move(sub_naming);
    const std::string sub_path = fs::join_name(parent_path, sub_name).string();
    partial_ = sub_path;
    std::exception_ptr invalid;
    bool complete = false;
    try {
      auto downloading = _download(parent_id, sub_path, downloaded, !external);
      complete = co_await std::move(downloading);
    } catch (const fs::InvalidFilenameError&) {
      invalid = std::current_exception();
    }
    if (invalid) {
      auto asking = handle_download_invalid_filename(node_id, name);
      co_await std::move(asking);
    }
    if (!complete) {
      if (is_interrupted()) handle_download_interrupted(parent_id);
      throw work::Retry("The download did not complete");
    }
    if (!db.has_cl_node(node_id)) {
      auto discarding = discard_download(sub_path);
      co_await std::move(discarding);
      partial_.reset();
      throw work::Drop("The cloud file has been removed");
    }
    // The name is taken now, at the last moment; a name taken meanwhile by
    // someone else is never overwritten (the no-replace rename fails and the
    // next free name is taken). Naming, the rename, the modification time and
    // the final look run in one worker call: a download's last steps cost
    // one trip off the loop, not four.
    // Nor is a name another record still holds (its item deleted or moved
    // locally, which its changer has yet to settle): two records would share
    // one local file, and the deletion would find this download there. Its
    // changer is waited for; a record nothing works on gives up its name to
    // no one, and another name is taken.
    if (!external) {
      for (int n = 0; n < kHeldNameWaits && !is_interrupted(); ++n) {
        auto holder = db.get_fs_node_child_id(parent_id, name);
        if (!holder) holder = sup.mv_tracker().moving_to(parent_id, name);
        if (!holder || !sup.find_changer_work(*holder)) break;
        auto waiting = _wait(kHeldNameWait);
        co_await std::move(waiting);
      }
      const std::string wanted = name;
      for (int n = 2; n <= 1023 && db.has_synced_child(parent_id, name); ++n) name = fs::counted_name(wanted, n);
    }
    placing = sup.placements().begin();
    auto putting = place_download(sub_path, parent_path, name, !external, downloaded.cl_mtime);
    auto placed = co_await std::move(putting);
    name = std::move(placed.name);
    path = std::move(placed.path);
    if (placed.mtime_error) {
      WLOG_WARNING(*this, "Permission error while modifying {:?} mtime: {}", path, describe_error(placed.mtime_error));
    }
    placed_info = std::move(placed.info);
    partial_.reset();
  }

  if (is_folder) {
    auto reading = fs::async_get_file_info(path);
    placed_info = co_await std::move(reading);
  }
  const auto info = placed_info;
  if (!info) throw work::Retry("The new local item vanished");
  if (!db.has_cl_node(node_id)) {
    // Deleted in the cloud while it was put on the disk: what this work put
    // there goes again, or it would stay as a local item with no record.
    if (!in_place) {
      auto undoing = undo_placement(path, is_folder);
      co_await std::move(undoing);
    }
    if (choice->parent_id) post_op(*this, *choice->parent_id, LocalRefresh{});
    throw work::Drop("The cloud item was removed while it was put in place");
  }
  if (!is_folder) {
    // The cloud node may have moved on while the content came: the item
    // records what was downloaded, and a newer version is fetched next. The
    // record is written in one transaction (one commit, not three).
    const auto now = db.exec_transaction([&] {
      db.add_synced_item_from_cl(node_id, FSItem::build(external ? path : name, *info), chosen,
                                 external ? FSFlag::TOP : FSFlag::NONE);
      auto current = db.get_cl_node(node_id);
      // Only what differs is written: usually the cloud node is still what
      // was downloaded, and its row stays out of the commit.
      db::Fields cl;
      if (!current || current->cl_name != downloaded.cl_name) cl.emplace_back("cl_name", downloaded.cl_name);
      if (!current || current->cl_mtime != downloaded.cl_mtime) cl.emplace_back("cl_mtime", downloaded.cl_mtime);
      if (!current || current->cl_size != downloaded.cl_size) cl.emplace_back("cl_size", downloaded.cl_size);
      if (!current || current->cl_checksum != downloaded.cl_checksum) {
        cl.emplace_back("cl_checksum", downloaded.cl_checksum);
      }
      if (!cl.empty()) db.update_synced_item(node_id, {}, {}, cl);
      db.commit_choice(node_id, chosen);
      return current;
    });
    if (now && (now->cl_checksum != downloaded.cl_checksum || now->cl_mtime != downloaded.cl_mtime ||
                now->cl_size != downloaded.cl_size)) {
      post_op(*this, node_id, CloudModify{});
    }
    // Renamed in the cloud while the content came: the file was named after
    // the name it had then, which is what the record says; the new name
    // follows as a rename.
    if (now && !external && now->cl_name != downloaded.cl_name) post_op(*this, node_id, CloudRename{});
  } else {
    const auto now = db.exec_transaction([&] {
      db.add_synced_item_from_cl(node_id, FSItem::build(external ? path : name, *info), chosen,
                                 external ? FSFlag::TOP : FSFlag::NONE);
      auto current = db.get_cl_node(node_id);
      if (current && current->cl_name != choice->cl_name) {
        db.update_synced_item(node_id, {}, {}, {{"cl_name", choice->cl_name}});
      }
      return current;
    });
    // Renamed in the cloud while the folder was being made (see above).
    if (now && !external && now->cl_name != choice->cl_name) post_op(*this, node_id, CloudRename{});
    if (external) sup.watch(path);
    if (chosen == SyncFlag::DOWNLOAD) {
      for (NodeID child : db.get_all_cl_child_node_ids(node_id)) {
        db.save_node_choice(child, SyncChoice{SyncFlag::DOWNLOAD, std::nullopt});
      }
      post_op(*this, node_id, ChoiceChange{});
    }
    if (!live_db_of(*this).get_refresh_time(choice->cl_id)) {
      post_op(*this, node_id, CloudRefresh{});
    } else {
      post_op(*this, node_id, ChoiceChange{});
    }
  }
  group().hub().publish(CloudItemDownloaded{*choice, path});
}

// ---- ModifyLocalReg ----

async::Awaitable<void> ModifyLocalReg::_do() {
  auto& db = sync_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  auto& cloud = cloud_service_of(*this);
  const NodeID id = synced_id();
  // The cloud edit is not given up for a file whose folder moved meanwhile.
  auto reading = read_synced_file(*this, id, &parent_missing_);
  const SyncedFile file = co_await std::move(reading);
  const auto* item = &file.item;
  const auto* path = &file.path;
  const auto* info = &file.info;
  const auto res = live_db_of(*this).get_resource(item->cl_id);
  if (!res) throw work::Drop("No cloud resource in live DB");
  const CloudItem target = res->_asCloudItem();
  if (!(item->sync_flags & (SyncFlag::DOWNLOAD | SyncFlag::PEG))) {
    throw work::Drop(fmt::format("File modified is inside an L2C 1-way sync target: name={}, node_id={}",
                                 item->cl_name, id));
  }
  if (cloud.is_excluded(item->fs_name)) throw work::Drop("Name is excluded locally");
  // Uploads only: the local copy is the one that counts.
  const bool overwrite = *params_.overwrite_local_changes || item->is_l2c_synced();

  auto record = [&db, id, &target](const fs::FileInfo& now) {
    db.update_synced_item(id, {}, {{"fs_mtime", now.mtime}, {"fs_size", now.size}, {"fs_ino", now.node_id}},
                          {{"cl_mtime", target.cl_mtime}, {"cl_size", target.cl_size},
                           {"cl_checksum", target.cl_checksum}});
  };
  {
    // Already the cloud's content: only the time is aligned.
    auto acquiring = sup.file_access().acquire();
    auto permit = co_await std::move(acquiring);
    if (target.cl_size == info->size && !are_mtimes_different(target.cl_mtime, info->mtime) &&
        cloud.hash_algos().size()) {
      std::optional<bool> same;
      bool stopped = false;
      try {
        auto comparing = local_content_matches(*path, *info, target.cl_checksum, cloud.hash_algos());
        same = co_await std::move(comparing);
      } catch (const cloud::ReadStopped&) {
        stopped = true;
      } catch (...) {
        same = false;
      }
      if (stopped) throw work::Retry("Local file changed while computing checksum");
      if (same.value_or(false)) {
        auto aligning = align_mtime(*this, *path, target.cl_mtime);
        co_await std::move(aligning);
        auto again = fs::async_get_file_info(*path);
        const auto now = co_await std::move(again);
        record(now.value_or(*info));
        throw work::Complete("File is up to date");
      }
    }
  }
  if (!overwrite && is_local_change(item->_asFSItem(), *info)) {
    WLOG_INFO(*this, "There is a pending local edit of {} that is causing a conflict. {}", *path, repr());
    post_op(*this, id, LocalModify{});
    auto yielding = yield_once();
    co_await std::move(yielding);
    throw work::Drop("Conflict detected, deferring to LocalModify");
  }

  auto acquiring = sup.file_access().acquire();
  auto permit = co_await std::move(acquiring);
  const std::string folder = std::filesystem::path(*path).parent_path().string();
  auto sub_naming = Syncer::get_dl_sub_name(target, folder);
  const std::string sub_name = co_await std::move(sub_naming);
  const std::string sub_path = fs::join_name(folder, sub_name).string();
  const NodeID parent_id = item->parent_id.value_or(id);
  DownloadedFile downloaded{sub_path, superseded_};
  auto downloading = _download(parent_id, sub_path, target, false);
  const bool complete = co_await std::move(downloading);
  if (!complete) {
    if (is_interrupted()) handle_download_interrupted(parent_id);
    throw work::Retry("The download did not complete");
  }
  downloaded.arm();
  const bool removed = !db.has_cl_node(id);
  // Renamed or moved meanwhile (a cloud rename applied while the content
  // came): the content belongs at the new place, not at the old one, where
  // it would show up as a new file.
  const auto live = sup.get_live_path(id);
  const bool relocated = !live || *live != *path;
  // A local edit made while the content came is never overwritten: the
  // work starts again and finds it (and the upload decides the conflict).
  auto checking = fs::async_get_file_info(*path);
  const auto before = co_await std::move(checking);
  // Not there any more (renamed on the disk a moment ago, before the record
  // says so, or deleted): nothing is put back in its place.
  const bool edited = !before || (!overwrite && *before != *info);
  if (removed || relocated || edited) {
    downloaded.release();
    auto discarding = discard_download(sub_path);
    co_await std::move(discarding);
    if (removed) throw work::Drop("The cloud file has been removed");
    if (relocated) throw work::Retry("The file was renamed or moved while downloading");
    throw work::Retry("Local file changed while downloading");
  }
  placing_ = true;
  struct Placed {
    bool& flag;
    ~Placed() { flag = false; }
  } placed{placing_};
  auto moving = fs::async_move_reg(sub_path, *path);
  co_await std::move(moving);
  downloaded.release();
  auto aligning = align_mtime(*this, *path, target.cl_mtime);
  co_await std::move(aligning);
  auto rereading = fs::async_get_file_info(*path);
  const auto now = co_await std::move(rereading);
  if (!now) throw work::Retry("The downloaded file vanished");
  record(*now);
}

}  // namespace ruvela::sync

// ---- RenameLocalItem, MoveLocalItem ----

namespace ruvela::sync {

async::Awaitable<void> RenameLocalItem::_do() {
  auto& db = sync_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  auto& cloud = cloud_service_of(*this);
  const NodeID id = synced_id();
  const auto item = db.get_synced_item(id);
  if (!item) throw work::Drop("No synced item");
  const auto res = live_db_of(*this).get_resource(item->cl_id);
  if (!res) throw work::Drop("No resource in live DB");
  if (res->cl_name == item->cl_name) throw work::Drop("The name is still the same");
  const auto path = sup.get_live_path(id);
  if (!path) throw work::Drop("Live path is gone");
  const std::filesystem::path old_path(*path);
  if (old_path == old_path.root_path()) throw work::Drop("Root drives doesn't have a name that can be changed");
  auto reading = fs::async_get_file_info(*path);
  const auto info = co_await std::move(reading);
  if (!info) throw work::Drop("Local item to be renamed is gone");

  std::string fs_name = item->fs_name;
  std::optional<std::string> new_path;
  if (item->sync_flags & (SyncFlag::DOWNLOAD | SyncFlag::PEG)) {
    const std::string folder = old_path.parent_path().string();
    auto naming = fs::async_new_name(folder, cloud.get_local_name(res->_asCloudItem()), info->node_id);
    const std::string name = co_await std::move(naming);
    if (name != old_path.filename().string()) {
      new_path = fs::join_name(folder, name).string();
      auto moving = fs::async_move(*path, *new_path);
      co_await std::move(moving);
    }
    fs_name = item->is_top() ? fs::join_name(folder, name).string() : name;
  }
  db.update_synced_item(id, {}, {{"fs_name", fs_name}}, {{"cl_name", res->cl_name}, {"cl_mtime", res->cl_mtime}});
  if (item->is_top() && new_path) {
    sup.unwatch(*path);
    sup.watch(*new_path);
  }
}

async::Awaitable<void> MoveLocalItem::_do() {
  auto& db = sync_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  const NodeID id = synced_id();
  const NodeID new_parent_id = *params_.new_parent_id;
  const auto item = db.get_synced_item(id);
  if (!item) throw work::Drop("No synced item in DB");
  const auto res = live_db_of(*this).get_resource(item->cl_id);
  if (!res) throw work::Drop("No cloud resource in live DB");
  if (item->is_top()) {
    db.update_synced_item(id, {{"parent_id", new_parent_id}}, {}, {{"cl_mtime", res->cl_mtime}});
    co_return;
  }
  // Moved and renamed or edited at once in the cloud (the move keeps the
  // local name and content): the name and the content follow. The edit may
  // have come in the move's own list of changes, as a change of the node the
  // move was found by, which then tells no one else.
  auto follow = [this, id, &item, &res] {
    if (res->cl_name != item->cl_name) post_op(*this, id, CloudRename{});
    if (item->fs_type != fs::FileType::DIR && content_changed(item->_asCloudItem(), res->_asCloudItem())) {
      post_op(*this, id, CloudModify{});
    }
  };
  // Moved there already (the same move was seen twice: by the change feed
  // and by a listing of the folder).
  if (item->parent_id == new_parent_id) {
    follow();
    throw work::Drop("Already in its new folder");
  }
  const auto path = sup.get_live_path(id);
  if (!path) throw work::Drop("Path is gone");
  const auto parent_path = sup.get_live_path(new_parent_id);
  if (!parent_path) throw work::Drop("New parent path is gone");
  auto naming = fs::async_new_name(*parent_path, item->fs_name, item->fs_ino);
  const std::string name = co_await std::move(naming);
  // Events of the move find the item at its new place while it moves.
  sup.mv_tracker().track(id, new_parent_id, name);
  std::exception_ptr error;
  try {
    auto moving = fs::async_move(*path, fs::join_name(*parent_path, name));
    co_await std::move(moving);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    sup.mv_tracker().untrack(id);
    if (!has_code(error, ENOENT)) std::rethrow_exception(error);
    auto probing = fs::async_exists(*path);
    if (co_await std::move(probing)) throw work::Drop("Destination directory is missing");
    // Not at its recorded path: its folder was renamed or moved locally and
    // the scan has not recorded that yet (or the item was deleted, which its
    // own removal settles). Dropped now, the record would stay in the old
    // folder while the cloud lists the item in the new one.
    auto moving = folder_moved_or_moving(*this, *item, *path, parent_missing_);
    if (co_await std::move(moving)) throw work::Retry("Item is missing at its recorded path");
    throw work::Drop("Item is missing at its recorded path");
  }
  db.update_synced_item(id, {{"parent_id", new_parent_id}}, {{"fs_name", name}}, {{"cl_mtime", res->cl_mtime}});
  sup.mv_tracker().untrack(id);
  follow();
}

// ---- RemoveLocalItem ----

namespace {

bool syncs_downloads(int flags) { return (flags & (SyncFlag::DOWNLOAD | SyncFlag::PEG)) != 0; }

// The local item and everything below it leave the sync database (the
// cloud items are gone); the nearest folder's scan then finds them new and
// uploads them again.
void upload_again(const work::Work& w, const SyncedItem& item) {
  auto& db = sync_db_of(w);
  supervisor_of_work(w).upload_again_as_new(item.node_id);
  const auto subtree = db.get_fs_subtree(item.node_id);
  for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) {
    db.delete_synced_item_from_fs(*it);
    db.delete_cl_item(*it);
  }
}

bool is_unsync(CloudDelete::Source source) {
  return source == CloudDelete::Source::SELSYNC || source == CloudDelete::Source::SELSYNC_TOP;
}

// Moves the item to the desktop trash; true when it went there. When the
// trash cannot take it (none on that volume, no permission), it stays, and
// the user is told: nothing is deleted for good without a word.
async::Awaitable<bool> to_trash(const work::Work& w, NodeID node_id, std::string path) {
  WLOG_INFO(w, "Deleting to trash {}", path);
  std::exception_ptr error;
  try {
    auto trashing = fs::async_move_to_trash(path);
    co_await std::move(trashing);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error || has_code(error, ENOENT)) co_return !error;
  WLOG_WARNING(w, "While moving to trash {}: {}", path, describe_error(error));
  // On the supervisor: the node's own prompts are cleared when its removal ends.
  supervisor_of_work(w).add_prompt(Prompt::create(TrashUnavailableInfoPrompt, {{"path", path}}, node_id));
  co_return false;
}

// The synced item's cloud resource is listed, in the live database, in the
// folder that holds the item's record now.
bool in_its_cloud_folder(const work::Work& w, NodeID id) {
  auto& db = sync_db_of(w);
  const auto item = db.get_synced_item(id);
  if (!item || !item->parent_id || item->cl_id.empty()) return false;
  const auto parent = db.get_cl_node(*item->parent_id);
  if (!parent || parent->cl_id.empty()) return false;
  const auto res = live_db_of(w).get_full_resource(item->cl_id);
  return res && std::find(res->cl_parent_ids.begin(), res->cl_parent_ids.end(), parent->cl_id) !=
                    res->cl_parent_ids.end();
}

// Another synced folder of the item's base, downloading as the item does,
// that the cloud now lists the item in: the item was moved there, not
// deleted, and its record had not followed (a move the removal interrupted,
// or one that found the local item away from its recorded path).
std::optional<NodeID> moved_to_synced_folder(const work::Work& w, const SyncedItem& item) {
  if (item.cl_id.empty() || !item.parent_id || !syncs_downloads(item.sync_flags)) return std::nullopt;
  const auto res = live_db_of(w).get_full_resource(item.cl_id);
  if (!res) return std::nullopt;
  auto& db = sync_db_of(w);
  const auto root = db.get_root_node_id(*item.parent_id);
  for (const auto& parent_cl_id : res->cl_parent_ids) {
    const auto parent = db.get_synced_item_by_cl_id(parent_cl_id);
    if (!parent || parent->fs_type != fs::FileType::DIR || parent->node_id == *item.parent_id) continue;
    if (!syncs_downloads(parent->sync_flags) || db.get_root_node_id(parent->node_id) != root) continue;
    // A node of its own there (being downloaded, or synced) has it already.
    if (db.get_cl_node_by_location(parent->node_id, item.cl_id)) continue;
    return parent->node_id;
  }
  return std::nullopt;
}

// A cloud item whose record is removed while the cloud still lists it in
// other synced folders: its move there went to this record, which could not
// follow it (the local item was not where recorded). The stored cloud state
// of those folders comes in again, and the item is added there.
void add_where_still_listed(const work::Work& w, const std::string& cl_id) {
  if (cl_id.empty()) return;
  const auto res = live_db_of(w).get_full_resource(cl_id);
  if (!res) return;
  auto& db = sync_db_of(w);
  for (const auto& parent_cl_id : res->cl_parent_ids) {
    const auto parent = db.get_synced_item_by_cl_id(parent_cl_id);
    if (parent && parent->fs_type == fs::FileType::DIR) {
      WLOG_INFO(w, "The cloud item {} is still listed in another synced folder: adding it there", cl_id);
      cloud_service_of(w).replay_updates(parent->node_id);
    }
  }
}

}  // namespace

async::Awaitable<void> RemoveLocalItem::_do() {
  auto& db = sync_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  // The work is fully started (its progress is tied to its task) only once
  // its body first yields.
  auto yielding = yield_once();
  co_await std::move(yielding);
  const NodeID id = synced_id();
  auto item = db.get_synced_item(id);
  if (!item) {
    // Deleted in the cloud with nothing recorded on the disk for it (a local
    // deletion got there first): its cloud node goes too, or a new local item
    // of its name would be matched with the deleted one.
    if (source() == CloudDelete::Source::CLOUD && !db.has_fs_node(id)) db.delete_cl_item(id);
    throw work::Drop("Row is gone");
  }
  auto path = sup.get_live_path(id);
  const bool is_dir = item->fs_type == fs::FileType::DIR;
  const bool unsync = is_unsync(source());
  if (path) _begin_remove(*path, is_dir, unsync);
  // A removal that follows the cloud is counted with its burst from now.
  MassDeletionGuard::Ticket ticket;
  if (!unsync) ticket = sup.deletion_guard().enter(RemovalSide::LOCAL, id);
  if (unsync) {
    const auto choice = db.get_node_choice(id);
    if (!choice || choice->current_sync_flags() != SyncFlag::UNSYNCED) throw work::Drop("Item is no longer unsynced");
  }
  if (source() == CloudDelete::Source::CLOUD && !(item->parent_id && is_special_node_id(*item->parent_id)) &&
      !(item->sync_flags & SyncFlag::EXT)) {
    // A burst of deletions (a folder and its content) is seen whole first:
    // until the cloud service is idle, at most trash_delay.
    auto& cloud = cloud_service_of(*this);
    auto idle = async::spawn([&cloud] { return cloud.wait_to_idle(); });
    auto waiting = idle.wait_for(trash_delay);
    co_await std::move(waiting);
    idle.cancel();
    item = db.get_synced_item(id);
    if (!item) throw work::Drop("Row is gone (2)");
    const auto parent = item->parent_id ? db.get_cl_node(*item->parent_id) : std::nullopt;
    if (!parent) {
      WLOG_WARNING(*this, "Parent of {} is gone", id);
      throw work::Drop("Parent is gone (shouldn't happen)");
    }
    if (!is_special_node_id(parent->node_id) && !live_db_of(*this).has_resource(parent->cl_id)) {
      source_ = CloudDelete::Source::INDIRECT;
      throw work::Retry("Now an indirect delete");
    }
    if (const auto moved_to = moved_to_synced_folder(*this, *item)) {
      if (path) _end_remove(*path);
      post_op(*this, id, CloudMove{*moved_to});
      throw work::Drop("Moved in the cloud to another synced folder");
    }
  }
  auto deciding = sup.deletion_guard().admit(ticket);
  switch (co_await std::move(deciding)) {
    case MassDeletionGuard::Verdict::REMOVE:
      break;
    case MassDeletionGuard::Verdict::KEPT_WITH_FOLDER:
      if (path) _end_remove(*path);
      throw work::Drop("Kept with its folder");
    case MassDeletionGuard::Verdict::KEEP:
      if (path) _end_remove(*path);
      upload_again(*this, *item);
      throw work::Complete("Kept: uploading it again");
  }
  if (source() == CloudDelete::Source::CLOUD && in_its_cloud_folder(*this, id)) {
    // A move seen in parts: the item left its old folder in the cloud, and
    // its record followed it to the new one (a move of the local item)
    // while this removal waited. The cloud lists it where it now is.
    if (path) _end_remove(*path);
    throw work::Drop("The cloud item is in its folder");
  }
  if (auto now = sup.get_live_path(id); now != path) {
    // Renamed or moved (or its folder) while the removal waited: it is
    // removed where it is now, not looked for at its old path.
    if (path) _end_remove(*path);
    path = std::move(now);
    if (path) _begin_remove(*path, is_dir, unsync);
  }
  if (source() == CloudDelete::Source::INDIRECT && path) {
    // The parent's removal may take the path with it.
    for (double waited = 0; waited < delete_delay; waited += check_interval) {
      auto probing = fs::async_exists(*path);
      if (!co_await std::move(probing)) break;
      auto pausing = _wait(check_interval);
      co_await std::move(pausing);
    }
  }

  std::vector<async::Task<bool>> removals;
  std::vector<std::string> unsynced;
  if (is_dir && path) {
    auto removing = remove_children(*item, *path, &removals);
    unsynced = co_await std::move(removing);
  }
  if (path) _end_remove(*path);
  if (path && !unsynced.empty() && source() != CloudDelete::Source::SELSYNC_TOP && syncs_downloads(item->sync_flags)) {
    // Local files that were never synced (ignored, or not yet uploaded) are
    // not removed with their folder unless the user says so.
    auto prompt = prompt_node(*this, id, nullptr).add_prompt(Prompt::create(CannotRemoveDirectoryInfoPrompt, {{"path", *path}}, id));
    const auto chosen = co_await prompt->wait();
    if (chosen.id == "MOVE_TO_TRASH") {
      for (const auto& child : unsynced) {
        auto trashing = to_trash(*this, id, child);
        co_await std::move(trashing);
      }
    }
  }
  auto joining = wait_all(std::move(removals));
  co_await std::move(joining);

  if (path) {
    _begin_remove(*path, is_dir, unsync);
    auto removing = remove_self(*item, *path);
    co_await std::move(removing);
  }
  if (auto* node = dynamic_cast<NodeWork*>(sup.find_changer_work(id))) node->clear_prompts();
  if (source() == CloudDelete::Source::SELSYNC_TOP && item->is_l2c_synced()) {
    std::deque<NodeID> todo{id};
    while (!todo.empty()) {
      const NodeID next = todo.front();
      todo.pop_front();
      if (next != id) db.commit_choice(next, SyncFlag::UNSYNCED);
      for (NodeID child : db.get_all_cl_child_node_ids(next)) todo.push_back(child);
    }
  }
  if (path) _end_remove(*path);
  // Found from the item's place, so asked while the item still has one.
  if (keep_local_) sup.upload_again_as_new(id);
  db.delete_synced_item_from_fs(id);
  if (item->is_top() && path) sup.unwatch(*path);
  if (unsync) {
    db.commit_choice(id, SyncFlag::UNSYNCED);
    group().hub().publish(SyncedItemUnsynced{*item, path.value_or("")});
  } else {
    db.delete_cl_item(id);
    if (source() == CloudDelete::Source::CLOUD) add_where_still_listed(*this, item->cl_id);
  }
  if (item->is_l2c_synced() && item->parent_id) {
    auto* parent = dynamic_cast<ChangeSyncedDir*>(sup.find_changer_work(*item->parent_id));
    if (!parent || !parent->pending_cloud_delete()) {
      WLOG_INFO(*this, "Re-uploading: {}", item->fs_name);
      post_op(*this, *item->parent_id, LocalRefresh{});
    }
  }
}

async::Awaitable<std::vector<std::string>> RemoveLocalItem::remove_children(SyncedItem item, std::string path,
                                                                           std::vector<async::Task<bool>>* removals) {
  auto& db = sync_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  std::vector<std::string> unsynced;
  std::vector<std::pair<std::string, std::optional<fs::FileInfo>>> entries;
  std::exception_ptr error;
  try {
    auto listing = fs::async_list_dir(path);
    entries = co_await std::move(listing);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (has_code(error, ENOENT)) co_return unsynced;
    if (is_permission_error(error)) {
      auto asking = handle_local_permission_error("delete", path);
      co_await std::move(asking);
    }
    std::rethrow_exception(error);
  }
  for (const auto& [name, info] : entries) {
    const std::string child_path = fs::join_name(path, name).string();
    if (!info) {
      WLOG_WARNING(*this, "Couldn't get the file_info for: {}", child_path);
      continue;
    }
    const auto child_id = db.get_fs_node_child_id(item.node_id, name);
    if (!info->is_dir() && fs::is_excluded(name) && syncs_downloads(item.sync_flags)) {
      // Never uploaded, so this is the only copy: the trash, not a
      // permanent deletion.
      if (!child_id) {
        auto trashing = to_trash(*this, item.node_id, child_path);
        co_await std::move(trashing);
        continue;
      }
    }
    if (!child_id) {
      if (!sup.is_ignored(child_path, info->is_dir())) unsynced_to_upload_ = true;
      unsynced.push_back(child_path);
      continue;
    }
    const auto child = db.get_node_choice(*child_id);
    if (child && (child->sync_flags & SyncFlag::EXT)) {
      if (!is_unsync(source())) post_op(*this, *child_id, CloudDelete{CloudDelete::Source::CLOUD});
      continue;
    }
    auto child_source = source();
    if (child_source == CloudDelete::Source::CLOUD) child_source = CloudDelete::Source::INDIRECT;
    if (is_unsync(child_source)) db.save_node_choice(*child_id, SyncChoice{SyncFlag::UNSYNCED, std::nullopt});
    auto* changer = sup.get_changer_work(*child_id);
    if (!changer) {
      WLOG_DEBUG(*this, "No changer work found for node_id={}", *child_id);
      continue;
    }
    if (auto w = changer->new_op(CloudDelete{child_source})) removals->push_back(w->task());
  }
  co_return unsynced;
}

async::Awaitable<void> RemoveLocalItem::remove_self(SyncedItem item, std::string path) {
  if (source() == CloudDelete::Source::SELSYNC_TOP || !syncs_downloads(item.sync_flags)) co_return;
  auto reading = fs::async_get_file_info(path);
  const auto info = co_await std::move(reading);
  if (!info) co_return;
  if (info->is_dir()) {
    auto probing = fs::async_is_empty_dir(path, true);
    if (co_await std::move(probing)) {
      auto trashing = to_trash(*this, item.node_id, path);
      co_await std::move(trashing);
    }
    auto still = fs::async_exists(path);
    if (!co_await std::move(still)) co_return;
    // Only a folder with nothing at all in it is deleted for good.
    auto empty = fs::async_is_empty_dir(path, false);
    if (co_await std::move(empty)) {
      WLOG_INFO(*this, "Permanently deleting directory: {}", path);
      auto deleting = fs::async_delete_dir(path);
      co_await std::move(deleting);
    } else {
      WLOG_INFO(*this, "Directory not empty while removing: {}", path);
      // Kept for new local items in it: in a two-way sync they and their
      // folder go to the cloud again, as a kept local edit of a file does.
      if (unsynced_to_upload_ && !is_unsync(source())) keep_local_ = true;
    }
    co_return;
  }
  if (is_local_change(item._asFSItem(), *info)) {
    // A local edit that never reached the cloud.
    const bool unsync = is_unsync(source());
    auto resolving = resolve_conflict(unsync ? ConflictCase::LOCAL_EDIT_UNSYNC : ConflictCase::LOCAL_EDIT_CLOUD_DELETE,
                                      item, unsync ? "unsync" : "cloud delete");
    const auto outcome = co_await std::move(resolving);
    if (outcome.keep_local) {
      keep_local_ = true;
      co_return;
    }
  }
  auto trashing = to_trash(*this, item.node_id, path);
  if (co_await std::move(trashing)) co_return;
  // Not deleted for good: the file stays, and (unless it is being unsynced)
  // is synced again as a new file.
  auto still = fs::async_exists(path);
  if (co_await std::move(still) && !is_unsync(source())) keep_local_ = true;
}

// ---- ResyncReg ----

async::Awaitable<void> ResyncReg::_do() {
  auto& db = sync_db_of(*this);
  const NodeID id = synced_id();
  auto reading = read_synced_file(*this, id);
  const SyncedFile file = co_await std::move(reading);
  const auto* item = &file.item;
  const auto* path = &file.path;
  const auto* info = &file.info;
  if (is_local_change(item->_asFSItem(), *info)) {
    // An edit not yet uploaded goes first; it is never thrown away.
    post_op(*this, id, LocalModify{});
    throw work::Drop("Deferring to the local modification");
  }
  WLOG_INFO(*this, "Moving to the trash only to resync: {}", *path);
  auto trashing = to_trash(*this, id, *path);
  if (!co_await std::move(trashing)) throw work::Drop("The file could not be moved to the trash");
  db.delete_synced_item_from_fs(id);
  db.save_node_choice(id, SyncChoice{item->sync_flags, std::nullopt});
  if (item->parent_id) post_op(*this, *item->parent_id, ChoiceChange{});
}

}  // namespace ruvela::sync

// ---- MountTopItem ----

namespace ruvela::sync {

async::Awaitable<void> MountTopItem::_do() {
  auto& db = sync_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  const NodeID id = synced_id();
  const auto path = sup.get_live_path(id);
  if (!path) throw work::Drop("Path is gone");
  auto probing = fs::async_is_empty_dir(*path, true);
  const bool empty = co_await std::move(probing);
  if (empty && !db.get_fs_children(id).empty()) {
    WLOG_WARNING(*this, "All items in base folder is missing, pausing local refresh: {}", *path);
    auto prompt = prompt_node(*this, id, nullptr).add_prompt(Prompt::create(TopFolderContentDeletionPrompt, {{"origin_path", *path}}, id));
    const auto chosen = co_await prompt->wait();
    if (chosen.id == "RETRY") throw work::Retry("Top folder is empty: Syncing has been retried by user.");
    throw work::Drop("Top folder is empty: left as it is");
  }
  const auto* syncer = dynamic_cast<const Syncer*>(&group());
  if (!syncer || !syncer->system().skip_local_scan()) post_op(*this, id, LocalRefresh{});
  post_op(*this, id, ChoiceChange{});
  post_op(*this, id, CloudRefresh{});
  if (const auto node = db.get_node_choice(id); node && !is_special_node_id(id) && !(node->sync_flags & SyncFlag::EXT)) {
    WLOG_INFO(*this, "Correcting sync_flags of {}", id);
    db.update_synced_item(id, {{"sync_flags", node->sync_flags | SyncFlag::EXT}});
  }
}

}  // namespace ruvela::sync
