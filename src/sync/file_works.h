#pragma once
// The works that carry out a changer's decisions, as templates: each
// provider's syncer maps them to its concrete kinds (work::TemplateMap), and
// their bodies are told with the transfers, local mutations, base folders and
// cloud mutations. Creating one in a group that maps none fails with
// std::logic_error ("no concrete work kind for …").

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "fs/file_info.h"
#include "sync/db/live_db.h"
#include "sync/node_work.h"
#include "sync/operations.h"
#include "sync/progress.h"

namespace ruvela::sync {

struct SyncedIdParams {
  work::Param<NodeID> synced_id;
};
BOOST_DESCRIBE_STRUCT(SyncedIdParams, (), (synced_id))

struct AddCloudItemParams {
  work::Param<NodeID> parent_id;
  work::Param<std::string> name;
  work::Param<bool> consider_move;
  work::Param<bool> from_refresh;
  // The flags the new synced items get (for new trees: SYNCED, or BACKUP |
  // UPLOAD); absent: the parent's.
  work::Param<std::optional<int>> sync_flags;
};
BOOST_DESCRIBE_STRUCT(AddCloudItemParams, (), (parent_id, name, consider_move, from_refresh, sync_flags))

struct AddLocalItemParams {
  work::Param<NodeID> cl_node_id;
};
BOOST_DESCRIBE_STRUCT(AddLocalItemParams, (), (cl_node_id))

struct ModifyLocalRegParams {
  work::Param<NodeID> synced_id;
  work::Param<bool> overwrite_local_changes;
};
BOOST_DESCRIBE_STRUCT(ModifyLocalRegParams, (), (synced_id, overwrite_local_changes))

struct MoveLocalItemParams {
  work::Param<NodeID> synced_id;
  work::Param<NodeID> new_parent_id;
};
BOOST_DESCRIBE_STRUCT(MoveLocalItemParams, (), (synced_id, new_parent_id))

struct RemoveLocalItemParams {
  work::Param<NodeID> synced_id;
  work::Param<CloudDelete::Source> source;
};
BOOST_DESCRIBE_STRUCT(RemoveLocalItemParams, (), (synced_id, source))

struct MoveCloudItemParams {
  work::Param<NodeID> synced_id;
  work::Param<std::optional<NodeID>> new_parent_id;
  work::Param<std::string> new_name;
  // A folder's content is scanned at its new place once it is moved.
  work::Param<bool> rescan = false;
};
BOOST_DESCRIBE_STRUCT(MoveCloudItemParams, (), (synced_id, new_parent_id, new_name, rescan))

struct RemoveCloudItemParams {
  work::Param<NodeID> synced_id;
  work::Param<std::optional<fs::FileInfo>> file_info;
  work::Param<bool> missing_file;
};
BOOST_DESCRIBE_STRUCT(RemoveCloudItemParams, (), (synced_id, file_info, missing_file))

struct MoveTopItemParams {
  work::Param<NodeID> synced_id;
  work::Param<std::string> new_path;
};
BOOST_DESCRIBE_STRUCT(MoveTopItemParams, (), (synced_id, new_path))

// ---- transfers (transfer_works.cpp) ----

struct DownloadBlobParams {
  work::Param<NodeID> parent_id;
  work::Param<std::string> sub_fs_path;  // the temporary download file
  work::Param<CloudItem> cl_item;
  work::Param<bool> ignore_checksum;
  work::Param<bool> check_parent_path;
};
BOOST_DESCRIBE_STRUCT(DownloadBlobParams, (), (parent_id, sub_fs_path, cl_item, ignore_checksum, check_parent_path))

// The content of a cloud file into its temporary download file: resumed from
// what the file holds, verified against the cloud checksum. Its errors go to
// the work that awaits it.
class DownloadBlob : public FileWorkOf<DownloadBlob, DownloadBlobParams>, public TransferringWork {
 public:
  static constexpr std::string_view kName = "DownloadBlob";
  explicit DownloadBlob(DownloadBlobParams p)
      : FileWorkOf(std::move(p)), TransferringWork(static_cast<work::Work&>(*this)) {}
  work::Resiliency resiliency() const override { return work::Resiliency::NONE; }
  std::optional<NodeID> _get_node_id() const override { return *params_.parent_id; }

