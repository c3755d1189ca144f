#pragma once
// The supervisor: the root node work of a syncer. It owns the syncer's
// services, keeps the registry of changer works (one per node with pending
// work), controls the base folders, applies selective-sync choices, resolves
// live paths, matches the ignore rules and bounds concurrency. It never
// completes on its own. Loop thread only.
//
// Its code is split by role: supervisor.cpp (paths, ignore rules, limits),
// supervisor_changers.cpp (the changer registry), supervisor_trees.cpp (base
// folders) and supervisor_choices.cpp (selective-sync choices).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/describe/class.hpp>

#include "async/primitives.h"
#include "sync/deletion_guard.h"
#include "sync/ignore_rules.h"
#include "sync/node_work.h"
#include "sync/operations.h"
#include "sync/reconcile.h"

namespace ruvela::sync {

struct NoParams {};
BOOST_DESCRIBE_STRUCT(NoParams, (), ())

// The work that serves all pending operations of one node.
class Changer {
 public:
  virtual ~Changer() = default;
  // The work that will serve the operation, or null when it is ignored.
  virtual std::shared_ptr<work::Work> new_op(const Operation& op) = 0;
};

class Supervisor : public work::WorkOf<Supervisor, NoParams>, public NodeWork {
 public:
  static constexpr std::string_view kName = "Supervisor";
  explicit Supervisor(NoParams p) : WorkOf(p), NodeWork(static_cast<work::Work&>(*this)) {}
  bool is_supervisor() const override { return true; }

  // Recently deleted items that may turn out to be moves, and the moves in
  // progress (consulted by path resolution).
  DeletionTracker& del_tracker() { return del_tracker_; }
  MoveTracker& mv_tracker() { return mv_tracker_; }
  // Items being put on the disk by the engine, awaited by the local intake.
  PlacementTracker& placements() { return placements_; }
  // The work adding the cloud node as a new local item, while it runs: the
  // folder's changer and the choices of a base folder both start one, and a
  // case-only rename in the cloud lets them miss each other by name.
  std::shared_ptr<work::Work> node_addition(NodeID node_id) const;
  void set_node_addition(NodeID node_id, const std::shared_ptr<work::Work>& w);
  void end_node_addition(NodeID node_id, const work::Work* w);
  // Holds a burst of removals large enough to be a mistake until the user
  // answers (deletion_guard.h).
  MassDeletionGuard& deletion_guard() { return deletion_guard_; }

  // ---- paths (supervisor.cpp) ----

  // The node's current local path: its location walked up to its base folder
  // (a top item's name is its absolute path); absent when a node on the way
  // has no local item. Throws std::runtime_error on a cycle or a chain longer
  // than 1000 nodes.
  std::optional<std::string> get_live_path(NodeID synced_id);
  // The node's cloud path from the sync database.
  std::optional<std::string> get_cloud_path(NodeID synced_id);

  // ---- selective-sync choices (supervisor_choices.cpp) ----

  // Carries out the pending selective-sync choices: base folders first, then
  // the mounted (EXT) items, then the mounted items chosen to be unsynced.
  void apply_choices();
  // Carries out `choices` of children of `parent` (this supervisor or a
  // folder's changer), each by its chosen flags and local state.
  void apply_choices_for_children(NodeWork& parent, const std::vector<CloudNodeChoice>& choices);

  // ---- base folders (supervisor_trees.cpp) ----

  // Stops watching the base folder at `path` and cancels its works (a base
  // folder whose deletion is being carried out is left alone). With
  // `add_prompt` the user is asked to locate it; without, such a question is
  // dismissed.
  void pause_tree(const std::string& path, bool add_prompt = true);
  void resume_tree(const SyncedItem& root) { watch(root.fs_name); }
  // Watches every base folder that exists and pauses those that are missing.
  // The disk is asked on the worker pool.
  async::Awaitable<void> check_synced_roots();
  // Records the cloud base node `root_id` as synced at `path` (pegged, and
  // downloading new children when asked) and watches it. The folder is read
  // on the worker pool; fails with std::runtime_error when it cannot be.
  async::Awaitable<void> setup_tree(NodeID root_id, std::string path, bool download_new_children = false);
  // A base folder moved on disk: its works stop, and the cloud side follows.
  void move_tree(NodeID root_id, const std::string& old_path, const std::string& new_path);
  // Resolves a path below a base folder, following moves in progress.
  std::optional<NodeID> get_synced_id(NodeID root_id, const std::string& rel_path);
  // Starts LocateMissingOrigin for the base folder (named by its path, so
  // that pausing or moving the tree cancels it).
  void add_prompt_for_missing_origin(NodeID root_id, const std::string& path);
  // Syncs the local folder `path` as a new tree under the cloud folder
  // `parent_id` (AddCloudItem named by the absolute path); `sync_flags`: the
  // flags its items get (absent: the parent's).
  void sync_new_tree(NodeID parent_id, const std::string& path, std::optional<int> sync_flags = std::nullopt);
  // A local file whose cloud item is gone (or was unsynced) but whose local
  // edit is kept: the nearest folder above it that is not itself being
  // removed is scanned, which finds the file new and uploads it as a new item;
  // when folders above it are being removed, once the topmost of those ends.
  void upload_again_as_new(NodeID synced_id);
  // The same for a backup tree: BACKUP | UPLOAD.
  void add_backup_tree(NodeID parent_id, const std::string& path);

