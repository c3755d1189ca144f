#pragma once
// SyncDB: one account's sync database, "data/<provider code>-<account id>.db"
// under the app data folder. It is the engine's memory of both sides: for every
// item it knows, which cloud item and which local item it is, how the user
// chose to sync it, and the account's sync preferences. Records and flags are
// in nodes.h, preference values in sync_prefs.h.
//
// Life: the syncer's load step runs SyncDBInstaller on the file and closes it,
// then opens it twice: writable (used only on the core loop's thread) and
// read-only with reader_options() for readers on other threads, which see the
// writer's changes, committed or not, without waiting on it. Halting closes
// both; purging the account deletes the file.
//
// Every multi-statement write runs in one Savepoint scope and is all or
// nothing: a failing write leaves the previous records. Lookups that find
// nothing give absent or an empty list. Every look-up below runs on an index;
// none loads more than the rows it returns.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite_db.h"
#include "db/table.h"
#include "sync/db/nodes.h"
#include "sync/db/sync_prefs.h"
#include "sync/errors.h"

namespace ruvela::sync {

// "<cloud>-<account id>.db", the file name of an account's databases. Throws
// std::invalid_argument when the code or the id could name another file
// (empty, ".", "..", a "/" or a NUL): both come from outside.
std::string account_db_file_name(std::string_view cloud, std::string_view account_id);

struct AddSyncedItemOptions {
  int sync_flags = SyncFlag::SYNCED;
  int fs_flags = FSFlag::NONE;
  int cl_flags = CloudFlag::NONE;
};

// One item of SyncDB::add_synced_items.
struct NewSyncedItem {
  std::optional<NodeID> parent_id;
  FSItem fs_item;
  CloudItem cl_item;
  AddSyncedItemOptions options = {};
};

// What a batch of add_synced_items wrote: the new node ids in the order given
// (absent where the item failed) and the failed items with their errors.
struct AddedSyncedItems {
  std::vector<std::optional<NodeID>> node_ids;
  std::vector<db::BatchFailure> failures;
};

class SyncDB : public db::SqliteDB {
 public:
  static constexpr int kVersion = 9;

  // "<app data folder>/data/<cloud>-<account id>.db" (see account_db_file_name).
  static std::filesystem::path file_path(const std::filesystem::path& app_data_folder, std::string_view cloud,
                                         std::string_view account_id);
  // Options of the second, read-only handle: any thread, no integrity check.
  static db::OpenOptions reader_options();

  explicit SyncDB(std::filesystem::path path, db::OpenOptions options = {});
  ~SyncDB() override;

  // ---- tables, in schema order ----
  db::Table nodes{*this,
                  "nodes",
                  {"node_id INTEGER PRIMARY KEY AUTOINCREMENT",
                   "parent_id INTEGER REFERENCES nodes(node_id) ON DELETE RESTRICT", "sync_flags INT NOT NULL"},
                  {},
                  {"parent_id"}};
  db::Table fs_items{*this,
                     "fs_items",
                     {"node_id INTEGER PRIMARY KEY REFERENCES nodes(node_id) ON DELETE CASCADE",
                      "fs_name TEXT NOT NULL", "fs_type TEXT NOT NULL", "fs_mtime REAL NOT NULL",
                      "fs_size INTEGER NOT NULL", "fs_ino TEXT NOT NULL", "fs_flags INTEGER NOT NULL DEFAULT 0"},
                     {},
                     {"fs_name", "fs_flags"}};
  db::Table cl_items{*this,
                     "cl_items",
                     {"node_id INTEGER PRIMARY KEY REFERENCES nodes(node_id) ON DELETE CASCADE",
                      "cl_id TEXT NOT NULL", "cl_name TEXT NOT NULL", "cl_type TEXT NOT NULL",
                      "cl_mtime REAL NOT NULL", "cl_size INTEGER", "cl_mime_type TEXT", "cl_checksum TEXT",
                      "cl_flags INTEGER NOT NULL DEFAULT 0"},
                     {},
                     {"cl_id", "cl_name", "cl_type"}};
  db::Table sync_choices{*this,
                         "sync_choices",
                         {"node_id INTEGER PRIMARY KEY REFERENCES nodes(node_id) ON DELETE CASCADE",
                          "chosen_sync_flags INT NOT NULL", "chosen_location TEXT"},
                         {},
                         {db::Index::on_expression("is_ext", "chosen_sync_flags & 8")}};
  db::KeyValueTable sync_prefs{*this, "sync_prefs"};
  db::Table pending_restores{*this,
                             "pending_restores",
                             {"storage_node_id TEXT NOT NULL", "node_id INTEGER NOT NULL"},
                             {},
                             {"storage_node_id"}};
  db::Table paused_backup_paths{
      *this, "paused_backup_paths", {"storage_node_id TEXT NOT NULL", "path TEXT NOT NULL"}, {}, {"storage_node_id"}};
  db::Table last_backup_time{*this,
                             "last_backup_time",
                             {"node_id INTEGER PRIMARY KEY REFERENCES nodes(node_id) ON DELETE CASCADE",
                              "last_backup_time REAL NOT NULL"}};
  db::Table starred_items{*this,
                          "starred_items",
                          {"node_id INTEGER PRIMARY KEY REFERENCES nodes(node_id) ON DELETE CASCADE"}};

