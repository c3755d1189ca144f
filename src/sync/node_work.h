#pragma once
// The bases of every task of a syncer:
//   NodeWork      a task that stands for a node of the synced tree (the
//                 supervisor, the changers): owns sub-works and prompts and
//                 reports them upwards on the syncer's hub.
//   FileWork      a task that reads or changes files of one account, with the
//                 common error-recovery policy: network time-outs, rate limits
//                 and unavailable services retry without limit; other errors
//                 retry three times, then wait on an error prompt.
//   SyncedFileWork  a file work about one synced item.
// and the records published on the syncer's hub about works, prompts and
// items. Loop thread only.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sync/db/nodes.h"
#include "sync/db/sync_prefs.h"
#include "sync/errors.h"
#include "sync/keys.h"
#include "sync/prompts.h"
#include "sync/reconcile.h"
#include "work/work.h"

namespace ruvela::sync {

class NodeWork;

// ---- hub records ----

struct NodeWorkUpdate {
  std::shared_ptr<work::Work> node_work;
  bool is_supervisor = false;
};
struct WorkAdded : NodeWorkUpdate {
  std::string name;
  std::shared_ptr<work::Work> work;
};
struct WorkDone : NodeWorkUpdate {
  std::string name;
  std::shared_ptr<work::Work> work;
};
struct PromptAdded : NodeWorkUpdate {
  std::shared_ptr<Prompt> prompt;
};
struct PromptDone : NodeWorkUpdate {
  std::shared_ptr<Prompt> prompt;
};
struct PromptChanged : NodeWorkUpdate {};

struct CloudItemDownloaded {
  CloudNodeChoice cl_node_choice;
  std::string path;
};
struct CloudItemIgnored {
  CloudNodeChoice cl_node_choice;
};
struct SyncedItemUnsynced {
  SyncedItem synced_item;
  std::string path;
};
struct SyncedItemConflicted {
  SyncedItem synced_item;
  ConflictCase conflict_case;  // `case`
  ConflictResolutionMode resolution_mode;
  std::string resolution_option;
  std::optional<std::string> cause;
  std::optional<ExportOption> export_option;
};
struct SyncedItemStatusChanged {
  SyncedItem synced_item;
  std::optional<double> last_check_completed_time;
};

// ---- node works ----

// Association keys of node works' sub-task sets.
inline constexpr const char* kAssocName = "name";                   // the child or path a sub-work is about
inline constexpr const char* kAssocOriginPath = "origin_path";      // the base folder it runs under
inline constexpr const char* kAssocPromptId = "prompt_id";
inline constexpr const char* kAssocOp = "op";                       // the operation kind a changer's work serves
inline constexpr const char* kAssocSelfOp = "self_op";              // a folder changer's own task per operation kind
inline constexpr const char* kAssocOverwrite = "overwrite";         // 1: a download that overwrites local changes
inline constexpr const char* kAssocServiceClass = "service_class";  // a supervisor service, by its kind name

// Mixed into a Work: `class Supervisor : public work::WorkOf<…>, public NodeWork`.
class NodeWork {
 public:
  explicit NodeWork(work::Work& self) : self_(self) {}
  virtual ~NodeWork();
  NodeWork(const NodeWork&) = delete;
  NodeWork& operator=(const NodeWork&) = delete;

  work::Work& as_work() const { return self_; }
  // The nearest ancestor work that is a node work, or null.
  NodeWork* parent_node_work() const;
  virtual bool is_supervisor() const { return false; }

  // Starts `W` as a sub-work about child `name` (or an absolute path): its
  // origin is `name` when absolute, else this node's own origin (or "" without
  // `has_origin`). Publishes WorkAdded now and WorkDone when it ends.
  template <class W>
  std::shared_ptr<work::Work> new_sub_work(const std::string& name, typename W::Params params,
                                           bool has_origin = true, work::Assoc extra = {}) {
    auto assoc = sub_work_assoc(name, has_origin, std::move(extra));
    auto w = self_.start_sub_work<W>(std::move(params), assoc);
    announce_sub_work(name, w);
    return w;
  }
  std::optional<work::SubTasks::TaskPtr> get_sub_work_by(const std::string& key, const work::AssocValue& value) const;
  std::vector<work::SubTasks::TaskPtr> get_all_sub_works() const;
  std::optional<work::AssocValue> get_task_assoc(const async::TaskCore* task, const std::string& key) const;
  // This node's base folder, as its parent's sub-task set records it ("" when none).
  std::string origin_path() const;

