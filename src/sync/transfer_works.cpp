// The works that move content: AddCloudItem (a new local item goes to the
// cloud, or adopts the cloud item of the same name), ModifyCloudReg (a local
// edit goes to the cloud), DownloadBlob and the download routine of file
// works, and the failure routine of uploads.

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cloud/errors.h"
#include "fs/async_fs.h"
#include "fs/naming.h"
#include "net/errors.h"
#include "sync/changers.h"
#include "sync/file_works.h"
#include "sync/transfers.h"
#include "sync/work_access.h"
#include "utils/log.h"
#include "utils/media_types.h"

namespace ruvela::sync {

namespace {

// Comparing a code with a condition matches by meaning and not by category: an EACCES thrown with
// the generic category by this directory's file helpers and one thrown by a standard library call
// both equal errc::permission_denied.
bool is_os_error(const std::system_error& e, std::errc code) { return e.code() == std::make_error_condition(code); }

// A generic syncer cannot make the local form of an item that is not a
// plain file.
class NoSpecialDownload : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answers _upload_failed switches on. LOCAL_DENIED is the disk refusing the read and
// CLOUD_DENIED the service refusing the write; they lead to different prompts. STOPPED means the
// file changed under the reader, while CANCELLED means the work itself gave up. OTHER has no
// treatment of its own and lets the error through.
enum class UploadFailureKind { STOPPED, CANCELLED, READ_ERROR, GONE, EXPIRED, CLOUD_DENIED, LOCAL_DENIED, FULL, SERVER, OTHER };

// Rethrows the stored error just to sort it by type, so it can be called outside of a handler. A
// CallbackError is only a wrapper and is unwrapped recursively: one whose cause is ReadStopped
// gives STOPPED, and one without a cause gives OTHER. Nothing the handlers catch leaves this
// function, so a caller can still rethrow its own copy of the error afterwards.
UploadFailureKind classify_upload_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::CallbackError& e) {
    // The request body's source failed: its own error tells what happened.
    return e.cause() ? classify_upload_failure(e.cause()) : UploadFailureKind::OTHER;
  } catch (const cloud::ReadStopped&) {
    return UploadFailureKind::STOPPED;
  } catch (const cloud::ReadError&) {
    return UploadFailureKind::READ_ERROR;
  } catch (const UploadCancelled&) {
    return UploadFailureKind::CANCELLED;
  } catch (const cloud::NotFound&) {
    return UploadFailureKind::GONE;
  } catch (const cloud::UploadSessionExpired&) {
    return UploadFailureKind::EXPIRED;
  } catch (const cloud::StorageQuotaExceeded&) {
    return UploadFailureKind::FULL;
  } catch (const cloud::InsufficientPermissions&) {
    return UploadFailureKind::CLOUD_DENIED;
  } catch (const cloud::ServerError&) {
    return UploadFailureKind::SERVER;
  } catch (const std::system_error& e) {
    // EACCES and EPERM are treated alike: the user has to change something on the disk before
    // another try can succeed.
    if (is_os_error(e, std::errc::permission_denied) || is_os_error(e, std::errc::operation_not_permitted)) {
      return UploadFailureKind::LOCAL_DENIED;
    }
    return UploadFailureKind::OTHER;
  } catch (...) {
    return UploadFailureKind::OTHER;
  }
}

// Wraps an opening that yields a session into the optional form that upload_through_session
// expects from its open_session callback. An add uses it; the modify opening is returned as it is
// and may yield no session.
async::Awaitable<std::optional<UploadSession>> some_session(async::Awaitable<UploadSession> opening) {
  co_return co_await std::move(opening);
}

}  // namespace

// Deletes a temporary file and swallows every failure, so callers can go on to the error they
// really want to report. The path is taken by value because the destructor below starts this as a
// task that outlives the object the path came from.
async::Awaitable<void> discard_download(std::string sub_path) {
  std::exception_ptr error;
  try {
    auto deleting = fs::async_delete_reg(sub_path);
    co_await std::move(deleting);
  } catch (...) {
    error = std::current_exception();  // gone already, or the next scan removes it
  }
}

DownloadedFile::~DownloadedFile() {
  // With neither flag set the file belongs to someone else by now, and an empty path names nothing
  // to delete.
  if (path_.empty() || !(armed_ || superseded_)) return;
  // A destructor can't await, so the deletion runs as a task of its own. An exception leaving a
  // destructor would end the program, hence the catch of everything around the start of that task.
  try {
    (void)async::spawn(discard_download(std::move(path_)));
  } catch (...) {
    // The loop is going away: the next scan of the folder finds the file.
  }
}

