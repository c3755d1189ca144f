#pragma once
// The selective-sync tree: the editing session in which a user decides which
// cloud folders and files of one base (MAIN, SHARED or TEAM) of an account
// are synced, and how: two ways, download only, or not at all, at the base
// folder or at a local location of their own.
//
// A Tree shows the cloud hierarchy lazily, folder by folder. Every unsaved
// change lives in TreeNodes, a private in-memory table, and is propagated
// down to the loaded descendants and up to the ancestors. Saving turns the
// changes into pending sync choices of the sync database, which the
// supervisor then carries out (apply_choices). The tree also holds the base
// folder of its base and two base-wide settings: whether new items appearing
// at the base are downloaded, and whether new items appearing inside
// partially synced folders are synced automatically.
//
// Terms, for a node loaded in the tree: its current flags are the flags it
// has in the sync database (a pending choice if any, else the committed
// flags); its new flags the user's unsaved flags (absent when unchanged); its
// effective flags the new flags when present, else the current flags.
//
// A Tree is a work of its account's syncer, started by the internal API
// function get_tree and ended by close(). Everything runs on the loop thread:
// the control socket reaches a tree only through the loop's bridges.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <nlohmann/json.hpp>

#include "api/api_function.h"
#include "async/backoff.h"
#include "async/primitives.h"
#include "db/sqlite_db.h"
#include "db/table.h"
#include "sync/db/live_db.h"
#include "sync/db/nodes.h"
#include "sync/errors.h"
#include "sync/status.h"
#include "utils/string_enum.h"
#include "work/work.h"

