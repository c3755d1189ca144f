// The works that make the disk follow the cloud: AddLocalItem (a new cloud
// item becomes a local file or folder) and ModifyLocalReg (cloud content
// replaces a local file). Content arrives through the download routine into
// a temporary download file next to its destination and is moved into place
// only when complete and verified.

#include <deque>
#include <filesystem>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "fs/async_fs.h"
#include "fs/errors.h"
#include "fs/naming.h"
#include "sync/file_works.h"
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

// Gives the file the cloud's modification time; a refusal is only logged.
async::Awaitable<void> align_mtime(const work::Work& w, std::string path, double mtime) {
  std::exception_ptr error;
  try {
    auto setting = fs::async_set_mtime(path, mtime);
    co_await std::move(setting);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) WLOG_WARNING(w, "Permission error while modifying {:?} mtime: {}", path, describe_error(error));
}

async::Awaitable<void> yield_once() { co_await boost::asio::post(async::executor(), boost::asio::use_awaitable); }

}  // namespace

// ---- AddLocalItem ----

async::Awaitable<void> AddLocalItem::_do() {
  auto& db = sync_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  auto& cloud = cloud_service_of(*this);
  const NodeID node_id = *params_.cl_node_id;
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
  const bool is_folder = choice->is_folder();

  std::string parent_path;
  std::string name;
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
    if (co_await std::move(probing)) {
      if (!db.has_synced_child(*choice->parent_id, name)) {
        // The local item of that name is scanned and adopts the cloud item.
        post_op(*this, *choice->parent_id, LocalRefresh{});
        throw work::Drop("Allowing local match to try and sync first");
      }
    }
  }
  const NodeID parent_id = choice->parent_id.value_or(node_id);

  std::string path;
  CloudItem downloaded = choice->_asCloudItem();
  if (is_folder) {
    if (!external) {
      auto naming = fs::async_new_name(parent_path, name);
      name = co_await std::move(naming);
    }
    path = fs::join_name(parent_path, name).string();
    std::exception_ptr error;
    try {
      auto creating = fs::async_create_dir(path);
      co_await std::move(creating);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      if (has_code(error, ENOENT)) throw work::Drop("Parent directory is missing");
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
      throw work::Drop("The cloud file has been removed");
    }
    // The name is taken now, at the last moment; a name taken meanwhile by
    // someone else is never overwritten (the no-replace rename fails and the
    // next free name is taken).
    for (int attempt = 0;; ++attempt) {
      if (!external) {
        auto naming = fs::async_new_name(parent_path, name);
        name = co_await std::move(naming);
      }
      path = fs::join_name(parent_path, name).string();
      std::exception_ptr error;
      try {
        auto renaming = fs::async_rename_noreplace(sub_path, path);
        co_await std::move(renaming);
      } catch (...) {
        error = std::current_exception();
      }
      if (!error) break;
      if (!has_code(error, EEXIST) || external || attempt >= 3) std::rethrow_exception(error);
    }
    auto aligning = align_mtime(*this, path, downloaded.cl_mtime);
    co_await std::move(aligning);
  }

  auto reading = fs::async_get_file_info(path);
  const auto info = co_await std::move(reading);
  if (!info) throw work::Retry("The new local item vanished");
  db.add_synced_item_from_cl(node_id, FSItem::build(external ? path : name, *info), chosen,
                             external ? FSFlag::TOP : FSFlag::NONE);
  if (!is_folder) {
    // The cloud node may have moved on while the content came: the item
    // records what was downloaded, and a newer version is fetched next.
    const auto now = db.get_cl_node(node_id);
    db.update_synced_item(node_id, {}, {},
                          {{"cl_mtime", downloaded.cl_mtime}, {"cl_size", downloaded.cl_size},
                           {"cl_checksum", downloaded.cl_checksum}});
    db.commit_choice(node_id, chosen);
    if (now && (now->cl_checksum != downloaded.cl_checksum || now->cl_mtime != downloaded.cl_mtime ||
                now->cl_size != downloaded.cl_size)) {
      post_op(*this, node_id, CloudModify{});
    }
  } else {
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
  const auto item = db.get_synced_item(id);
  if (!item) throw work::Drop("No synced item in DB");
  const auto path = sup.get_live_path(id);
  if (!path) throw work::Drop("Path is gone");
  auto reading = fs::async_get_file_info(*path);
  const auto info = co_await std::move(reading);
  if (!info) throw work::Drop("File is gone");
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
  auto downloading = _download(parent_id, sub_path, target, false);
  const bool complete = co_await std::move(downloading);
  if (!complete) {
    if (is_interrupted()) handle_download_interrupted(parent_id);
    throw work::Retry("The download did not complete");
  }
  const bool removed = !db.has_cl_node(id);
  // A local edit made while the content came is never overwritten: the
  // work starts again and finds it (and the upload decides the conflict).
  auto checking = fs::async_get_file_info(*path);
  const auto before = co_await std::move(checking);
  const bool edited = !overwrite && before && *before != *info;
  if (removed || edited) {
    auto discarding = discard_download(sub_path);
    co_await std::move(discarding);
    if (removed) throw work::Drop("The cloud file has been removed");
    throw work::Retry("Local file changed while downloading");
  }
  auto moving = fs::async_move_reg(sub_path, *path);
  co_await std::move(moving);
  auto aligning = align_mtime(*this, *path, target.cl_mtime);
  co_await std::move(aligning);
  auto rereading = fs::async_get_file_info(*path);
  const auto now = co_await std::move(rereading);
  if (!now) throw work::Retry("The downloaded file vanished");
  record(*now);
}

}  // namespace ruvela::sync