namespace {

// An upload stops when its work was interrupted for a reason that makes it
// pointless: the syncer pauses, or the folder it goes to is gone or going.
bool upload_pointless(const work::Work& w, NodeID parent_id) {
  if (syncer_paused(w)) return true;
  auto& db = sync_db_of(w);
  // Read again at each call, because the folder can lose its row or its sync flags while a long
  // upload to it is running.
  const auto parent = db.get_cl_node(parent_id);
  if (!parent || parent->sync_flags == SyncFlag::UNSYNCED) return true;
  // The cast gives null both when no work is changing the folder and when the work is of another
  // kind. In either case the upload still has a destination and goes on.
  auto* changer = dynamic_cast<ChangeSyncedDir*>(supervisor_of_work(w).find_changer_work(parent_id));
  return changer && changer->pending_cloud_delete();
}

}  // namespace

// ---- downloads ----

async::Awaitable<void> DownloadBlob::_do() {
  // Turns the work's parameters into a BlobDownload job and lets download_blob do the transfer.
  // The callbacks hold a plain this, which is enough because this coroutine waits for the transfer
  // before it ends. Errors pass through untouched: FileWork::_download sorts them.
  _reset_progress();
  const NodeID parent_id = *params_.parent_id;
  // Asked only when the caller wants it, and before any byte is fetched: without a live path for
  // the parent the finished file would have no place to go.
  if (*params_.check_parent_path && !supervisor_of_work(*this).get_live_path(parent_id)) {
    throw work::Drop("Parent path is gone");
  }
  auto& cloud = cloud_service_of(*this);
  const CloudItem item = *params_.cl_item;
  BlobDownload job;
  job.sub_path = *params_.sub_fs_path;
  job.cl_item = item;
  job.ignore_checksum = *params_.ignore_checksum;
  job.interrupted = [this] { return is_interrupted(); };
  job.on_begin = [this, name = item.cl_name](std::optional<std::int64_t> size) { _begin_download(name, size); };
  job.on_bytes = [this](std::int64_t n) { _download_bytes(n); };
  auto downloading = download_blob(cloud, std::move(job), cloud.hash_algos());
  // download_blob gives false in one case only, an interruption, and it leaves the partial file on
  // disk so that a later run can continue from its end.
  if (!co_await std::move(downloading)) throw work::Drop("Interrupted");
}

// The unreachable co_return makes this function a coroutine, so the error reaches whoever waits
// for the work and is caught in _download like the errors of a real download.
async::Awaitable<void> DownloadSpecial::_do() {
  throw NoSpecialDownload(fmt::format("{:?} is not a file this program can download", params_.cl_item->cl_name));
  co_return;
}

async::Awaitable<bool> FileWork::_download(NodeID parent_id, std::string sub_path, CloudItem cl_item,
                                           bool check_parent_path) {
  DownloadBlobParams params{.parent_id = parent_id,
                            .sub_fs_path = sub_path,
                            .cl_item = cl_item,
                            .ignore_checksum = _shall_ignore_checksum(),
                            .check_parent_path = check_parent_path};
  auto w = cl_item.cl_type == CloudType::BLOB ? self_.start_sub_work<DownloadBlob>(params)
                                              : self_.start_sub_work<DownloadSpecial>(params);
  enum class Outcome { DONE, REFETCH, SHORTER, GONE, MISSING, DENIED, SPECIAL } outcome = Outcome::DONE;
  std::exception_ptr error;
  bool complete = false;
  try {
    auto waiting = w->task().wait();
    complete = co_await std::move(waiting);
  } catch (const cloud::ChecksumMismatchError&) {
    outcome = Outcome::REFETCH;
    error = std::current_exception();
  } catch (const cloud::RangeNotSatisfiable&) {
    outcome = Outcome::SHORTER;
    error = std::current_exception();
  } catch (const cloud::NotFound&) {
    outcome = Outcome::GONE;
  } catch (const NoSpecialDownload&) {
    outcome = Outcome::SPECIAL;
    error = std::current_exception();
  } catch (const std::system_error& e) {
    if (is_os_error(e, std::errc::no_such_file_or_directory) || is_os_error(e, std::errc::not_a_directory)) {
      outcome = Outcome::MISSING;
    } else if (is_os_error(e, std::errc::permission_denied) || is_os_error(e, std::errc::operation_not_permitted)) {
      outcome = Outcome::DENIED;
    } else {
      throw;
    }
  }
  switch (outcome) {
    case Outcome::DONE:
      co_return complete;
    case Outcome::GONE: {
      auto discarding = discard_download(sub_path);
      co_await std::move(discarding);
      throw work::Drop("File no longer exists");
    }
    case Outcome::MISSING: {
      auto checking = parent_moved_or_moving(self_, parent_id, std::filesystem::path(sub_path).parent_path().string(),
                                             parent_missing_);
      if (co_await std::move(checking)) throw work::Retry("The parent folder was moved meanwhile");
      throw work::Drop("Parent directory or file is missing");
    }
    case Outcome::SPECIAL:
      handle_cannot_download(parent_id, cl_item.cl_name, describe_error(error));
      co_return false;
    case Outcome::DENIED: {
      auto asking = handle_local_permission_error("download", sub_path);
      co_await std::move(asking);
      throw work::Retry("Unable to download file/directory due to permission errors");
    }
    case Outcome::REFETCH:
    case Outcome::SHORTER: {
      // The cloud file may have changed meanwhile: what the next try
      // compares against must be its current state.
      auto& cloud = cloud_service_of(self_);
      auto getting = cloud.get_file(cl_item.cl_id);
      const auto fresh = co_await std::move(getting);
      if (!fresh) {
        auto discarding = discard_download(sub_path);
        co_await std::move(discarding);
        throw work::Drop("File no longer exists");
      }
      cloud.process_resource(*fresh);
      if (outcome == Outcome::SHORTER) {
        // What a cut download kept is longer than the file the cloud has
        // now (it changed meanwhile), and it was deleted: the next try
        // starts from nothing at once. It is no failed try of the transfer,
        // to count towards asking the user (a kept part that could not be
        // deleted still counts, so this never repeats without a pause).
        auto kept = fs::async_exists(sub_path);
        if (!co_await std::move(kept)) throw work::Retry("The cloud file got shorter: downloading it from the start");
      }
      std::rethrow_exception(error);
    }
  }
  co_return false;
}

