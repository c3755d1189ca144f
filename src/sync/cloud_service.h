#pragma once
// CloudService: the per-account work between the sync engine and one
// provider (the syncer's CLOUD group variable). It
//   - sets up the base cloud nodes (main drive, "Shared", "Team", backup root);
//   - keeps the cloud half of the sync state current: the live database's
//     mirror of resources and parent links and the sync database's cloud nodes;
//   - lists folders on demand ("refresh", three at a time, interactive
//     requests first) and replays stored listings without network traffic;
//   - polls the change feed of every synced top folder, with a back-off of
//     2, 4, 8, then 12 seconds while nothing changes;
//   - publishes what it applied as lists of Update records (subscribe()),
//     and the raw changes on the syncer's hub (Changes);
//   - runs the account-wide prompts for re-authentication and a full cloud.
// Each provider derives from it and implements the hooks. Database writes of
// one batch run in one live-database savepoint wrapping one sync-database
// savepoint; updates are published after both commit, so a subscriber always
// finds the state an update describes. Loop thread only.
//
// Listings are answered whole (the providers page through them), not as
// streams.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "async/backoff.h"
#include "async/primitives.h"
#include "async/task.h"
#include "net/waiters.h"
#include "sync/cloud_hooks.h"
#include "sync/db/live_db.h"
#include "sync/hashing.h"
#include "sync/keys.h"
#include "sync/supervisor.h"

namespace ruvela::cloud {
class ChunkedReader;
struct ParentMove;
}  // namespace ruvela::cloud

namespace ruvela::sync {

class SyncDB;

// ---- records ----

enum class UpdateKind { NodeUpdate, NodeAdd, NodeRemove, ChildrenRefresh, ChildrenRefreshError, BaseSetupError };

// One applied change of a cloud node. `cl_node_choice` is the node as the
// sync database held it before the change (absent for BaseSetupError).
struct Update {
  UpdateKind kind = UpdateKind::NodeUpdate;
  std::optional<CloudNodeChoice> cl_node_choice;
  std::optional<CloudResource> cl_res;  // NodeUpdate, NodeAdd
  std::optional<std::string> cause;     // NodeRemove
  std::exception_ptr error;             // ChildrenRefreshError, BaseSetupError
  bool is_node_update() const { return kind == UpdateKind::NodeUpdate || kind == UpdateKind::NodeAdd; }
};
using Updates = std::vector<Update>;

inline constexpr const char* kCauseNotListed = "Item is no longer listed as a child of the parent cloud resource";
inline constexpr const char* kCauseParentGone = "Parent of item is no longer in the cloud resource's list of parent IDs";
inline constexpr const char* kCauseDeleted = "Item resource was deleted";

// What a provider's change feed yields.
struct Change {
  enum class Kind { ResourceChange, ResourceDelete };
  Kind kind = Kind::ResourceChange;
  std::optional<FullCloudResource> full_cl_res;  // ResourceChange
  std::string cl_id;                             // the resource's id
  std::optional<nlohmann::ordered_json> props;   // ResourceDelete: what the feed said of it
  std::optional<FullCloudResource> old_full_cl_res;  // set when published: the state before

  static Change resource_change(FullCloudResource res);
  static Change resource_delete(std::string cl_id, std::optional<nlohmann::ordered_json> props = std::nullopt);
};
// Published on the syncer's hub, one list per processed batch.
struct Changes {
  std::vector<Change> changes;
};

struct ChangeSet {
  std::vector<Change> changes;
  std::string new_change_token;
  bool has_next = false;         // more pages follow at once
  bool resync_required = false;  // the token is no longer valid: the top must be resynced
};

struct UploadSession {
  std::string upload_uri;
  double expiration_time = 0;
  std::int64_t fs_size = 0;
  double fs_mtime = 0;
  std::optional<std::string> mode;
  std::optional<std::string> parent_id;
  std::optional<std::string> name;
  std::optional<std::string> cl_id;
  bool has_expired(double now) const { return expiration_time < now; }
};

struct StorageInfo {
  std::int64_t used_bytes = 0;
  std::optional<std::int64_t> limit_bytes;  // absent: unlimited
};

// ---- the service ----

class CloudService : public work::WorkOf<CloudService, NoParams>, public CloudHooks {
 public:
  static constexpr std::string_view kName = "CloudService";
  static constexpr double max_poll_wait_time = 12.0;
  static constexpr double max_retry_wait_time = 1.0;
  static constexpr double recent_refresh_interval = 300.0;
  static constexpr int kRefreshers = 3;