  // Adds the prompt to this node, or gives back an equal pending one.
  std::shared_ptr<Prompt> add_prompt(std::shared_ptr<Prompt> prompt);
  // Dismisses each matching prompt that offers Dismiss.
  void remove_prompt(const PromptKind& kind, const PromptAttrs& filters = {});
  void cancel_prompt(const PromptKind& kind, const PromptAttrs& filters = {});
  void clear_prompts();
  // Cancels the prompts about child `name` that mean nothing once it is deleted.
  void clear_child_prompts(const std::string& name);
  // Pending prompts of that kind (refinements included) matching the filters.
  std::vector<std::shared_ptr<Prompt>> get_prompts(const PromptKind& kind, const PromptAttrs& filters = {}) const;
  // Pending prompts of every conflict kind.
  std::vector<std::shared_ptr<Prompt>> get_conflict_prompts() const;
  // Whether this node itself holds a pending prompt (descendants aside).
  bool has_own_prompt() const;
  // Whether this node or a node-work descendant holds a prompt. Cached; the
  // cache is dropped along the chain of a prompt that finishes.
  bool has_prompt();

 protected:
  // Called on each node of the chain above a new prompt (directory changers
  // end their scan progress and free their expansion slot).
  virtual void on_prompt_below() {}
  // Called on each node of the chain when such a prompt finished and the
  // node's mark was dropped.
  virtual void on_prompt_below_done() {}

 private:
  work::Assoc sub_work_assoc(const std::string& name, bool has_origin, work::Assoc extra) const;
  void announce_sub_work(const std::string& name, const std::shared_ptr<work::Work>& work);
  template <class R>
  void publish(R record) const;
  void mark_chain();
  void unmark_chain();

  work::Work& self_;
  std::vector<std::shared_ptr<Prompt>> prompts_;
  std::optional<bool> has_prompt_;
};

// ---- file works ----

class FileWork {
 public:
  static constexpr int MAX_RETRIES = 3;
  virtual ~FileWork();

  // The node work that started this work, when it is one.
  NodeWork* node_work() const;
  // The node the work is about.
  virtual std::optional<NodeID> _get_node_id() const { return std::nullopt; }
  // True once three checksum mismatches were seen; resets the count.
  bool _shall_ignore_checksum();

  int general_retries() const { return general_retries_.value_or(0); }
  int bad_request_retries() const { return bad_request_retries_.value_or(0); }

  // The base folder the work runs under, as its parent's sub-task set
  // records it ("" when none).
  std::string work_origin_path() const;

  // ---- routines that turn failures into prompts, each acting on the answer ----

  // The tree check: when the work's base folder is gone, logs "Origin is
  // missing: …", pauses that tree (which asks where it went) and, with
  // `drop`, drops the work ("Origin has gone missing: …"). True when the base
  // folder is there or the work has none.
  async::Awaitable<bool> check_tree(bool drop = true);
  // The disk refused the name of a cloud item being created locally
  // (AddLocalItem): the item is unsynced first, then asked about on its
  // parent's node with `local_name`. Unsync drops the work; Retry syncs the
  // item again with its former flags and retries.
  async::Awaitable<void> handle_download_invalid_filename(NodeID cl_node_id, std::string local_name);
  // CannotDownloadInfoPrompt on the node of child `name` of `parent_id` when
  // it has one, else on the parent's; then drops "Cannot download file".
  void handle_cannot_download(NodeID parent_id, const std::string& name, std::optional<std::string> reason = {});
  // A download into `parent_id` was interrupted: drops when the syncer is
  // paused or the parent is being removed, retries otherwise. Always throws.
  void handle_download_interrupted(NodeID parent_id);
  // The cloud is full: progress is reset, the upload session (when there is
  // one) is ended at the provider and its key forgotten in the live
  // database's extras of `cl_id`, then the account's full-cloud handler takes
  // over (it prompts once for the account and retries the work).
  async::Awaitable<void> handle_insufficient_space(std::string cl_id, std::optional<std::string> session_key,
                                                   std::int64_t uploaded_size, std::optional<std::string> upload_uri);
  // The one conflict routine of uploads, downloads and removals: the stored
  // resolution of the case settles it, or the case's prompt asks on the
  // work's node and the answer does; SyncedItemConflicted is published with
  // AUTOMATIC or MANUAL. An answer the case does not offer settles nothing:
  // the work drops and both copies stay as they are. A cancelled prompt ends
  // the work as cancelled.
  async::Awaitable<ConflictOutcome> resolve_conflict(ConflictCase conflict_case, SyncedItem item,
                                                     std::optional<std::string> cause = std::nullopt);