// ---- the failure routine of uploads ----

async::Awaitable<void> FileWork::_upload_failed(std::exception_ptr error, UploadFailure what) {
  // Decides what becomes of a failed upload: wait for the user, clean up the session, then end in
  // Retry, Drop or the original error. Every branch leaves by an exception, and both callers
  // depend on that: the code after their call records the upload as done. A new branch must throw
  // too.
  auto& w = self_;
  // Ends the remembered session on both sides. The local record is read first, for its address,
  // and deleted before the service is asked, so a failing request can't leave a record behind that
  // the next try would resume. A record that can't be parsed has no address to use and is only
  // deleted.
  auto forget_session = [&w, &what]() -> async::Awaitable<void> {
    auto& ldb = live_db_of(w);
    const auto stored = ldb.get_cl_extras(what.session_cl_id, what.session_key);
    ldb.delete_cl_extras(what.session_cl_id, what.session_key);
    if (const auto session = stored ? session_from_json(*stored) : std::nullopt) {
      auto ending = cloud_service_of(w).delete_upload_session(session->upload_uri);
      co_await std::move(ending);
    }
  };
  switch (classify_upload_failure(error)) {
    // The bytes sent so far belong to a version that no longer exists on disk. The retry reads the
    // file's size and time anew, and a session stored for other values is then discarded by
    // upload_through_session.
    case UploadFailureKind::STOPPED: {
      WLOG_INFO(w, "Encountered ReadStopped while uploading: {}", what.path);
      auto checking = check_tree();
      co_await std::move(checking);
      throw work::Retry("Local file changed while being uploaded");
    }
    case UploadFailureKind::CANCELLED:
      throw work::Drop("Upload cancelled");
    case UploadFailureKind::READ_ERROR: {
      auto asking = handle_upload_read_error(what.fs_name);
      co_await std::move(asking);
      throw work::Retry("Upload error while reading file");
    }
    // The same answer from the cloud means different things: a modify addresses the file itself,
    // while an add addresses the folder the file should go into.
    case UploadFailureKind::GONE:
      if (what.modify) throw work::Drop("Cloud item no longer exists");
      throw work::Drop("Parent has been recently deleted in the cloud");
    case UploadFailureKind::EXPIRED:
      // Only the local record has to go, since the service has already given the session up.
      // upload_through_session deletes it as well when the upload call reports the expiry; here
      // the expiry may also come from another call made along the way.
      live_db_of(w).delete_cl_extras(what.session_cl_id, what.session_key);
      WLOG_INFO(w, "While uploading {}: {}", what.path, describe_error(error));
      throw work::Retry("Upload session has expired");
    case UploadFailureKind::LOCAL_DENIED: {
      auto asking = handle_local_permission_error("upload", what.path);
      co_await std::move(asking);
      throw work::Retry("Unable to upload file/directory due to permission errors");
    }
    case UploadFailureKind::FULL: {
      // Unlike the two cases below, the session isn't forgotten here. Its address, if there is
      // one, goes to the space handling together with the size that didn't fit, and a record that
      // survives can be resumed by the retry.
      const auto stored = live_db_of(w).get_cl_extras(what.session_cl_id, what.session_key);
      const auto session = stored ? session_from_json(*stored) : std::nullopt;
      auto handling = handle_insufficient_space(what.session_cl_id, what.session_key, what.size,
                                                session ? std::optional(session->upload_uri) : std::nullopt);
      co_await std::move(handling);
      throw work::Retry("Retrying once the cloud has room");
    }
    case UploadFailureKind::CLOUD_DENIED: {
      // The session is given up before the prompt because the user may take any length of time to
      // answer, and the retry then opens a new one under whatever permissions hold by that time.
      reset_transfer_progress();
      auto forgetting = forget_session();
      co_await std::move(forgetting);
      const auto& kind = what.modify ? ModifyCloudPermissionErrorPrompt : CloudPermissionErrorPrompt;
      // For a modify the prompt is attached to the file, for an add to the parent folder, because
      // the new item has no node yet. The callers choose this through node_id.
      auto& node = prompt_node(w, what.node_id, node_work());
      auto prompt = node.add_prompt(Prompt::create(
          kind,
          {{"action", what.modify ? "modify" : "upload"}, {"name", what.cl_name}, {"parent_name", what.parent_cl_name}},
          what.node_id));
      const auto chosen = co_await prompt->wait();
      // Reverting means giving up the local edit. The operation that brings the cloud's content
      // back is posted first, as nothing after the throw would run. Each other answer, and every
      // answer for an add, leads to a retry.
      if (what.modify && chosen.id == "REVERT") {
        post_op(w, what.node_id, CloudModify{true});
        auto yielding = yield_once();
        co_await std::move(yielding);
        throw work::Drop("Dropping then getting cloud changes...");
      }
      throw work::Retry(what.modify ? "Retrying after ModifyErrorPrompt" : "Retrying after CloudPermissionErrorPrompt");
    }
    case UploadFailureKind::SERVER: {
      // After a server error the state of the session is unknown, so a later try has to begin with
      // a new one and with progress at zero. The error itself is passed on as it came.
      reset_transfer_progress();
      auto forgetting = forget_session();
      co_await std::move(forgetting);
      std::rethrow_exception(error);
    }
    case UploadFailureKind::OTHER:
      break;
  }
  std::rethrow_exception(error);
}