  // Base folders being watched (their trees get changers). The watch
  // service (FS), when there is one, is asked to follow the change.
  void watch(const std::string& path);
  void unwatch(const std::string& path);
  bool is_watched(const std::string& path) const { return watched_.count(path) > 0; }
  const std::set<std::string>& watched_paths() const { return watched_; }
  // Changes whenever a base folder is watched or unwatched (their rows may
  // have changed with it).
  std::uint64_t roots_generation() const { return roots_generation_; }
  // Base folders whose deletion is being carried out.
  void delete_tree(const std::string& path) { deleted_origins_.insert(path); }
  void discard_tree(const std::string& path) { deleted_origins_.erase(path); }
  const std::set<std::string>& get_deleted_origins() const { return deleted_origins_; }

  // ---- changer registry (supervisor_changers.cpp) ----

  // The changer of a node while it has pending work.
  void register_changer(NodeID synced_id, const std::shared_ptr<work::Work>& changer);
  Changer* find_changer_work(NodeID synced_id) const;
  // The registered changer, created on demand with its ancestors (a base
  // folder's only while it is watched or being deleted); null when the node
  // has no local item.
  Changer* get_changer_work(NodeID synced_id);

  // Leaves the registry (only when `changer` is still the registered one).
  void finish_work(NodeID synced_id, const work::Work* changer);
  // No changer work is registered.
  bool is_idle() const;
  // Cancels every registered changer work and every work started directly
  // under the supervisor except the services (pausing).
  void cancel_syncing_works();
  // Posts the operation to the changer of every synced root that has one
  // (roots without pending work are skipped); gives how many got it.
  int post_to_roots(const Operation& op);
  // LocalRefresh then CloudRefresh to the changer of every base folder.
  void refresh_roots();

  // ---- ignore rules and limits (supervisor.cpp) ----

  // (root node id, path relative to it) of the first base folder, in the
  // sync database's order of synced roots, that holds `path`.
  std::optional<std::pair<NodeID, std::string>> find_location(const std::string& path);
  // Whether the ignore rules match the path (absolute, inside a base
  // folder; never ignored outside every base folder).
  bool is_ignored(const std::string& path, bool is_dir);
  // Recompiles the matcher from the stored rules.
  void update_ignore_rules();
  // False while the syncer pauses or is paused: nothing new may start then.
  bool accepts_work() const;
  // Publishes SyncedItemStatusChanged for a backup base folder (EXT and BACKUP).
  void emit_backup_status_changed_evt(NodeID synced_id);

  // At most 12 transfers or content hashes at once.
  static constexpr int file_access_limit = 12;
  static constexpr int dir_expansion_limit = 12;
  async::Semaphore& file_access() { return file_access_; }
  // The directory-scan semaphore of one tree depth (12 slots each).
  async::Semaphore& dir_expansion(int depth);

 protected:
  async::Awaitable<void> _do() override;

 private:
  DeletionTracker del_tracker_;
  MoveTracker mv_tracker_;
  PlacementTracker placements_;
  std::map<NodeID, std::weak_ptr<work::Work>> node_additions_;
  MassDeletionGuard deletion_guard_{*this};
  std::map<NodeID, std::weak_ptr<work::Work>> changers_;
  std::set<std::string> watched_;
  std::uint64_t roots_generation_ = 1;
  std::set<std::string> deleted_origins_;
  std::optional<IgnoreMatcher> ignore_matcher_;
  async::Semaphore file_access_{file_access_limit};
  std::map<int, std::unique_ptr<async::Semaphore>> dir_expansion_;
};

}  // namespace ruvela::sync