  // ---- read-only views ----
  db::Join fs_nodes{*this, {&nodes, &fs_items}};
  db::Join cl_nodes{*this, {&nodes, &cl_items}};
  db::Join synced_items{*this, {&nodes, &fs_items, &cl_items}};
  db::Join node_choices{*this, {&nodes, &sync_choices}, {.outer = true}};
  db::Join cl_node_choices{*this, {&cl_nodes, &sync_choices}, {.outer = true}};
  db::Join new_cl_node_choices{*this, {&cl_nodes, &sync_choices}};
  db::Join new_synced_item_choices{*this, {&synced_items, &sync_choices}};
  db::Join backed_up_items{*this, {&synced_items, &last_backup_time}, {.outer = true}};

  // ---- synced items and local items ----
  std::optional<SyncedItem> get_synced_item(NodeID synced_id);
  std::optional<FSNode> get_synced_fs_node(NodeID synced_id);
  std::optional<SyncedItem> get_synced_item_by_cl_id(std::string_view cl_id);
  // Top items, by lower-cased path descending: a nested root comes before the
  // root whose path is its prefix.
  std::vector<SyncedItem> get_synced_roots();
  std::optional<SyncedItem> get_synced_root(std::string_view path);
  // `conditions`: further column = value pairs on synced_items columns.
  std::vector<NodeID> get_synced_child_node_ids(NodeID parent_id, const db::Fields& conditions = {});
  bool has_synced_child(NodeID parent_id, std::string_view fs_name);
  std::vector<SyncedItem> get_synced_children(NodeID parent_id);
  std::optional<NodeID> get_fs_node_child_id(NodeID parent_id, std::string_view fs_name);
  // The same answer, for a folder that a path goes through: the writing
  // handle keeps the recent answers in a small cache, so that a path look-up
  // walks its folders without queries. Any write to nodes or fs_items and any
  // undone scope empty it, so it never answers with a folder renamed, moved or
  // removed since. (Not seen: rows that SQLite deletes without a row change,
  // "DELETE FROM" without WHERE and REPLACE conflicts; nothing here does that.)
  std::optional<NodeID> get_fs_folder_child_id(NodeID parent_id, std::string_view fs_name);
  // The node reached from `root_id` by the names of a relative path ("a/b/c";
  // "" or "." is the root itself), each step a child with a local item of that
  // name.
  std::optional<NodeID> find_fs_node_id(NodeID root_id, std::string_view relative_path);
  std::optional<fs::FileType> get_fs_type(NodeID node_id);
  std::optional<fs::FileType> get_synced_fs_type(NodeID node_id);
  bool has_fs_node(NodeID node_id);
  std::optional<FSNode> get_fs_node(NodeID node_id);
  // (null, full path) for a top item, else (parent id, name).
  std::optional<FSLocation> get_fs_location(NodeID node_id);
  // The local path: a top item's full path, then the names down to the node,
  // joined as paths are; in one query. Absent when a node on the way has no
  // local item. Throws std::runtime_error when the way up is longer than 1000
  // steps (a cycle).
  std::optional<std::string> get_fs_path(NodeID node_id);
  // The local items above the node, nearest first, up to its top item
  // (included); empty for a top item or a node without a local item.
  std::vector<NodeID> get_fs_ancestors(NodeID node_id);
  // The node and every local item below it, parents before their children,
  // without the nested top items and what is below them.
  std::vector<NodeID> get_fs_subtree(NodeID node_id);
  // How many those are, counted in the database.
  std::size_t count_fs_subtree(NodeID node_id);
  // Children that have a local item, top items excluded.
  std::map<NodeID, FSItem> get_fs_children(NodeID synced_id);