// ---- AddCloudItem ----

async::Awaitable<void> AddCloudItem::_do() {
  auto& db = sync_db_of(*this);
  auto& ldb = live_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  auto& cloud = cloud_service_of(*this);
  const NodeID parent_id = *params_.parent_id;
  std::string name = *params_.name;
  // A name given as an absolute path is a mount point: a new base folder.
  const bool mount = !name.empty() && name.front() == '/';
  std::string path;
  if (mount) {
    path = name;
    name = std::filesystem::path(name).filename().string();
  }
  if (fs::is_excluded(name)) throw work::Drop("Name is excluded locally");
  const auto parent = db.get_cl_node(parent_id);
  if (!parent) throw work::Drop("Parent cloud node is gone");
  std::string parent_path;
  if (mount) {
    if (db.get_synced_root(path)) throw work::Drop("Item is already being synced");
  } else {
    const auto live_parent = sup.get_live_path(parent_id);
    if (!live_parent) throw work::Drop("Parent path is gone");
    parent_path = *live_parent;
    path = fs::join_name(parent_path, name).string();
    if (db.get_synced_root(path)) throw work::Drop("Item is already being synced externally");
  }

  auto reading = fs::async_get_file_info(path);
  auto info = co_await std::move(reading);
  auto gone = [this, mount, parent_id, parent_path](const char* reason) -> async::Awaitable<void> {
    if (!mount) {
      // Its folder, not the item, is away from where it was looked for (a
      // rename the engine or the user made meanwhile): the item is looked
      // for again at the folder's new place.
      auto probing = fs::async_get_file_info(parent_path);
      const auto folder = co_await std::move(probing);
      if (!folder || !folder->is_dir()) {
        auto checking = parent_moved_or_moving(*this, parent_id, parent_path, parent_missing_);
        if (co_await std::move(checking)) throw work::Retry("The folder was moved meanwhile");
      }
    }
    auto checking = check_tree();
    co_await std::move(checking);
    throw work::Drop(reason);
  };
  if (!info) {
    auto dropping = gone("Local item is gone");
    co_await std::move(dropping);
  }
  if (info->type == fs::FileType::UNKNOWN) throw work::Drop("File type is unknown");
  if (sup.is_ignored(path, info->is_dir())) throw work::Drop("Path is ignored");
  if (info->type == fs::FileType::LINK) throw work::Drop("Syncing symlinks isn't supported yet");

  // Editors save in bursts: the item is looked at once it has settled.
  auto settling = _wait(*params_.from_refresh ? add_delay_from_refresh : add_delay);
  co_await std::move(settling);
  if (is_interrupted()) throw work::Drop("Interrupted");
  auto rereading = fs::async_get_file_info(path);
  info = co_await std::move(rereading);
  if (!info) {
    auto dropping = gone("Local item is gone (2)");
    co_await std::move(dropping);
  }
  if (fs::is_default_temporary_name(info->type, name)) {
    auto waiting = _wait(add_delay_for_tmp);
    co_await std::move(waiting);
    if (is_interrupted()) throw work::Drop("Interrupted");
    auto again = fs::async_get_file_info(path);
    info = co_await std::move(again);
    if (!info) {
      auto dropping = gone("Local item is gone (3)");
      co_await std::move(dropping);
    }
  }
  // Made by this program meanwhile (a download that just finished there).
  // A record of that name that is another file (its own renamed or moved
  // away locally, which frees the name and is on its way to the cloud; this
  // is a new file under the name) gives the name up once that is recorded:
  // it is waited for, as long as its move lasts, else ten minutes at most.
  for (int n = 0; !mount && !is_interrupted(); ++n) {
    const auto holder = db.get_fs_node_child_id(parent_id, name);
    const auto node = holder ? db.get_fs_node(*holder) : std::nullopt;
    if (!node || node->fs_ino.empty() || node->fs_ino == info->node_id) break;
    const auto away = sup.mv_tracker().get_moved_location(*holder);
    const bool leaving = away && (away->first != parent_id || away->second != name);
    if (!leaving && n >= kHeldNameWaits) break;
    auto waiting = _wait(kHeldNameWait);
    co_await std::move(waiting);
  }
  if (is_interrupted()) throw work::Drop("Interrupted");
  if (!mount && db.get_fs_node_child_id(parent_id, name)) throw work::Drop("Item is already synced");
  if (*params_.consider_move) {
    if (const auto moved = sup.del_tracker().reclaim(name, *info)) {
      // A folder is scanned at its new place once moved: what was made in it
      // while this work waited was reported when the folder had no record
      // yet (or not at all, when a scan found it), and went unseen.
      post_op(*this, parent_id, LocalMove{name, *moved, info->is_dir()});
      throw work::Drop("Operation is a move");
    }
  }

  const bool is_dir = info->is_dir();
  const int fs_flags = mount ? FSFlag::TOP : FSFlag::NONE;
  const FSItem fs_item = FSItem::build(mount ? path : name, *info);
  std::optional<CloudNodeChoice> match;
  bool parent_lost = false;
  try {
    auto matching = cloud.get_matching_child_cl_node_choice(parent_id, name, is_dir ? CloudType::FOLDER : CloudType::BLOB);
    match = co_await std::move(matching);
  } catch (const ParentNotFoundError&) {
    parent_lost = true;
  }
  if (parent_lost) throw work::Drop("Parent cloud node is gone");

  if (match) {
    // The cloud already holds an item of this name and type: it is adopted.
    // The local item is recorded with the cloud's time and size and no
    // inode, so the next comparison sees it as changed and the modify works
    // reconcile the contents.
    FSItem adopted = fs_item;
    adopted.fs_mtime = match->cl_mtime;
    adopted.fs_size = match->cl_size.value_or(0);
    adopted.fs_ino.clear();
    int flags = params_.sync_flags->value_or(match->current_sync_flags());
    if (flags == SyncFlag::UNSYNCED) {
      if (is_dir) cloud.refresh_children(match->node_id, true);
      flags = is_dir ? SyncFlag::PEGGED : SyncFlag::SYNCED;
    }
    if (mount) flags |= SyncFlag::EXT;
    db.add_synced_item_from_cl(match->node_id, adopted, flags, fs_flags);
    ldb.delete_cl_extras(parent->cl_id, SessionSlot::for_add(parent->cl_id, match->cl_name).key);
    if (mount) {
      sup.watch(path);
    } else if (is_dir) {
      post_op(*this, match->node_id, LocalRefresh{});
      post_op(*this, match->node_id, CloudRefresh{});
    } else if (!(flags & SyncFlag::UPLOAD)) {
      post_op(*this, match->node_id, CloudModify{});
    } else {
      post_op(*this, match->node_id, LocalModify{});
    }
    throw work::Complete("Adopted the cloud item of the same name");
  }

  if (!mount && !params_.sync_flags->has_value() && !(parent->sync_flags & SyncFlag::UPLOAD)) {
    throw work::Drop("Item added is inside a C2L 1-way sync target");
  }
  if (parent_id == SpecialNodeID::SHARED || parent_id == SpecialNodeID::TEAM) {
    const auto* syncer = dynamic_cast<const Syncer*>(&group());
    const std::string code = syncer ? syncer->account().cloud : std::string();
    auto& node = prompt_node(*this, parent_id, node_work());
    node.add_prompt(Prompt::create(InvalidAddToBaseInfoPrompt,
                                   {{"base_folder_name", get_base_name(code, parent_id).value_or(parent->cl_name)},
                                    {"added_name", name},
                                    {"cloud", code}},
                                   parent_id));
    throw work::Drop("Item is in top-level shared folder");
  }
  if (cloud.is_excluded(name)) {
    auto handling = _handle_excluded(*parent, path, name, *info);
    co_await std::move(handling);
    co_return;
  }
  const std::string cl_name = cloud.get_cloud_name(name, std::nullopt);

  std::optional<FullCloudResource> res;
  if (is_dir) {
    bool lost = false;
    try {
      auto adding = cloud.add_dir(parent->cl_id, cl_name, *info, nlohmann::ordered_json::object());
      res = co_await std::move(adding);
    } catch (const cloud::NotFound&) {
      lost = true;
    }
    if (lost) throw work::Drop("Parent has been recently deleted in the cloud");
  } else {
    auto acquiring = sup.file_access().acquire();
    auto permit = co_await std::move(acquiring);
    const auto slot = SessionSlot::for_add(parent->cl_id, cl_name);
    // The reader may be read once more after this work has ended (a
    // cancelled upload's body is still being fed): it holds the work weakly.
    auto reader = std::make_shared<AwareChunkedReader>(
        path, *info, [weak = weak_from_this(), parent_id](std::int64_t n) {
          const auto self = std::static_pointer_cast<AddCloudItem>(weak.lock());
          if (!self) throw UploadCancelled();
          if (self->is_interrupted() && upload_pointless(*self, parent_id)) throw UploadCancelled();
          self->_upload_bytes(n);
        });
    _begin_upload(name, info->size);
    std::exception_ptr failed;
    try {
      auto open = [&cloud, parent_cl_id = parent->cl_id, cl_name, file_info = *info] {
        return some_session(cloud.create_add_upload_session(parent_cl_id, cl_name, file_info));
      };
      auto uploading = upload_through_session(cloud, slot, reader, info->size, info->mtime, open);
      res = co_await std::move(uploading);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      auto handling = _upload_failed(failed, {.path = path,
                                              .fs_name = name,
                                              .session_cl_id = slot.cl_id,
                                              .session_key = slot.key,
                                              .size = info->size,
                                              .node_id = parent_id,
                                              .cl_name = cl_name,
                                              .parent_cl_name = parent->cl_name});
      co_await std::move(handling);
    }
    if (!res) throw work::Drop("Nothing was uploaded");
  }

  int flags = 0;
  if (params_.sync_flags->has_value()) {
    flags = **params_.sync_flags;
  } else if (mount) {
    flags = SyncFlag::SYNCED;
  } else {
    flags = (parent->sync_flags & SyncFlag::PEG) ? SyncFlag::SYNCED : (parent->sync_flags & ~SyncFlag::EXT);
  }
  if (mount) flags |= SyncFlag::EXT;
  // Recorded before the resource is applied, so that applying it finds a
  // synced item with this content, not a new cloud item to download.
  NodeID node_id = 0;
  if (const auto existing = db.get_cl_node_by_location(parent_id, res->cl_id)) {
    db.add_synced_item_from_cl(existing->node_id, fs_item, flags, fs_flags);
    db.update_synced_item(existing->node_id, {}, {},
                          {{"cl_name", res->cl_name}, {"cl_mtime", res->cl_mtime}, {"cl_size", res->cl_size},
                           {"cl_checksum", res->cl_checksum}});
    node_id = existing->node_id;
  } else {
    node_id = db.add_synced_item(parent_id, fs_item, res->_asCloudItem(), std::nullopt,
                                 {.sync_flags = flags, .fs_flags = fs_flags})
                  .node_id;
  }
  cloud.process_resource(*res);

  auto probing = fs::async_get_file_info(path);
  const auto now = co_await std::move(probing);
  if (!now) {
    WLOG_INFO(*this, "File has gone missing right after upload: {}", path);
    auto checking = check_tree(false);
    co_await std::move(checking);
    post_op(*this, node_id, LocalDelete{*info, false});
  } else if (mount) {
    sup.watch(path);
  } else if (is_dir) {
    post_op(*this, node_id, LocalRefresh{});
  } else if (*now != *info) {
    // Edited again once its content was sent: the record holds what was
    // uploaded, and the edit's event went to this work, so the edit is
    // looked at now.
    post_op(*this, node_id, LocalModify{});
  }
  if (cl_name != name) {
    prompt_node(*this, parent_id, node_work())
        .add_prompt(Prompt::create(InvalidCharactersReplacedPrompt, {{"fs_name", name}, {"cl_name", cl_name}}, node_id));
  }
}

