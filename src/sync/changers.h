#pragma once
// Changer works: the single place where all pending work on one synced item
// meets. An operation posted with new_op() starts a work, merges into a
// pending one, is posted again when a pending one ends, or is dropped, by the
// tables of ChangeSyncedReg (files) and ChangeSyncedDir (folders). A changer
// lives while it has pending work, prompts or busy child changers, then leaves
// the supervisor's registry. Loop thread only.
//
// Example: a local edit while an upload of the same file runs is posted
// again when that upload ends, so exactly one further upload check follows.

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "async/primitives.h"
#include "sync/file_works.h"
#include "sync/progress.h"
#include "sync/supervisor.h"

namespace ruvela::sync {

class ChangeSyncedItem : public NodeWork, public Changer {
 public:
  ChangeSyncedItem(work::Work& self, NodeID synced_id) : NodeWork(self), synced_id_(synced_id) {}
  NodeID changer_id() const { return synced_id_; }
  // Ignored (null) while the syncer is paused; an operation the table does
  // not know is logged ("Operation not yet implemented: …") and ignored.
  std::shared_ptr<work::Work> new_op(const Operation& op) override;

 protected:
  virtual std::shared_ptr<work::Work> handle(const Operation& op) = 0;
  Supervisor& supervisor() const;
  SyncDB& db() const;
  // The pending work serving operation kind `op` (kAssocOp).
  std::shared_ptr<work::Work> pending(std::string_view op) const;
  // A local deletion is recorded for move pairing as soon as the changer
  // takes it, whatever the removal work does first; the record goes when
  // the removal ends, however it ends.
  void track_deletion(const std::shared_ptr<work::Work>& removal, const std::optional<fs::FileInfo>& file_info);
  // Posts `op` to this changer again when `work` ends, however it ends.
  void repost_when_done(const std::shared_ptr<work::Work>& work, const Operation& op);
  // Starts `W` as a sub-work serving operation class `op`.
  template <class W>
  std::shared_ptr<work::Work> start_for(std::string_view op, typename W::Params params,
                                        const std::string& name = "", work::Assoc extra = {}) {
    extra[kAssocOp] = std::string(op);
    return new_sub_work<W>(name, std::move(params), true, std::move(extra));
  }
  // Waits until nothing is pending, then the completion hook; the registry
  // entry goes in every case.
  async::Awaitable<void> run_changer();
  virtual void on_complete() {}
  // Starts operations held back (see ChangeSyncedDir::kMaxAddWorks) as far
  // as their bound allows.
  virtual void start_waiting() {}

  NodeID synced_id_;
};

struct ChangerParams {
  work::Param<NodeID> synced_id;
};
BOOST_DESCRIBE_STRUCT(ChangerParams, (), (synced_id))

class ChangeSyncedReg : public SyncedFileWorkOf<ChangeSyncedReg, ChangerParams>, public ChangeSyncedItem {
 public:
  static constexpr std::string_view kName = "ChangeSyncedReg";
  explicit ChangeSyncedReg(ChangerParams p)
      : SyncedFileWorkOf(p), ChangeSyncedItem(static_cast<work::Work&>(*this), *p.synced_id) {}

 protected:
  async::Awaitable<void> _do() override { return run_changer(); }
  std::shared_ptr<work::Work> handle(const Operation& op) override;
};

// Its local scan shows as the shared scan progress while it runs.
class ChangeSyncedDir : public SyncedFileWorkOf<ChangeSyncedDir, ChangerParams>,
                        public ChangeSyncedItem,
                        public ScanningWork {
 public:
  static constexpr std::string_view kName = "ChangeSyncedDir";
  static constexpr double refresh_delay = 1.0;
  // Creations of new local items (LocalAdd) in flight at once: beyond this
  // many an add waits as a compact record (its name and flags, about a tenth
  // of a work's memory) and starts, in order, as earlier ones end. 100,000 new
  // files thus never hold 100,000 works.
  static constexpr std::size_t kMaxAddWorks = 1000;
  explicit ChangeSyncedDir(ChangerParams p)
      : SyncedFileWorkOf(p),
        ChangeSyncedItem(static_cast<work::Work&>(*this), *p.synced_id),
        ScanningWork(static_cast<work::Work&>(*this)) {}
  ~ChangeSyncedDir() override;

  // Gives the directory-scan slot back early (a prompt must not hold one).
  void release_dir_sem();
  // The pending removal of this folder's local item (a cloud deletion), if any.
  std::shared_ptr<work::Work> pending_cloud_delete() const { return self_work(CloudDelete::kName); }
  // The node of a pending MoveCloudItem sub-work named `name`.
  std::optional<NodeID> get_moved_synced_id(const std::string& name) const;
  // Adds held back by kMaxAddWorks.
  std::size_t waiting_adds() const { return waiting_adds_.size(); }

 protected:
  async::Awaitable<void> _do() override;
  std::shared_ptr<work::Work> handle(const Operation& op) override;
  void on_prompt_below() override {
    release_dir_sem();
    _end_all_scans();
  }
  void start_waiting() override;
  // Commits this folder's own choice once its children's choices were
  // carried out and none is left.
  void on_complete() override;
  // Called for every synced child during a cloud refresh: folders get a
  // CloudRefresh of their own.
  virtual void _refresh_cloud_item(const SyncedItem& synced_item);

 private:
  // Self tasks: at most one per operation kind, found by kAssocSelfOp.
  std::shared_ptr<work::Work> self_work(std::string_view op) const;
  std::optional<work::SubTasks::TaskPtr> self_task(std::string_view op) const;
  template <class W>
  std::shared_ptr<work::Work> start_self(std::string_view op, typename W::Params params) {
    if (auto w = self_work(op)) return w;
    return new_sub_work<W>("", std::move(params), true, {{kAssocSelfOp, std::string(op)}});
  }
  void start_self_task(std::string_view op, std::function<async::Awaitable<void>()> body);
  async::Awaitable<void> local_scan();
  async::Awaitable<void> cloud_refresh();
  static bool is_permission_error(const std::exception_ptr& error);
  // A download temporary file whose item is gone, unsynced or changed since.
  bool is_stale_download(const std::string& name);
  // Answers waiting conflict prompts whose case now resolves by itself.
  void answer_conflicts(const std::vector<std::shared_ptr<Prompt>>& prompts);
  // Takes this folder's scan slot of its depth, or shares the one it holds
  // or is already waiting for: its local scan and its cloud refresh never
  // wait for two slots (with all slots of a depth held by folders whose other
  // task waits for a second one, no scan at that depth would ever start).
  async::Awaitable<void> acquire_dir_sem();
  int depth() const;

  // The slot, and the one acquisition in flight; shared with the acquiring
  // task, which outlives neither the changer nor its cancellation.
  struct DirSlot {
    std::optional<async::Semaphore::Permit> permit;
    std::optional<async::Task<void>> acquiring;
  };
  // Starts the creation (counted against kMaxAddWorks).
  std::shared_ptr<work::Work> start_add(const LocalAdd& op);
  // Starts the waiting add of that name now, whatever the bound, if any.
  std::shared_ptr<work::Work> start_waiting_add(const std::string& name);
  std::shared_ptr<work::Work> pending_creation(const std::string& name) const;

  std::shared_ptr<DirSlot> dir_slot_ = std::make_shared<DirSlot>();
  std::size_t add_works_ = 0;
  std::deque<LocalAdd> waiting_adds_;
  std::set<std::string, std::less<>> waiting_names_;
  bool choices_applied_ = false;
};

}  // namespace ruvela::sync