 protected:
  async::Awaitable<void> _do() override;
  void reset_transfer_progress() override { _reset_progress(); }
};

// Cloud items that are not plain files (a provider's native documents): the
// generic work cannot make them; providers replace it.
class DownloadSpecial : public FileWorkOf<DownloadSpecial, DownloadBlobParams> {
 public:
  static constexpr std::string_view kName = "DownloadSpecial";
  using FileWorkOf::FileWorkOf;
  work::Resiliency resiliency() const override { return work::Resiliency::NONE; }

 protected:
  async::Awaitable<void> _do() override;
};

// Deletes a temporary download file that no later run will resume (its item
// is gone, or its content is no longer wanted); a failure is ignored (the
// next scan of the folder removes stale ones).
async::Awaitable<void> discard_download(std::string sub_path);

// The temporary file of a download not yet put in place. It is deleted (off
// the loop) when the work ends before placing it, once the download was
// complete (armed) or the work was superseded: no later run resumes it then,
// and nothing else would remove it. Otherwise it stays for the next run to
// resume. release() once it is placed or discarded.
class DownloadedFile {
 public:
  DownloadedFile(std::string path, const bool& superseded) : path_(std::move(path)), superseded_(superseded) {}
  DownloadedFile(const DownloadedFile&) = delete;
  DownloadedFile& operator=(const DownloadedFile&) = delete;
  ~DownloadedFile();
  void arm() { armed_ = true; }
  void release() { path_.clear(); }

 private:
  std::string path_;
  const bool& superseded_;
  bool armed_ = false;
};

class AddCloudItem : public FileWorkOf<AddCloudItem, AddCloudItemParams>, public TransferringWork {
 public:
  static constexpr std::string_view kName = "AddCloudItem";
  static constexpr double add_delay = 1.0;
  static constexpr double add_delay_for_tmp = 10.0;
  static constexpr double add_delay_from_refresh = 2.0;
  explicit AddCloudItem(AddCloudItemParams p)
      : FileWorkOf(std::move(p)), TransferringWork(static_cast<work::Work&>(*this)) {}
  std::optional<NodeID> _get_node_id() const override { return *params_.parent_id; }

 protected:
  async::Awaitable<void> _do() override;
  void reset_transfer_progress() override { _reset_progress(); }
  // A local item of a name the cloud service keeps out of ordinary uploads,
  // with no cloud item of its name in its folder (given: the parent's cloud
  // node, the path, the name, what the disk says of it). Generic: the work
  // drops ("Name is excluded on the cloud").
  virtual async::Awaitable<void> _handle_excluded(CloudNode parent, std::string path, std::string name,
                                                  fs::FileInfo info);
};

class ModifyCloudReg : public SyncedFileWorkOf<ModifyCloudReg, SyncedIdParams>, public TransferringWork {
 public:
  static constexpr std::string_view kName = "ModifyCloudReg";
  explicit ModifyCloudReg(SyncedIdParams p)
      : SyncedFileWorkOf(std::move(p)), TransferringWork(static_cast<work::Work&>(*this)) {}

 protected:
  async::Awaitable<void> _do() override;
  void reset_transfer_progress() override { _reset_progress(); }

  // Provider hooks, each given the synced item, the local file and the
  // cloud item as it is now.
  // Whether the local content is what the cloud holds already (nothing goes
  // up). Generic: same size and same checksum.
  virtual async::Awaitable<bool> _is_unchanged(SyncedItem item, std::string path, fs::FileInfo info,
                                               FullCloudResource fresh);
  // Settles a cloud change made since the last sync: true uploads the local
  // content, false takes the cloud's (the work then drops). Generic: a
  // changed checksum or time is a conflict for the one conflict routine.
  virtual async::Awaitable<bool> _conflict_resolution(SyncedItem item, fs::FileInfo info, FullCloudResource fresh);
  // After the new content is in the cloud and recorded.
  virtual async::Awaitable<void> _after_upload(SyncedItem item);
};

// ---- local mutations (local_mutations.cpp) ----

class AddLocalItem : public FileWorkOf<AddLocalItem, AddLocalItemParams> {
 public:
  static constexpr std::string_view kName = "AddLocalItem";
  using FileWorkOf::FileWorkOf;
  std::optional<NodeID> _get_node_id() const override { return *params_.cl_node_id; }