// The plain answer to a name the cloud excludes is to drop the work. If this returns normally
// instead, _do ends right after it without uploading anything.
async::Awaitable<void> AddCloudItem::_handle_excluded(CloudNode parent, std::string path, std::string name,
                                                      fs::FileInfo info) {
  (void)parent, (void)path, (void)name, (void)info;
  throw work::Drop("Name is excluded on the cloud");
  co_return;
}

// ---- ModifyCloudReg ----

async::Awaitable<void> ModifyCloudReg::_do() {
  auto& db = sync_db_of(*this);
  auto& ldb = live_db_of(*this);
  auto& sup = supervisor_of_work(*this);
  auto& cloud = cloud_service_of(*this);
  const NodeID id = synced_id();
  const auto item = db.get_synced_item(id);
  if (!item) throw work::Drop("Row is gone");
  const auto path = sup.get_live_path(id);
  if (!path) throw work::Drop("Path is gone");
  auto reading = fs::async_get_file_info(*path);
  const auto info = co_await std::move(reading);
  if (!info) {
    // Its folder moved meanwhile (by a move of the engine, or locally and
    // not yet recorded): the edit is uploaded from where the file is now.
    auto moving = folder_moved_or_moving(*this, *item, *path, parent_missing_);
    if (co_await std::move(moving)) throw work::Retry("The folder was moved meanwhile");
    auto checking = check_tree();
    co_await std::move(checking);
    throw work::Drop("File is gone");
  }
  const auto slot = SessionSlot::for_modify(item->cl_id);
  if (!are_mtimes_different(info->mtime, item->fs_mtime) && info->size == item->fs_size) {
    db.update_synced_item(id, {}, {{"fs_ino", info->node_id}});
    ldb.delete_cl_extras(slot.cl_id, slot.key);
    throw work::Drop("File metadata didn't change");
  }

  auto acquiring = sup.file_access().acquire();
  auto permit = co_await std::move(acquiring);
  auto getting = cloud.get_file(item->cl_id);
  const auto fresh = co_await std::move(getting);
  if (!fresh) throw work::Drop("Cloud item no longer exists");

  // Only content that really differs is uploaded (a touch, or an editor
  // saving the same bytes, costs a hash, not a transfer).
  auto checking = _is_unchanged(*item, *path, *info, *fresh);
  if (co_await std::move(checking)) {
    db::Fields cl{{"cl_size", fresh->cl_size}, {"cl_checksum", fresh->cl_checksum}};
    if (!are_mtimes_different(fresh->cl_mtime, info->mtime)) cl.emplace_back("cl_mtime", fresh->cl_mtime);
    db.update_synced_item(id, {},
                          {{"fs_mtime", info->mtime}, {"fs_size", info->size}, {"fs_ino", info->node_id}}, cl);
    ldb.delete_cl_extras(slot.cl_id, slot.key);
    cloud.process_resource(*fresh);
    throw work::Complete("File data didn't change");
  }

  // The cloud file changed too since the last sync: a conflict.
  cloud.process_resource(*fresh);
  auto resolving = _conflict_resolution(*item, *info, *fresh);
  if (!co_await std::move(resolving)) throw work::Drop("Dropping then getting cloud changes...");
  if (!(item->sync_flags & SyncFlag::UPLOAD)) {
    throw work::Drop(fmt::format("File modified is inside a C2L 1-way sync target: name={}, node_id={}",
                                 item->fs_name, id));
  }

  const auto mime = utils::get_mime_type(*path);
  const std::optional<std::string> mime_type = mime ? mime : item->cl_mime_type;
  // Held weakly, as in AddCloudItem: the reader may outlive the work.
  auto reader = std::make_shared<AwareChunkedReader>(*path, *info, [weak = weak_from_this()](std::int64_t n) {
    const auto self = std::static_pointer_cast<ModifyCloudReg>(weak.lock());
    if (!self) throw UploadCancelled();
    if (self->is_interrupted() && syncer_paused(*self)) throw UploadCancelled();
    self->_upload_bytes(n);
  });
  _begin_upload(item->fs_name, info->size);
  std::optional<FullCloudResource> res;
  std::exception_ptr failed;
  try {
    auto open = [&cloud, cl_id = item->cl_id, file_info = *info, mime_type] {
      return cloud.create_modify_upload_session(cl_id, file_info, mime_type);
    };
    auto uploading = upload_through_session(cloud, slot, reader, info->size, info->mtime, open);
    res = co_await std::move(uploading);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    const auto parent = item->parent_id ? db.get_cl_node(*item->parent_id) : std::nullopt;
    auto handling = _upload_failed(failed, {.path = *path,
                                            .fs_name = item->fs_name,
                                            .session_cl_id = slot.cl_id,
                                            .session_key = slot.key,
                                            .size = info->size,
                                            .node_id = id,
                                            .cl_name = item->cl_name,
                                            .parent_cl_name = parent ? parent->cl_name : std::string(),
                                            .modify = true});
    co_await std::move(handling);
  }
  const CloudItem stored = res ? res->_asCloudItem() : fresh->_asCloudItem();
  // The new content is recorded before the resource is applied, so that
  // applying it is no cloud change to download.
  db.update_synced_item(id, {}, {{"fs_mtime", info->mtime}, {"fs_size", info->size}, {"fs_ino", info->node_id}},
                        {{"cl_mtime", stored.cl_mtime}, {"cl_size", stored.cl_size}, {"cl_checksum", stored.cl_checksum}});
  ldb.delete_cl_extras(slot.cl_id, slot.key);
  if (res) {
    cloud.publish_resource(*res);
    cloud.process_resource(*res);
  }
  auto finishing = _after_upload(*item);
  co_await std::move(finishing);
}