namespace ruvela::sync {

class CloudService;
struct Update;
class SyncDB;
class Syncer;
class SyncerSystem;

// ---- enumerations of the tree interface ----

enum class NodeType { REGULAR, FOLDER, ROOT };
RUVELA_ENUM_TEXTS(NodeType, {NodeType::REGULAR, "REGULAR"}, {NodeType::FOLDER, "FOLDER"}, {NodeType::ROOT, "ROOT"})

enum class SyncOption { SYNC, PARTIAL, UNSYNC, UPLOAD, DOWNLOAD, UNDOWNLOAD };
RUVELA_ENUM_TEXTS(SyncOption, {SyncOption::SYNC, "SYNC"}, {SyncOption::PARTIAL, "PARTIAL"},
                  {SyncOption::UNSYNC, "UNSYNC"}, {SyncOption::UPLOAD, "UPLOAD"}, {SyncOption::DOWNLOAD, "DOWNLOAD"},
                  {SyncOption::UNDOWNLOAD, "UNDOWNLOAD"})

enum class SyncMode { TWO_WAY, UPLOAD_ONLY, DOWNLOAD_ONLY };
RUVELA_ENUM_TEXTS(SyncMode, {SyncMode::TWO_WAY, "TWO_WAY"}, {SyncMode::UPLOAD_ONLY, "UPLOAD_ONLY"},
                  {SyncMode::DOWNLOAD_ONLY, "DOWNLOAD_ONLY"})

enum class SelSyncStatus { WILL_UNSYNC, WILL_SYNC_ONLY, WILL_CHANGE_SETTINGS_ONLY, NO_CHANGES };
RUVELA_ENUM_TEXTS(SelSyncStatus, {SelSyncStatus::WILL_UNSYNC, "WILL_UNSYNC"},
                  {SelSyncStatus::WILL_SYNC_ONLY, "WILL_SYNC_ONLY"},
                  {SelSyncStatus::WILL_CHANGE_SETTINGS_ONLY, "WILL_CHANGE_SETTINGS_ONLY"},
                  {SelSyncStatus::NO_CHANGES, "NO_CHANGES"})

enum class TreeId { MAIN, SHARED, TEAM };
RUVELA_ENUM_TEXTS(TreeId, {TreeId::MAIN, "MAIN"}, {TreeId::SHARED, "SHARED"}, {TreeId::TEAM, "TEAM"})
// The base node of a tree id.
NodeID tree_base_node_id(TreeId id);

enum class SaveFlag { UNSYNC_IN_BASE, UNSYNC_EXT, UNSYNC_IN_EXT };
RUVELA_ENUM_TEXTS(SaveFlag, {SaveFlag::UNSYNC_IN_BASE, "UNSYNC_IN_BASE"}, {SaveFlag::UNSYNC_EXT, "UNSYNC_EXT"},
                  {SaveFlag::UNSYNC_IN_EXT, "UNSYNC_IN_EXT"})

enum class NodeAction {
  CREATE_FILE,
  ONE_WAY_SYNC,
  TWO_WAY_SYNC,
  UNSYNC,
  SHARE,
  GET_LINK,
  OPEN_LOCAL,
  OPEN_CLOUD,
  CHANGE_LOCATION,
  DEFAULT,
  MOUNT_SHARED_FOLDER,
  UNMOUNT_SHARED_FOLDER,
  REMOVE_SHARED_FOLDER,
  UNSHARE_SHARED_FOLDER,
  ADD_TO_STARRED,
  ADDING_TO_STARRED,
  REMOVE_FROM_STARRED,
  REMOVING_FROM_STARRED,
};
RUVELA_ENUM_TEXTS(NodeAction, {NodeAction::CREATE_FILE, "CREATE_FILE"}, {NodeAction::ONE_WAY_SYNC, "ONE_WAY_SYNC"},
                  {NodeAction::TWO_WAY_SYNC, "TWO_WAY_SYNC"}, {NodeAction::UNSYNC, "UNSYNC"},
                  {NodeAction::SHARE, "SHARE"}, {NodeAction::GET_LINK, "GET_LINK"},
                  {NodeAction::OPEN_LOCAL, "OPEN_LOCAL"}, {NodeAction::OPEN_CLOUD, "OPEN_CLOUD"},
                  {NodeAction::CHANGE_LOCATION, "CHANGE_LOCATION"}, {NodeAction::DEFAULT, "DEFAULT"},
                  {NodeAction::MOUNT_SHARED_FOLDER, "MOUNT_SHARED_FOLDER"},
                  {NodeAction::UNMOUNT_SHARED_FOLDER, "UNMOUNT_SHARED_FOLDER"},
                  {NodeAction::REMOVE_SHARED_FOLDER, "REMOVE_SHARED_FOLDER"},
                  {NodeAction::UNSHARE_SHARED_FOLDER, "UNSHARE_SHARED_FOLDER"},
                  {NodeAction::ADD_TO_STARRED, "ADD_TO_STARRED"}, {NodeAction::ADDING_TO_STARRED, "ADDING_TO_STARRED"},
                  {NodeAction::REMOVE_FROM_STARRED, "REMOVE_FROM_STARRED"},
                  {NodeAction::REMOVING_FROM_STARRED, "REMOVING_FROM_STARRED"})

// The option a set of flags shows: PEG → PARTIAL, UPLOAD and DOWNLOAD →
// SYNC, UPLOAD → UPLOAD, DOWNLOAD → DOWNLOAD, otherwise UNSYNC.
SyncOption _sync_option(int flags);

// ---- node records given to the interface ----

struct Node {
  NodeID id = 0;
  NodeType type = NodeType::REGULAR;
  std::string title;
  SyncOption curr_sync_option = SyncOption::UNSYNC;  // of the current flags
  SyncOption sync_option = SyncOption::UNSYNC;       // of the effective flags
  bool is_external = false;                          // mounted at its own location
  std::optional<std::string> sync_path;              // that location, or the base folder for the root
  bool is_loading = false;
  std::vector<NodeID> children_ids;
  Status sync_status = Status::UNKNOWN;
};
BOOST_DESCRIBE_STRUCT(Node, (),
                      (id, type, title, curr_sync_option, sync_option, is_external, sync_path, is_loading,
                       children_ids, sync_status))

struct ItemNode : Node {
  std::optional<NodeID> parent_id;
  std::optional<std::int64_t> size;
  std::optional<std::string> mime_type;
  std::optional<std::string> icon_url;
  std::int64_t transferred_bytes = 0;
  bool is_open = false;
  std::vector<NodeAction> actions;
  std::optional<nlohmann::ordered_json> link_sharing;
  std::optional<nlohmann::ordered_json> share_info;
  bool to_restore = false;
  bool can_add_children = true;
  std::optional<bool> starred;
};
BOOST_DESCRIBE_STRUCT(ItemNode, (Node),
                      (parent_id, size, mime_type, icon_url, transferred_bytes, is_open, actions, link_sharing,
                       share_info, to_restore, can_add_children, starred))

// Type always ROOT; its id is the tree's base node id.
struct RootNode : Node {
  bool auto_sync_partial = true;
  SelSyncStatus selsync_status = SelSyncStatus::NO_CHANGES;
  bool download_new_children = false;
  bool has_to_restore = false;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(RootNode, (Node),
                      (auto_sync_partial, selsync_status, download_new_children, has_to_restore, error))

// One batch of changes of the shown tree: nodes added, fields changed (each
// map holds "id"), node ids removed.
struct TreeUpdate {
  std::vector<nlohmann::ordered_json> add;
  std::vector<nlohmann::ordered_json> update;
  std::vector<NodeID> remove;
  bool empty() const { return add.empty() && update.empty() && remove.empty(); }
};
BOOST_DESCRIBE_STRUCT(TreeUpdate, (), (add, update, remove))

// ---- errors ----

// A chosen local path that cannot be used; carries the path.
class InvalidPathError : public Error {
 public:
  InvalidPathError(std::string message, std::string path) : Error(std::move(message)), path_(std::move(path)) {}
  std::string_view type() const override { return "InvalidPathError"; }
  const std::string& path() const { return path_; }