 protected:
  async::Awaitable<void> _do() override;

 private:
  async::Awaitable<void> add();
  // The temporary file of a download begun and not yet put in place.
  std::optional<std::string> partial_;
};

class ModifyLocalReg : public SyncedFileWorkOf<ModifyLocalReg, ModifyLocalRegParams> {
 public:
  static constexpr std::string_view kName = "ModifyLocalReg";
  using SyncedFileWorkOf::SyncedFileWorkOf;

  // From the move of the downloaded content over the file until the record
  // has it: the watcher's report of that move is this work's own doing, and
  // a local change seen meanwhile waits for the record instead of
  // cancelling it.
  bool placing() const { return placing_; }
  // Cancelled for a local change that makes the cloud's content unwanted:
  // the partial download is deleted, not kept for a run that will not come.
  void supersede() {
    superseded_ = true;
    task().cancel();
  }

 protected:
  async::Awaitable<void> _do() override;

 private:
  bool placing_ = false;
  bool superseded_ = false;
};

// A cloud rename: the local item takes the new name (a free one; its own
// name counts as free).
class RenameLocalItem : public SyncedFileWorkOf<RenameLocalItem, SyncedIdParams> {
 public:
  static constexpr std::string_view kName = "RenameLocalItem";
  using SyncedFileWorkOf::SyncedFileWorkOf;

 protected:
  async::Awaitable<void> _do() override;
};

// A cloud move: the local item moves under the new parent's folder.
class MoveLocalItem : public SyncedFileWorkOf<MoveLocalItem, MoveLocalItemParams> {
 public:
  static constexpr std::string_view kName = "MoveLocalItem";
  using SyncedFileWorkOf::SyncedFileWorkOf;

 protected:
  async::Awaitable<void> _do() override;
};

// The item must go away locally (deleted in the cloud, or unsynced): to the
// desktop trash, children first; what was never synced stays unless the
// user asks, and a local edit not yet uploaded goes through the conflict
// routine.
class RemoveLocalItem : public SyncedFileWorkOf<RemoveLocalItem, RemoveLocalItemParams>, public RemovingWork {
 public:
  static constexpr std::string_view kName = "RemoveLocalItem";
  static constexpr double trash_delay = 3.0;
  static constexpr double delete_delay = 3.0;
  static constexpr double check_interval = 0.2;
  explicit RemoveLocalItem(RemoveLocalItemParams p)
      : SyncedFileWorkOf(std::move(p)), RemovingWork(static_cast<work::Work&>(*this)) {}

 protected:
  async::Awaitable<void> _do() override;
  void reset_removal_progress() override { _end_all_removes(); }

 private:
  CloudDelete::Source source() const { return source_.value_or(*params_.source); }
  // Removes the children of the folder at `path`: gives the paths of those
  // that are not synced items, and the removals started for the others.
  async::Awaitable<std::vector<std::string>> remove_children(SyncedItem item, std::string path,
                                                             std::vector<async::Task<bool>>* removals);
  // Removes the item itself from the disk (to the trash first).
  async::Awaitable<void> remove_self(SyncedItem item, std::string path);
  // Becomes an indirect removal when the parent went away in the cloud too.
  std::optional<CloudDelete::Source> source_;
  // The conflict routine kept a local edit, or a folder stays for what was
  // never synced in it: it is uploaded again as new.
  bool keep_local_ = false;
  // The folder holds local items never synced that are not ignored (new
  // work not uploaded yet): kept, the folder is synced again with them.
  bool unsynced_to_upload_ = false;
};

// A base folder appeared or came back: it is scanned and its cloud state
// replayed. A base folder found empty while its items are recorded (a drive
// mounted empty) is not taken as a mass deletion: the user is asked first.
class MountTopItem : public SyncedFileWorkOf<MountTopItem, SyncedIdParams> {
 public:
  static constexpr std::string_view kName = "MountTopItem";
  using SyncedFileWorkOf::SyncedFileWorkOf;