  struct BaseNames {
    std::string main = "Main Drive";
    std::string shared = "Shared";
    std::string team = "Team";
    std::string backup = "Backup";
  };

  explicit CloudService(NoParams p = {});
  ~CloudService() override;

  const BaseNames& base_names() const { return base_names_; }

  // ---- offered to the engine and the tree ----
  async::Awaitable<void> wait_to_setup();
  async::Awaitable<void> wait_backup_to_setup();
  std::optional<CloudResource> get_resource(NodeID node_id);
  // (child choice, live resource) of the children both databases know;
  // absent when the parent does not exist or was never listed.
  std::optional<std::vector<std::pair<CloudNodeChoice, CloudResource>>> get_child_choices_and_resources(
      NodeID parent_id);
  void refresh_children(NodeID parent_id, bool interactive = false);
  void replay_updates(NodeID parent_id);
  // Applies one change this program made itself (upload, move, trash).
  void process_resource(const FullCloudResource& full_cl_res);
  void process_resource_delete(const std::string& cl_id, std::optional<nlohmann::ordered_json> props = std::nullopt);
  void publish_resource(const FullCloudResource& full_cl_res);
  void polling_add(const std::string& top_cl_id);
  // Follows the change feed that carries the synced root `root_id`: its
  // shared drive's for a root inside one, else the main drive's (which also
  // carries "Shared with me"). Nothing before the base nodes are set up.
  void polling_add_for_root(NodeID root_id);
  void polling_remove(const std::string& top_cl_id);
  void pause_polling();
  void resume_polling();
  void trigger_poll_changes();
  // Returns once the poll loop sleeps or is paused (or the service ended,
  // with its error).
  async::Awaitable<void> wait_to_idle();
  work::Hub::Subscription subscribe_to_updates() { return updates_.subscribe<Updates>(); }
  async::Awaitable<std::optional<CloudNodeChoice>> get_matching_child_cl_node_choice(NodeID parent_id,
                                                                                     std::string name,
                                                                                     CloudType cl_type);
  async::Awaitable<std::optional<CloudNodeChoice>> get_matching_child_cl_node_choice_by_id(NodeID parent_id,
                                                                                           std::string cl_id);
  void trigger_update_account_storage_info();
  bool has_sufficient_space_now() const { return sufficient_space_.is_set(); }
  // Waits while the cloud is full and the upload is at least as large as
  // the one that found it full; throws work::Retry after the user's retry.
  async::Awaitable<void> has_sufficient_space(std::int64_t size);

  // CloudHooks.
  async::Awaitable<void> prompt_reauthenticate(std::string reason) override;
  async::Awaitable<void> handle_insufficient_space_error(std::int64_t size) override;
  async::Awaitable<void> delete_upload_session(std::string upload_uri) override;