 protected:
  void add_fields(nlohmann::ordered_json& j) const override { j["path"] = path_; }

 private:
  std::string path_;
};

// "Chosen path is already being synced." or "Chosen path contains a syncing location."
class OverlappingPathError : public InvalidPathError {
 public:
  using InvalidPathError::InvalidPathError;
  std::string_view type() const override { return "OverlappingPathError"; }
};

class ServerError : public Error {
 public:
  using Error::Error;
  std::string_view type() const override { return "ServerError"; }
};

inline constexpr const char* kPathAlreadySynced = "Chosen path is already being synced.";
inline constexpr const char* kPathContainsSynced = "Chosen path contains a syncing location.";

// Fails with OverlappingPathError when `path` is inside or equal to one of
// `base_paths` ("Chosen path is already being synced.") and, with
// `check_contains`, when it contains one ("Chosen path contains a syncing
// location."). Paths are compared as normal absolute paths, component by
// component; a relative path fails with InvalidPathError.
void check_path_overlap(const std::string& path, const std::vector<std::string>& base_paths,
                        bool check_contains = false);

// ---- TreeNodes ----

// A row of TreeNodes.
struct TreeRow {
  NodeID node_id = 0;
  std::optional<NodeID> parent_id;       // tree parent used for propagation
  std::optional<NodeID> real_parent_id;  // cloud parent
  int current_sync_flags = 0;
  std::optional<std::string> current_location;
  std::optional<int> new_sync_flags;
  std::optional<std::string> new_location;
  std::optional<int> to_restore;
  CloudType cl_type = CloudType::FOLDER;