 protected:
  async::Awaitable<void> _do() override;
};

// ---- base folders (base_folders.cpp) ----

// A base folder moves to the local path chosen for it: one rename, or, when
// a folder with content is there (or either path is the top of a volume), a
// merge into it, after which what is left of the previous folder goes to the
// desktop trash. The disk work runs on a worker thread; a cancellation only
// sets the flag it reads, and the work waits while the worker undoes its
// moves, so the base folder is never left half moved.
class MoveTopItem : public SyncedFileWorkOf<MoveTopItem, MoveTopItemParams> {
 public:
  static constexpr std::string_view kName = "MoveTopItem";
  using SyncedFileWorkOf::SyncedFileWorkOf;

 protected:
  async::Awaitable<void> _do() override;

 private:
  // Once the work ends, the works still running under the previous path end
  // too, and the tree's changers start again under the new one.
  void rehome_tree_when_done(const std::string& old_path);
  // Shared with the worker thread that moves the files.
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// ---- cloud mutations (cloud_mutations.cpp) ----

// A local rename or move: one rename or move of the same cloud item.
class MoveCloudItem : public SyncedFileWorkOf<MoveCloudItem, MoveCloudItemParams> {
 public:
  static constexpr std::string_view kName = "MoveCloudItem";
  using SyncedFileWorkOf::SyncedFileWorkOf;

 protected:
  async::Awaitable<void> _do() override;

 private:
  bool tracked_ = false;  // in the move tracker until the work ends, retries included
};

// A local deletion: after a short delay (a deletion followed by the same
// item appearing elsewhere is a move), the cloud item goes to the cloud's
// trash; a cloud edit not yet downloaded is a conflict first.
class RemoveCloudItem : public SyncedFileWorkOf<RemoveCloudItem, RemoveCloudItemParams>, public RemovingWork {
 public:
  static constexpr std::string_view kName = "RemoveCloudItem";
  static constexpr double remove_delay = 2.0;
  static constexpr double remove_delay_for_missing = 4.0;
  explicit RemoveCloudItem(RemoveCloudItemParams p)
      : SyncedFileWorkOf(std::move(p)), RemovingWork(static_cast<work::Work&>(*this)) {}

 protected:
  async::Awaitable<void> _do() override;
  void reset_removal_progress() override { _end_all_removes(); }
  // Provider hook: whether the cloud file was edited since its last sync
  // (the deletion is then a conflict). `fresh` is the cloud file as it is
  // now. Generic: a changed checksum or time.
  virtual async::Awaitable<bool> _is_edited_in_cloud(SyncedItem item, FullCloudResource fresh);

 private:
  async::Awaitable<void> remove_in_cloud(SyncedItem item, std::string path);
  // The cloud version won a conflict: it is downloaded again to `path`.
  async::Awaitable<void> restore_from_cloud(SyncedItem item, std::string path, CloudItem cl_item);
};

// The item leaves sync (the folders above become partially synced); local
// files stay and the cloud is untouched.
class UnsyncItem : public SyncedFileWorkOf<UnsyncItem, SyncedIdParams> {
 public:
  static constexpr std::string_view kName = "UnsyncItem";
  using SyncedFileWorkOf::SyncedFileWorkOf;

 protected:
  async::Awaitable<void> _do() override;
};

// The item now matches the ignore rules: it leaves sync, children first;
// local files stay and the cloud is untouched.
class IgnoreLocalItem : public SyncedFileWorkOf<IgnoreLocalItem, SyncedIdParams> {
 public:
  static constexpr std::string_view kName = "IgnoreLocalItem";
  using SyncedFileWorkOf::SyncedFileWorkOf;

 protected:
  async::Awaitable<void> _do() override;
};

// Downloads a file again from scratch: the local copy goes to the trash and
// the item is added again as new (its local form must change).
class ResyncReg : public SyncedFileWorkOf<ResyncReg, SyncedIdParams> {
 public:
  static constexpr std::string_view kName = "ResyncReg";
  using SyncedFileWorkOf::SyncedFileWorkOf;

 protected:
  async::Awaitable<void> _do() override;
};

}  // namespace ruvela::sync