  // ---- provider hooks ----
  virtual async::Awaitable<FullCloudResource> get_main_folder();
  virtual async::Awaitable<std::optional<FullCloudResource>> get_file(std::string cl_id) = 0;
  virtual async::Awaitable<FullCloudResource> add_dir(std::string parent_id, std::string name, fs::FileInfo info,
                                                      nlohmann::ordered_json properties) = 0;
  virtual async::Awaitable<UploadSession> create_add_upload_session(std::string parent_id, std::string name,
                                                                    fs::FileInfo info) = 0;
  virtual async::Awaitable<std::optional<UploadSession>> create_modify_upload_session(
      std::string cl_id, fs::FileInfo info, std::optional<std::string> mime_type) = 0;
  virtual async::Awaitable<FullCloudResource> upload_reg(UploadSession session,
                                                         std::shared_ptr<cloud::ChunkedReader> reader,
                                                         bool is_new = true) = 0;
  virtual async::Awaitable<FullCloudResource> move_file(std::string cl_id, std::optional<cloud::ParentMove> move,
                                                        std::optional<std::string> name) = 0;
  virtual async::Awaitable<FullCloudResource> copy_file(std::string cl_id, double mtime,
                                                        std::optional<std::string> parent_id,
                                                        std::optional<std::string> name) = 0;
  virtual std::optional<cloud::ParentMove> parent_move(const std::optional<std::string>& old_parent_id,
                                                       const std::string& new_parent_id);
  virtual async::Awaitable<void> remove_test_file(std::string cl_id) = 0;
  virtual async::Awaitable<void> trash_file(std::string cl_id, std::optional<std::string> parent_id) = 0;
  // The content from `start_byte` on, and its announced length.
  struct Download {
    std::optional<std::int64_t> length;
    // The byte of the item the content starts at: the asked one, or 0 when
    // the service sent the whole content instead of the asked range.
    std::int64_t start = 0;
    // The next piece; empty at the end.
    std::function<async::Awaitable<std::string>()> read;
    std::function<void()> close;
  };
  virtual async::Awaitable<Download> download(std::string cl_id, std::int64_t start_byte = 0) = 0;
  virtual async::Awaitable<std::vector<FullCloudResource>> list_actual_children(std::string parent_id) = 0;
  virtual async::Awaitable<std::vector<FullCloudResource>> list_shared_with_me_items() = 0;
  virtual async::Awaitable<std::vector<FullCloudResource>> list_team_roots() = 0;
  virtual async::Awaitable<std::vector<FullCloudResource>> list_actual_matching_children(std::string parent_id,
                                                                                         std::string name,
                                                                                         CloudType cl_type) = 0;
  virtual async::Awaitable<std::vector<FullCloudResource>> list_matching_shared_with_me_items(std::string name,
                                                                                              CloudType cl_type) = 0;
  virtual async::Awaitable<std::vector<FullCloudResource>> list_matching_team_roots(std::string name) = 0;
  virtual async::Awaitable<std::string> get_latest_change_token(std::string top_id);
  virtual async::Awaitable<ChangeSet> get_changes(std::string top_id, std::string token);
  virtual void _preprocess_changes(std::vector<Change>& changes) { (void)changes; }
  // Runs inside the transaction of a batch, before the batch is applied; what
  // it answers (if anything) runs once the transaction is committed.
  virtual std::function<void()> _before_processing(const std::vector<Change>& changes) {
    (void)changes;
    return {};
  }
  // Lists again every folder below the top that was listed before the resync
  // began (the feed of that top lost track); resumable after a restart.
  virtual async::Awaitable<void> _resync(std::string top_id);
  virtual async::Awaitable<StorageInfo> get_backup_storage_info() = 0;
  virtual void update_account(const Account& account) { (void)account; }
  virtual bool is_shareable(NodeID root_id, const CloudNode& node) const;
  // Always one usable disk entry name (see local_entry_name).
  virtual std::string get_local_name(const CloudItem& item) const;
  virtual std::string get_cloud_name(const std::string& local_name, const std::optional<CloudItem>& item) const;
  virtual bool is_excluded(const std::string& local_name) const;
  // The checksum algorithms this provider's cloud items carry (none by
  // default: downloads then resume but are not verified).
  virtual const HashAlgos& hash_algos() const;
  virtual bool has_backup_app_scope() const { return true; }
  // Whether the backup root is the folder of that name directly in the main
  // drive (true by default); a provider that keeps it in a space of its own
  // answers false, and such a folder in the main drive is ordinary.
  virtual bool backup_root_in_main_drive() const { return true; }
  // Finds the backup root when none is recorded (default: a folder named
  // base_names().backup directly under the main folder).
  virtual async::Awaitable<void> find_backup_root();
  // Signs the account in again after the user chose to (the re-authentication
  // prompt); the default asks the syncer system's account setup.
  virtual async::Awaitable<void> reauthenticate();