  // Inserts the node (with `special_id` when given), its local item and its
  // cloud item.
  SyncedItem add_synced_item(std::optional<NodeID> parent_id, const FSItem& fs_item, const CloudItem& cl_item,
                             std::optional<NodeID> special_id = std::nullopt, AddSyncedItemOptions options = {});
  // Inserts many synced items in one scope (SqliteDB::exec_batch): an item
  // that fails leaves nothing of itself, the others are written.
  AddedSyncedItems add_synced_items(const std::vector<NewSyncedItem>& items);
  // Updates the node's, the local item's and the cloud item's columns from
  // each non-empty list (columns of nodes, fs_items and cl_items).
  void update_synced_item(NodeID synced_id, const db::Fields& node = {}, const db::Fields& fs = {},
                          const db::Fields& cl = {});
  // Turns an existing cloud node into a synced item; with `desc_sync_flags`,
  // also commits those flags on its subtree breadth-first, skipping the
  // subtrees of EXT nodes. Throws CloudItemGoneError when the node has no
  // cloud item any more.
  SyncedItem add_synced_item_from_cl(NodeID cl_node_id, const FSItem& fs_item, int sync_flags,
                                     int fs_flags = FSFlag::NONE, std::optional<int> desc_sync_flags = std::nullopt);
  // True when a row was deleted. Fails (foreign key) while the node has children.
  bool delete_node(NodeID synced_id);
  // Removes the local item, sets sync flags 0, drops a pending choice.
  void delete_synced_item_from_fs(NodeID synced_id);

  // ---- cloud nodes ----
  CloudNode add_cl_node(const CloudItem& cl_item, std::optional<NodeID> parent_id,
                        std::optional<NodeID> node_id = std::nullopt, int cl_flags = CloudFlag::NONE);
  void update_cl_node(NodeID node_id, const CloudItem& cl_item);
  void delete_cl_item(NodeID node_id);
  std::optional<CloudNode> get_cl_node(NodeID node_id);
  bool has_cl_node(NodeID node_id);
  std::optional<CloudNode> get_cl_node_by_location(NodeID parent_id, std::string_view cl_id);
  std::optional<CloudNode> get_cl_node_by_name(NodeID parent_id, std::string_view cl_name);
  // Cloud nodes whose media type is `mime_type`.
  std::vector<CloudNode> get_cl_nodes_by_type(std::string_view mime_type);
  // Names from the base down joined with "/"; without the root, a path under
  // MAIN leaves out the main folder's name. Absent when a node on the way has
  // no cloud item.
  std::optional<std::string> get_cloud_path(NodeID node_id, bool include_root = true);
  // The base node the node hangs under (a special id is its own root).
  std::optional<NodeID> get_root_node_id(NodeID node_id);

  // ---- choices ----
  std::optional<NodeChoice> get_node_choice(NodeID node_id);
  std::optional<CloudNodeChoice> get_cl_node_choice(NodeID node_id);
  std::vector<CloudNodeChoice> get_cl_node_choices(std::string_view cl_id);
  std::vector<CloudNodeChoice> get_all_unsynced_cl_node_choices();
  std::vector<CloudNodeChoice> get_all_downloaded_cl_node_choices();
  // Cloud children whose effective flags lack EXT.
  std::vector<NodeID> get_cl_child_node_ids(NodeID parent_id);
  std::vector<NodeID> get_all_cl_child_node_ids(NodeID parent_id);
  std::vector<CloudNodeChoice> get_all_cl_child_choices(NodeID parent_id);
  std::optional<CloudNodeChoice> get_new_cl_node_choice(NodeID node_id);
  // Children with a pending choice whose chosen flags lack EXT.
  std::vector<CloudNodeChoice> get_new_cl_child_choices(NodeID parent_id);
  bool has_new_cl_child_choice(NodeID parent_id);
  std::vector<CloudNodeChoice> get_new_cl_ext_choices();
  // Pending choices of base nodes (no parent) whose chosen flags lack EXT.
  std::vector<CloudNodeChoice> get_new_base_choices();
  // Mounted top items the user chose to unsync.
  std::vector<SyncedItem> get_unsynced_ext_choices();
  // Records a choice; unless its flags have EXT, marks each ancestor without a
  // pending choice (with its current flags) up to the first EXT ancestor or the
  // base. A choice equal to the current flags with no location changes nothing.
  void save_node_choice(NodeID node_id, const SyncChoice& choice);
  void commit_choice(NodeID node_id, int chosen_sync_flags);
  // First child of that name and type without a local item that is not the backup root.
  std::optional<CloudNodeChoice> get_matching_child_cl_node_choice(NodeID parent_id, std::string_view cl_name,
                                                                   CloudType cl_type);
  std::optional<CloudNodeChoice> get_child_cl_node_choice_by_id(NodeID parent_id, std::string_view cl_id);