async::Awaitable<bool> ModifyCloudReg::_is_unchanged(SyncedItem item, std::string path, fs::FileInfo info,
                                                     FullCloudResource fresh) {
  // Different sizes can't hold the same bytes, so a file of 101 bytes against a cloud size of 100
  // is answered without reading it.
  if (fresh.cl_size != info.size) co_return false;
  auto& cloud = cloud_service_of(*this);
  std::exception_ptr hash_error;
  std::optional<bool> same;
  try {
    auto comparing = local_content_matches(path, info, fresh.cl_checksum, cloud.hash_algos());
    same = co_await std::move(comparing);
  } catch (...) {
    hash_error = std::current_exception();
  }
  if (hash_error) {
    // The upload's classification serves here as well. A file that changes during the hashing is
    // simply tried again, while a read error is put to the user first and then goes on to the
    // caller like the rest.
    if (classify_upload_failure(hash_error) == UploadFailureKind::STOPPED) {
      throw work::Retry("Local file changed while computing checksum");
    }
    if (classify_upload_failure(hash_error) == UploadFailureKind::READ_ERROR) {
      auto asking = handle_upload_read_error(item.fs_name);
      co_await std::move(asking);
    }
    WLOG_WARNING(*this, "While computing checksum of {}: {}", path, describe_error(hash_error));
    std::rethrow_exception(hash_error);
  }
  // No answer, because the cloud gave no checksum that can be computed here, counts as changed: a
  // needless upload costs less than a lost edit.
  co_return same.value_or(false);
}