  // The account's databases (the group's shared objects).
  SyncDB& sync_db() const;
  LiveDB& live_db() const;

  // Test seam: the number of change-feed passes run so far.
  int poll_passes() const { return poll_passes_; }
  double next_poll_wait() const { return backoff_.wait_time(); }

 protected:
  async::Awaitable<void> _do() override;

  // A cloud name made usable as one entry of a local folder: never "", "."
  // or "..", without "/" or NUL, and not longer than an entry may be.
  static std::string local_entry_name(std::string_view cl_name);

  Supervisor& supervisor() const;

  // Records `cl_node` as the backup root, with an interactive refresh.
  void record_backup_root(NodeID node_id);
  // Processes a batch of changes: publishes them (with the old resources) on
  // the syncer's hub, applies them to both databases, then publishes the
  // updates.
  void publish_and_process(std::vector<Change> changes);
  // Applies changes without publishing them on the hub.
  void process_changes(const std::vector<Change>& changes);

  // Starts a task of the service, kept among its sub-tasks (cancelled when
  // the service ends) and keeping the service alive while it runs.
  async::Task<void> spawn_held(const char* role, async::Awaitable<void> body);
  // Stores the feed's current token for a top that has none yet.
  async::Awaitable<void> take_first_change_token(std::string top_cl_id);

  BaseNames base_names_;
  async::Event setup_;
  async::Event backup_setup_;

 private:
  async::Awaitable<void> setup_base();
  async::Awaitable<void> run_refresher();
  async::Awaitable<void> run_replayer();
  async::Awaitable<void> refresh(CloudNodeChoice parent);
  async::Awaitable<void> do_refresh(CloudNodeChoice parent);
  async::Awaitable<bool> get_changes_for_tops();
  async::Awaitable<bool> do_changes_for_tops();
  async::Awaitable<void> poll_loop();
  async::Awaitable<void> update_storage_info();
  Updates apply_children(const CloudNodeChoice& parent, const std::vector<CloudResource>& children);
  // Creates the child cloud node with its inherited sync choice.
  CloudNodeChoice create_child(const CloudNodeChoice& parent, const CloudItem& item);
  void publish_updates(Updates updates);
  async::Awaitable<std::vector<FullCloudResource>> get_matching_cloud_child(CloudNodeChoice parent, std::string name,
                                                                            CloudType cl_type);

  work::Hub updates_;
  // (priority, node id): the smallest first; interactive requests are negative.
  std::priority_queue<std::pair<double, NodeID>, std::vector<std::pair<double, NodeID>>, std::greater<>> refresh_queue_;
  async::Event refresh_ready_;
  async::Queue<NodeID> replay_queue_;
  std::map<std::string, async::Task<void>> refreshing_;  // by cloud id
  std::set<std::string> polled_tops_;
  std::map<std::string, async::Task<void>> resyncs_;
  async::Backoff backoff_{max_poll_wait_time};
  bool skip_next_wait_ = false;
  async::Event poll_enabled_;
  async::Event idle_;
  std::optional<async::Task<bool>> pass_;
  async::Event sufficient_space_;
  std::optional<std::int64_t> failed_upload_size_;
  net::RetryWaiter retry_waiter_{max_retry_wait_time};
  std::optional<async::Task<void>> reauth_prompt_;
  std::optional<async::Task<void>> space_prompt_;
  std::vector<async::Task<void>> runners_;
  std::optional<async::Task<void>> storage_task_;
  int poll_passes_ = 0;
};

}  // namespace ruvela::sync