 protected:
  explicit FileWork(work::Work& self) : self_(self) {}
  // The recovery policy; `backoff` is the framework's wait.
  async::Awaitable<void> recover(std::exception_ptr error, std::function<async::Awaitable<void>()> backoff);

  // Hooks of works that report progress.
  virtual void reset_transfer_progress() {}
  virtual void reset_removal_progress() {}
  // Asks the account's cloud service (CLOUD) to prompt for signing in again
  // ("has expired" or "is invalid") and waits for new credentials. False when
  // the syncer has no cloud service to ask: the work then backs off.
  virtual async::Awaitable<bool> prompt_reauthentication(std::string reason);
  // Opens the error report of this work and error (the Report option).
  virtual void open_error_report(const std::string& exception_kind, const std::string& message);

  // Local permission error routine: fails with std::system_error (EACCES)
  // after waiting 10 s for the first three occurrences, then prompts and
  // retries once answered.
  async::Awaitable<void> handle_local_permission_error(std::string action, std::string path);
  // Upload read error routine: Retry retries, Dismiss drops.
  async::Awaitable<void> handle_upload_read_error(std::string fs_name);

  // The download routine (transfer_works.cpp): runs DownloadBlob
  // (DownloadSpecial for items that are not plain files) into `sub_path`, as a
  // sub-work, and answers true when the content is complete, false when the
  // download was interrupted. A mismatched checksum or a refused range fetch
  // the item fresh (gone: drop "File no longer exists") and fail, so the work
  // retries; an item gone from the cloud or a missing local folder drop the
  // work; a refused local write goes through the local-permission routine.
  // After three checksum mismatches the next download keeps its content.
  virtual async::Awaitable<bool> _download(NodeID parent_id, std::string sub_path, CloudItem cl_item,
                                           bool check_parent_path);

  // What an upload was about, for the routine of its failures.
  struct UploadFailure {
    std::string path;        // the local file
    std::string fs_name;
    std::string session_cl_id;  // where its session is remembered, and under which key
    std::string session_key;
    std::int64_t size = 0;
    NodeID node_id = 0;      // the node a prompt is about
    std::string cl_name;     // the cloud names a permission prompt shows
    std::string parent_cl_name;
    bool modify = false;     // a modification: a refused write offers Revert
  };
  // The failure routine of uploads (transfer_works.cpp); never returns
  // normally. The local file changed → retry from the start (a new session);
  // cancelled → drop; unreadable → the read-error prompt; session forgotten
  // by the provider → retry; no right to write in the cloud → the permission
  // prompt, then retry (Revert of a modification: the cloud version is
  // downloaded instead); the cloud is full → the full-cloud routine; a server
  // error → the session is ended and the recovery policy retries.
  async::Awaitable<void> _upload_failed(std::exception_ptr error, UploadFailure what);

  // Runs that found the folder an item goes into missing (see
  // parent_moved_or_moving).
  int parent_missing_ = 0;

 private:
  async::Awaitable<void> show_error_prompt(const PromptKind& kind, std::exception_ptr error);

  work::Work& self_;
  std::optional<int> general_retries_;
  std::optional<int> bad_request_retries_;
  std::optional<int> checksum_retries_;
};

// The base of a concrete file work: `class Upload : public FileWorkOf<Upload, UploadParams>`.
template <class Self, class P>
class FileWorkOf : public work::WorkOf<Self, P>, public FileWork {
 public:
  explicit FileWorkOf(P params) : work::WorkOf<Self, P>(std::move(params)), FileWork(static_cast<work::Work&>(*this)) {}

 protected:
  async::Awaitable<void> _recover_on_error(std::exception_ptr error) override {
    auto backoff = [this, error]() { return work::Work::_recover_on_error(error); };
    return recover(error, backoff);
  }
};

// A file work about one synced item (`synced_id`).
template <class Self, class P>
class SyncedFileWorkOf : public FileWorkOf<Self, P> {
 public:
  using FileWorkOf<Self, P>::FileWorkOf;
  NodeID synced_id() const { return *this->params_.synced_id; }
  std::optional<NodeID> _get_node_id() const override { return synced_id(); }
};

// "{action}" → the text of an error for logs: "<Kind>(<message>)".
std::string describe_error(std::exception_ptr error);

}  // namespace ruvela::sync