// Returns true when the upload may go ahead and false when the cloud's version wins, in which case
// it has already posted the work that fetches it.
async::Awaitable<bool> ModifyCloudReg::_conflict_resolution(SyncedItem item, fs::FileInfo info,
                                                            FullCloudResource fresh) {
  // So is an adopted file (a local file that met a cloud file of its name
  // before either was synced, recorded without an inode) whose contents
  // differ: each side holds what the other never had, and an upload would
  // overwrite the cloud's content unseen.
  const bool never_synced = item.fs_ino.empty();
  // With a record from an earlier sync and no change in the cloud since then, only the local side
  // moved and there is nothing to ask.
  if (!never_synced && !is_cloud_change(item._asCloudItem(), fresh._asCloudItem())) co_return true;
  // The newer side is proposed: a cloud time of 200 against a local time of 150 gives "cloud".
  // Equal times give "local".
  auto resolving = resolve_conflict(ConflictCase::LOCAL_EDIT_CLOUD_EDIT, item,
                                    fresh.cl_mtime > info.mtime ? "cloud" : "local");
  const auto outcome = co_await std::move(resolving);
  if (outcome.keep_local) co_return true;
  post_op(*this, item.node_id, CloudModify{true});
  auto yielding = yield_once();
  co_await std::move(yielding);
  co_return false;
}

// Does nothing by itself: a step for what should follow a recorded upload. It gets its own copy of
// the item as it was before that upload.
async::Awaitable<void> ModifyCloudReg::_after_upload(SyncedItem item) {
  (void)item;
  co_return;
}

}  // namespace ruvela::sync