  // ---- preferences ----
  // A stored value that is not one of the allowed values reads as absent (with
  // a warning in the log): a damaged preference never stops the account.
  std::optional<std::string> get_ignore_rules();
  void set_ignore_rules(std::string_view rules);
  std::optional<ExportOption> get_export_option();
  void set_export_option(ExportOption option);
  std::optional<MigrationSource> get_migration_source();
  void set_migration_source(MigrationSource source);
  // True when never set; kept in memory after the first read.
  bool get_auto_sync_partial();
  void set_auto_sync_partial(bool value);
  // Cases stored with an unknown case or option text are left out.
  std::optional<ConflictResolutionMap> get_conflict_resolution_option();
  void set_conflict_resolution_option(const ConflictResolutionMap& options);
  std::optional<NodeID> get_backup_root_node_id();
  void set_backup_root_node_id(NodeID node_id);
  std::set<std::string> get_paused_storages();
  // An empty set removes the stored value.
  void set_paused_storages(const std::set<std::string>& cloud_ids);

  // ---- backup support ----
  void add_pending_restore(std::string_view storage_node_id, NodeID node_id);
  void delete_pending_restore(NodeID node_id);
  void delete_pending_restores(std::string_view storage_node_id);
  std::optional<std::string> get_restore_storage_node_id(NodeID node_id);
  bool has_pending_restores(std::string_view storage_node_id);
  void add_paused_backup_path(std::string_view storage_node_id, std::string_view path);
  std::vector<std::string> get_paused_backup_paths(std::string_view storage_node_id);
  void delete_paused_backup_paths(std::string_view storage_node_id);
  void set_last_backup_time(NodeID node_id, double time);
  std::optional<double> get_last_backup_time();
  std::optional<double> get_last_backup_time_by_node_id(NodeID node_id);
  // With a parent: its children that are folders or have one of the media
  // types; without: every backed-up item with one of the media types.
  std::vector<BackedUpItem> get_backed_up_children(std::optional<NodeID> parent_id = std::nullopt,
                                                   const std::vector<std::string>& cl_mime_types = {});
  // Breadth-first from the root through folders: the non-folder items of that media type.
  std::vector<BackedUpItem> get_backed_up_children_by_root(NodeID root_id, std::string_view cl_mime_type);
  void add_to_starred(NodeID node_id);
  void remove_from_starred(NodeID node_id);
  // Starred nodes that still have a cloud item, in table order.
  std::vector<CloudNodeChoice> get_starred_cl_node_choices();

 protected:
  // The schema history lives in SyncDBInstaller.
  SyncDB(std::filesystem::path path, db::OpenOptions options, std::string class_name);

 protected:
  enum class ChildKey { FS_NAME, CL_NAME, CL_ID };
  // The smallest child id from `from` on whose key equals `value`.
  std::optional<NodeID> find_child_id(NodeID parent_id, ChildKey key, std::string_view value,
                                      NodeID from = std::numeric_limits<NodeID>::min());
  void on_change(std::string_view table) override;
  std::optional<nlohmann::ordered_json> get_pref(SyncPref key);
  // The three rows of a synced item, outside any scope of its own; gives its id.
  NodeID insert_synced_item(std::optional<NodeID> parent_id, const FSItem& fs_item, const CloudItem& cl_item,
                            std::optional<NodeID> special_id, const AddSyncedItemOptions& options);
  void set_pref(SyncPref key, const nlohmann::ordered_json& value);

 private:
  class FolderCache;
  struct InsertStatements;
  std::optional<bool> auto_sync_partial_;
  std::unique_ptr<InsertStatements> inserts_;  // compiled at the first insert
  std::unique_ptr<FolderCache> folders_;  // absent on a read-only handle
};

// Creates the sync database or upgrades it from any version since 1. Run it
// once on the file before the working handles open.
class SyncDBInstaller : public SyncDB {
 public:
  explicit SyncDBInstaller(std::filesystem::path path, db::OpenOptions options = {});
  // The tables of any version from 1 to 9.
  db::Schema get_schema(int version) const override;

 protected:
  UpgradeSteps upgrade_steps() override;
  int min_schema_version() const override { return 1; }
};

}  // namespace ruvela::sync