  int effective_flags() const { return new_sync_flags.value_or(current_sync_flags); }
  std::optional<std::string> effective_location() const { return new_location ? new_location : current_location; }
  bool is_folder() const { return cl_type != CloudType::BLOB && cl_type != CloudType::GOOGLE; }
  bool operator==(const TreeRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(TreeRow, (),
                      (node_id, parent_id, real_parent_id, current_sync_flags, current_location, new_sync_flags,
                       new_location, to_restore, cl_type))

// A node whose option changed in one edit, as it is reported to the view:
// the node, the option of its new effective flags and its location.
struct ReportedNode {
  NodeID node_id = 0;
  SyncOption option = SyncOption::UNSYNC;
  std::optional<std::string> location;
  bool operator==(const ReportedNode&) const = default;
};

// The tree's private table of loaded nodes and their unsaved changes, on a
// private in-memory SQLite database, with the rules that propagate a change.
//
// A node whose effective flags have EXT is detached (no tree parent), so that
// changes above it do not reach it and it does not count among its cloud
// parent's children; a top backup folder (BACKUP | EXT | UPLOAD) stays
// attached. The base node has no parent. This rule is applied after every
// change of a node's flags. Removing a node removes its loaded descendants.
class TreeNodes : public db::SqliteDB {
 public:
  TreeNodes();

  db::Table nodes{*this,
                  "nodes",
                  {"node_id INTEGER PRIMARY KEY", "parent_id INTEGER",
                   "real_parent_id INTEGER REFERENCES nodes(node_id) ON DELETE CASCADE",
                   "current_sync_flags INTEGER NOT NULL", "current_location TEXT", "new_sync_flags INTEGER",
                   "new_location TEXT", "to_restore INTEGER", "cl_type TEXT NOT NULL"},
                  {},
                  {"parent_id", "real_parent_id", "new_sync_flags"}};

  std::optional<TreeRow> get(NodeID node_id);
  bool has(NodeID node_id) { return get(node_id).has_value(); }
  // Tree children (attached), in node id order.
  std::vector<TreeRow> tree_children(NodeID parent_id);
  // Loaded cloud children, attached or not, in node id order.
  std::vector<TreeRow> cloud_children(NodeID real_parent_id);
  std::vector<TreeRow> with_new_flags();
  std::vector<TreeRow> all();

  // Inserts or updates a loaded node: the tree parent follows the rule
  // above, and `new_flags` are resolved against the current ones.
  void add(NodeID node_id, std::optional<NodeID> real_parent_id, CloudType cl_type, int current_flags,
           std::optional<std::string> current_location = std::nullopt,
           std::optional<int> new_flags = std::nullopt, std::optional<int> to_restore = std::nullopt);
  // Sets the node's new flags and location: for a base node, given flags
  // become absent when both they and the current flags are 0, else PEGGED
  // plus DOWNLOAD when the current flags have it; then resolved against
  // `current` (and `current_location`); then the tree-parent rule.
  void _set_new_sync_flags(NodeID node_id, int current, std::optional<int> new_flags,
                           std::optional<std::string> current_location = std::nullopt,
                           std::optional<std::string> new_location = std::nullopt);
  // Stores current flags and location (the state in the sync database) and
  // resolves the unsaved change against them: a change that now equals the
  // current state is dropped.
  void set_current(NodeID node_id, int current, std::optional<std::string> current_location);
  void set_to_restore(NodeID node_id, std::optional<int> mark);
  // Forgets the unsaved change.
  void clear_new(NodeID node_id);
  // Removes the node and its loaded descendants.
  void remove(NodeID node_id);

  // Records the option as the node's unsaved change and propagates it:
  // down to the loaded descendants (breadth-first over tree children), then
  // up through the ancestors. Gives every node whose option changed, the
  // node first.
  std::vector<ReportedNode> set_sync_option(NodeID node_id, SyncOption option);
  // Mounts the node at `location` (absent: unmounts it) with the mode's
  // flags, and propagates as set_sync_option does.
  std::vector<ReportedNode> set_location(NodeID node_id, std::optional<std::string> location, SyncMode mode);

 private:
  void update_row(const TreeRow& row);
  // The tree-parent rule for the node's effective flags.
  void reattach(NodeID node_id);
  void propagate_down(NodeID node_id, int flags, SyncMode mode, bool from_base, std::vector<ReportedNode>& out);
  void propagate_up(const TreeRow& node, std::vector<ReportedNode>& out);
};

// (new flags, new location) resolved against the current state: absent both
// when they equal the current ones (an absent new location counts as the
// current one), else unchanged.
std::pair<std::optional<int>, std::optional<std::string>> _resolve_new_sync_flags(
    int current, const std::optional<std::string>& current_location, std::optional<int> new_flags,
    const std::optional<std::string>& new_location);

// ---- the tree ----

struct TreeParams {
  work::Param<NodeID> tree_id;  // MAIN, SHARED or TEAM
};
BOOST_DESCRIBE_STRUCT(TreeParams, (), (tree_id))

// What the provider shows of one item: its attributes in the view.
struct TreeItemAttributes {
  std::string title;
  NodeType type = NodeType::REGULAR;
  std::optional<std::int64_t> size;
  std::optional<std::string> mime_type;
  std::optional<std::string> icon_url;
  std::optional<bool> starred;
  bool can_add_children = true;
};

class Tree : public work::WorkOf<Tree, TreeParams> {
 public:
  static constexpr std::string_view kName = "Tree";
  // Window in which the updates of the cloud feed and of the status loop are
  // gathered into one batch.
  static constexpr double update_window = 1.0;
  // Updates kept for a reader that does not come (the headless daemon has
  // none); older ones are dropped, and a late reader loads the nodes afresh.
  static constexpr std::size_t kMaxPendingUpdates = 1000;

  explicit Tree(TreeParams p);
  ~Tree() override;
  work::Resiliency resiliency() const override { return work::Resiliency::NONE; }

  NodeID base_id() const { return *params().tree_id; }

  // First load: the base's children as item nodes followed by the root node.
  async::Awaitable<std::vector<nlohmann::ordered_json>> get_nodes();
  // The folder's children as item nodes (asking the cloud service to list
  // it again); a folder never listed gives none, or with `wait_for_children`
  // waits until its first listing arrives.
  async::Awaitable<std::vector<nlohmann::ordered_json>> browse(NodeID parent_id, bool wait_for_children = false);
  void unbrowse(NodeID parent_id);
  // Records an unsaved change of a loaded node. Throws sync::Error for a node
  // that is not loaded.
  void set_sync_option(NodeID node_id, SyncOption option);
  // Mounts the node at a local location of its own (the location itself when
  // `merge`, else the location joined with the node's local name) and saves.
  async::Awaitable<void> sync_to_location(NodeID node_id, std::string location, bool merge,
                                          SyncMode mode = SyncMode::TWO_WAY);
  // The new base folder, after the overlap check.
  async::Awaitable<void> set_base_path(std::string new_location);
  // Fails with OverlappingPathError when the path is inside or equal to any
  // base folder synced by any account. Base folders are compared as given
  // and with their symbolic links resolved (on the worker pool), so a folder
  // reached through a link is found too.
  async::Awaitable<void> check_overlapping_path(std::string path) const;
  bool get_download_new_root_children() const { return new_download_new_children_; }
  void set_download_new_root_children(bool value);
  bool get_auto_sync_partial() const { return new_auto_sync_partial_; }
  void set_auto_sync_partial(bool value);
  SelSyncStatus get_selsync_status();
  // Applies every unsaved change: pending sync choices in the sync database,
  // the settings, the base folder; resumes syncing and has the supervisor
  // carry the choices out.
  async::Awaitable<void> save_sync_options();
  void reset_sync_options();
  void set_restore_option(NodeID node_id, int to_restore);
  void reset_restore_options();
  // The next batch of queued updates (waits for the first).
  async::Awaitable<std::vector<TreeUpdate>> get_updates();
  // Ends the tree's task; its unsaved changes are gone.
  void close();

  // The current and new base folder (absent until known).
  const std::optional<std::string>& base_path() const { return base_path_; }
  const std::optional<std::string>& new_base_path() const { return new_base_path_; }
  TreeNodes& tree_nodes() { return *nodes_; }

 protected:
  async::Awaitable<void> _do() override;

  // ---- provider hooks ----
  // The item's attributes in the view (default: from the cloud item).
  virtual TreeItemAttributes item_attributes(const CloudNodeChoice& choice, const CloudResource& res) const;
  // The provider's default folder name of this tree's base ("Google Drive"…).
  virtual std::string default_base_folder_name() const;
  // Actions the provider adds before the last one (OPEN_CLOUD).
  virtual void add_provider_actions(const CloudResource& res, std::vector<NodeAction>& actions) const {
    (void)res;
    (void)actions;
  }
  // The title of the root node.
  virtual std::string root_title() const;

  SyncDB& db() const;
  CloudService& cloud() const;
  Syncer& syncer() const;
  SyncerSystem& system() const;

 private:
  // Every base folder of the system, as given and with links resolved.
  async::Awaitable<std::vector<std::string>> base_paths_to_check() const;
  // The default base folder: home / app profile / account e-mail / provider name.
  std::string default_base_folder() const;
  async::Awaitable<std::optional<ItemNode>> _item_node(CloudNodeChoice choice, CloudResource res);
  std::vector<NodeAction> actions_of(const TreeRow& row, const CloudNodeChoice& choice,
                                     const std::optional<CloudResource>& res) const;
  SyncOption root_option();
  async::Awaitable<Status> status_of(NodeID node_id);
  nlohmann::ordered_json root_update();
  nlohmann::ordered_json node_update(const ReportedNode& r);
  void queue_update(TreeUpdate update, bool batch = false);
  // The local path of a node when it is a top item.
  std::optional<std::string> top_path(NodeID node_id) const;
  async::Awaitable<void> cloud_feed_loop();
  async::Awaitable<void> status_loop();
  async::Awaitable<void> refresh_node_status(NodeID node_id);
  async::Awaitable<void> on_cloud_updates(std::vector<Update> updates);

  std::unique_ptr<TreeNodes> nodes_;
  std::optional<std::string> base_path_;
  std::optional<std::string> new_base_path_;
  bool download_new_children_ = false;
  bool new_download_new_children_ = false;
  bool auto_sync_partial_ = true;
  bool new_auto_sync_partial_ = true;
  bool loaded_ = false;
  std::map<NodeID, std::shared_ptr<async::Event>> waiters_;
  std::set<NodeID> open_;
  async::BatchingQueue<TreeUpdate> updates_{update_window};
  std::size_t pending_updates_ = 0;
};

// Starts a new tree for the account's base ("MAIN", "SHARED", "TEAM", or the
// base node id as a number); UnknownAccountError for an id no syncer has.
inline api::APIFunction<std::shared_ptr<Tree>(std::string, std::string)> get_tree{"get_tree"};

// The base node id named by a tree id text ("MAIN") or number ("-1"); absent
// for anything else.
std::optional<NodeID> parse_tree_id(const std::string& text);

}  // namespace ruvela::sync
