#include "sync/db/sync_db.h"

#include <deque>
#include <list>
#include <unordered_map>
#include <limits>

#include <fmt/format.h>

#include "db/record_row.h"
#include "utils/log.h"

namespace ruvela::sync {

using db::Fields;
using db::Row;
using nlohmann::ordered_json;

namespace {

// The joins every read below is made of. Column names are prefixed per table,
// so natural joins match on node_id alone.
constexpr std::string_view kSyncedItems = "nodes NATURAL JOIN fs_items NATURAL JOIN cl_items";
constexpr std::string_view kFSNodes = "nodes NATURAL JOIN fs_items";
constexpr std::string_view kCloudNodes = "nodes NATURAL JOIN cl_items";
constexpr std::string_view kCloudNodeChoices = "nodes NATURAL JOIN cl_items NATURAL LEFT JOIN sync_choices";
constexpr std::string_view kNewCloudNodeChoices = "nodes NATURAL JOIN cl_items NATURAL JOIN sync_choices";
constexpr std::string_view kNodeChoices = "nodes NATURAL LEFT JOIN sync_choices";
constexpr std::string_view kBackedUpItems =
    "nodes NATURAL JOIN fs_items NATURAL JOIN cl_items NATURAL LEFT JOIN last_backup_time";

// The flags a node will have: the pending choice's, else the committed ones.
constexpr std::string_view kEffectiveFlags = "coalesce(chosen_sync_flags, sync_flags)";

template <class T>
std::optional<T> first_of(const std::optional<Row>& row) {
  if (!row) return std::nullopt;
  return db::read_record<T>(*row);
}

template <class T>
std::vector<T> all_of(const std::vector<Row>& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(db::read_record<T>(row));
  return out;
}

std::vector<NodeID> ids_of(const std::vector<Row>& rows) {
  std::vector<NodeID> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(row.get<NodeID>(0));
  return out;
}

bool is_safe_file_name_part(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

// 16 MiB of page cache (SQLite's default is 2 MiB): the upper levels of
// every index of a large account stay in memory, which halves a path look-up
// and a large transaction's time. It is taken as used, so small accounts pay
// only for what they have.
db::OpenOptions with_cache(db::OpenOptions options) {
  if (!options.cache_size_kib) options.cache_size_kib = 16 * 1024;
  return options;
}

Fields with_node_id(NodeID node_id, Fields fields) {
  fields.insert(fields.begin(), {"node_id", node_id});
  return fields;
}

}  // namespace

bool is_special_node_id(NodeID id) { return id <= SpecialNodeID::MAIN && id >= SpecialNodeID::STARRED; }

std::optional<std::string> get_base_name(std::string_view cloud, NodeID root_id) {
  struct Names {
    std::string_view main, shared, team;
  };
  const Names names = cloud == "gd"   ? Names{"My Drive", "Shared with me", "Shared Drives"}
                      : cloud == "od" ? Names{"Files", "Shared", "SharePoint"}
                      : cloud == "dx" ? Names{"All files", "Incoming Shares", "Team Folders"}
                                      : Names{"Main", "Shared", "Team"};
  switch (root_id) {
    case SpecialNodeID::MAIN:
      return std::string(names.main);
    case SpecialNodeID::SHARED:
      return std::string(names.shared);
    case SpecialNodeID::TEAM:
      return std::string(names.team);
    default:
      return std::nullopt;
  }
}

// ---- opening ----

std::string account_db_file_name(std::string_view cloud, std::string_view account_id) {
  if (!is_safe_file_name_part(cloud) || !is_safe_file_name_part(account_id)) {
    throw std::invalid_argument("A provider code or account id cannot name a database file.");
  }
  return fmt::format("{}-{}.db", cloud, account_id);
}

std::filesystem::path SyncDB::file_path(const std::filesystem::path& app_data_folder, std::string_view cloud,
                                        std::string_view account_id) {
  return app_data_folder / "data" / account_db_file_name(cloud, account_id);
}

db::OpenOptions SyncDB::reader_options() {
  db::OpenOptions options;
  options.allow_other_threads = true;
  options.read_only = true;
  options.check_integrity = false;
  return options;
}

SyncDB::SyncDB(std::filesystem::path path, db::OpenOptions options)
    : SyncDB(std::move(path), with_cache(options), "SyncDB") {}

// Recently resolved folders by (parent id, name), least recently used out
// first. A look-up of a path five names deep otherwise pays a query per name.
class SyncDB::FolderCache {
 public:
  static constexpr std::size_t kCapacity = 16384;

  std::optional<NodeID> find(NodeID parent_id, std::string_view name) {
    probe_.first = parent_id;
    probe_.second.assign(name);
    auto it = index_.find(probe_);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void add(NodeID parent_id, std::string_view name, NodeID child_id) {
    Key key{parent_id, std::string(name)};
    if (index_.contains(key)) return;
    if (index_.size() >= kCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(std::move(key), child_id);
    index_.emplace(order_.front().first, order_.begin());
  }
  void clear() {
    if (index_.empty()) return;
    index_.clear();
    order_.clear();
  }

 private:
  using Key = std::pair<NodeID, std::string>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string>{}(k.second) ^ (std::hash<NodeID>{}(k.first) * 0x9e3779b97f4a7c15ULL);
    }
  };
  using Entry = std::pair<Key, NodeID>;
  std::list<Entry> order_;
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
  Key probe_;  // kept to reuse its buffer
};

SyncDB::SyncDB(std::filesystem::path path, db::OpenOptions options, std::string class_name)
    : SqliteDB(std::move(class_name), kVersion, std::move(path), options) {
  if (!is_read_only()) {
    folders_ = std::make_unique<FolderCache>();
    watch_changes();
  }
}

SyncDB::~SyncDB() = default;

void SyncDB::on_change(std::string_view table) {
  // A write to either table may rename, move or remove a cached folder, or
  // (a local item given to an older node) change which child of a name comes
  // first; an undone scope may take back what was cached since.
  if (folders_ && (table.empty() || table == "nodes" || table == "fs_items")) folders_->clear();
}

// ---- synced items and local items ----

std::optional<SyncedItem> SyncDB::get_synced_item(NodeID synced_id) {
  return first_of<SyncedItem>(get_first(fmt::format("SELECT * FROM {} WHERE node_id = ?", kSyncedItems), {synced_id}));
}

std::optional<FSNode> SyncDB::get_synced_fs_node(NodeID synced_id) {
  return first_of<FSNode>(get_first(
      fmt::format("SELECT node_id, parent_id, sync_flags, fs_name, fs_type, fs_mtime, fs_size, fs_ino, fs_flags "
                  "FROM {} WHERE node_id = ?",
                  kSyncedItems),
      {synced_id}));
}

std::optional<SyncedItem> SyncDB::get_synced_item_by_cl_id(std::string_view cl_id) {
  return first_of<SyncedItem>(
      get_first(fmt::format("SELECT * FROM {} WHERE cl_id = ? LIMIT 1", kSyncedItems), {cl_id}));
}

std::vector<SyncedItem> SyncDB::get_synced_roots() {
  return all_of<SyncedItem>(
      get_all(fmt::format("SELECT * FROM {} WHERE fs_flags = ? ORDER BY lower(fs_name) DESC", kSyncedItems),
              {FSFlag::TOP}));
}

std::optional<SyncedItem> SyncDB::get_synced_root(std::string_view path) {
  return first_of<SyncedItem>(get_first(
      fmt::format("SELECT * FROM {} WHERE fs_name = ? AND fs_flags = ? LIMIT 1", kSyncedItems), {path, FSFlag::TOP}));
}

std::vector<NodeID> SyncDB::get_synced_child_node_ids(NodeID parent_id, const Fields& conditions) {
  Fields equals{{"parent_id", parent_id}};
  equals.insert(equals.end(), conditions.begin(), conditions.end());
  std::vector<NodeID> out;
  for (const Row& row : synced_items.select_all({"node_id"}, db::Where(std::move(equals)))) {
    out.push_back(row.get<NodeID>(0));
  }
  return out;
}

bool SyncDB::has_synced_child(NodeID parent_id, std::string_view fs_name) {
  auto id = find_child_id(parent_id, ChildKey::FS_NAME, fs_name);
  while (id && !has_cl_node(*id)) id = find_child_id(parent_id, ChildKey::FS_NAME, fs_name, *id + 1);
  return id.has_value();
}

std::vector<SyncedItem> SyncDB::get_synced_children(NodeID parent_id) {
  return all_of<SyncedItem>(get_all(fmt::format("SELECT * FROM {} WHERE parent_id = ?", kSyncedItems), {parent_id}));
}

// A child by a name or id: the smallest node id that is both among the
// parent's children (nodes_parent_id) and among the items with that value
// (the value's index). Left to itself SQLite walks one index and probes the
// other table per entry, which costs a whole folder for a name in a folder of
// 100,000 files, or every "index.js" of the tree. Instead the two indexes are
// stepped alternately in node-id order, one seek each, so the cost is bounded
// by the smaller set; the first seek also reads the candidate's parent, so a
// name that is rare in the tree costs a single query.
std::optional<NodeID> SyncDB::find_child_id(NodeID parent_id, ChildKey key, std::string_view value, NodeID from) {
  static constexpr std::string_view kByValue[] = {
      "SELECT node_id, parent_id FROM fs_items NATURAL JOIN nodes WHERE fs_name = ? AND node_id >= ? "
      "ORDER BY node_id LIMIT 1",
      "SELECT node_id, parent_id FROM cl_items NATURAL JOIN nodes WHERE cl_name = ? AND node_id >= ? "
      "ORDER BY node_id LIMIT 1",
      "SELECT node_id, parent_id FROM cl_items NATURAL JOIN nodes WHERE cl_id = ? AND node_id >= ? "
      "ORDER BY node_id LIMIT 1",
  };
  static constexpr std::string_view kChild =
      "SELECT node_id FROM nodes WHERE parent_id = ? AND node_id >= ? ORDER BY node_id LIMIT 1";
  for (;;) {
    auto match = get_first(kByValue[static_cast<int>(key)], {value, from});
    if (!match) return std::nullopt;
    const auto candidate = match->get<NodeID>(0);
    if (match->get<std::optional<NodeID>>(1) == parent_id) return candidate;
    auto child = get_first(kChild, {parent_id, candidate});
    if (!child) return std::nullopt;
    from = child->get<NodeID>(0);
  }
}

std::optional<NodeID> SyncDB::get_fs_node_child_id(NodeID parent_id, std::string_view fs_name) {
  return find_child_id(parent_id, ChildKey::FS_NAME, fs_name);
}

std::optional<NodeID> SyncDB::get_fs_folder_child_id(NodeID parent_id, std::string_view fs_name) {
  if (!folders_) return get_fs_node_child_id(parent_id, fs_name);
  if (auto cached = folders_->find(parent_id, fs_name)) return cached;
  auto id = get_fs_node_child_id(parent_id, fs_name);
  if (id) folders_->add(parent_id, fs_name, *id);
  return id;
}

std::optional<NodeID> SyncDB::find_fs_node_id(NodeID root_id, std::string_view relative_path) {
  NodeID current = root_id;
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    const std::size_t end = std::min(relative_path.find('/', start), relative_path.size());
    const std::string_view name = relative_path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    // A name with more below it is a folder on the way.
    auto child = start <= relative_path.size() ? get_fs_folder_child_id(current, name)
                                               : get_fs_node_child_id(current, name);
    if (!child) return std::nullopt;
    current = *child;
  }
  return current;
}

std::optional<fs::FileType> SyncDB::get_fs_type(NodeID node_id) {
  auto value = fs_items.select_one("fs_type", {{"node_id", node_id}});
  if (!value) return std::nullopt;
  return value->as<fs::FileType>();
}

std::optional<fs::FileType> SyncDB::get_synced_fs_type(NodeID node_id) {
  auto row = get_first(fmt::format("SELECT fs_type FROM {} WHERE node_id = ?", kSyncedItems), {node_id});
  if (!row) return std::nullopt;
  return row->get<fs::FileType>(0);
}

bool SyncDB::has_fs_node(NodeID node_id) { return fs_items.has_one({{"node_id", node_id}}); }

std::optional<FSNode> SyncDB::get_fs_node(NodeID node_id) {
  return first_of<FSNode>(get_first(fmt::format("SELECT * FROM {} WHERE node_id = ?", kFSNodes), {node_id}));
}

std::optional<FSLocation> SyncDB::get_fs_location(NodeID node_id) {
  auto node = get_fs_node(node_id);
  if (!node) return std::nullopt;
  if (node->fs_flags == FSFlag::TOP) return FSLocation{std::nullopt, node->fs_name};
  return FSLocation{node->parent_id, node->fs_name};
}

std::optional<std::string> SyncDB::get_fs_path(NodeID node_id) {
  static constexpr int kMaxSteps = 1000;
  static const std::string kUp = fmt::format(
      "WITH RECURSIVE up(parent_id, fs_name, fs_flags, depth) AS ("
      "SELECT parent_id, fs_name, fs_flags, 0 FROM nodes NATURAL JOIN fs_items WHERE node_id = ? "
      "UNION ALL SELECT nodes.parent_id, fs_items.fs_name, fs_items.fs_flags, up.depth + 1 "
      "FROM up JOIN nodes ON nodes.node_id = up.parent_id JOIN fs_items ON fs_items.node_id = nodes.node_id "
      "WHERE up.fs_flags != {} AND up.depth < {}) "
      "SELECT parent_id, fs_name, fs_flags FROM up ORDER BY depth DESC",
      FSFlag::TOP, kMaxSteps);
  const auto rows = get_all(kUp, {node_id});
  if (rows.empty()) return std::nullopt;
  // The last step reached a top item or a node without a parent, else the way up broke off.
  const Row& last = rows.front();
  if (last.get<std::int64_t>(2) != FSFlag::TOP && last.get<std::optional<NodeID>>(0)) {
    if (rows.size() > kMaxSteps) {
      throw std::runtime_error(
          fmt::format("Getting the path of {} either results to a cycle or is very long", node_id));
    }
    return std::nullopt;
  }
  std::filesystem::path path;
  for (const Row& row : rows) path /= row.get<std::string>(1);
  return path.string();
}

std::vector<NodeID> SyncDB::get_fs_ancestors(NodeID node_id) {
  static constexpr int kMaxSteps = 1000;
  static const std::string kUp = fmt::format(
      "WITH RECURSIVE up(node_id, parent_id, fs_flags, depth) AS ("
      "SELECT node_id, parent_id, fs_flags, 0 FROM nodes NATURAL JOIN fs_items WHERE node_id = ? "
      "UNION ALL SELECT nodes.node_id, nodes.parent_id, fs_items.fs_flags, up.depth + 1 "
      "FROM up JOIN nodes ON nodes.node_id = up.parent_id JOIN fs_items ON fs_items.node_id = nodes.node_id "
      "WHERE up.fs_flags != {} AND up.depth < {}) "
      "SELECT node_id FROM up WHERE depth > 0 ORDER BY depth",
      FSFlag::TOP, kMaxSteps);
  std::vector<NodeID> out;
  for (const Row& row : get_all(kUp, {node_id})) out.push_back(row.get<NodeID>(0));
  return out;
}

namespace {

// The subtree below a node through local items, nested top items left out.
constexpr std::string_view kSubtree =
    "WITH RECURSIVE down(node_id, depth) AS (SELECT node_id, 0 FROM fs_items WHERE node_id = ? "
    "UNION ALL SELECT nodes.node_id, down.depth + 1 FROM down JOIN nodes ON nodes.parent_id = down.node_id "
    "JOIN fs_items ON fs_items.node_id = nodes.node_id WHERE fs_items.fs_flags != {} AND down.depth < 1000) ";

}  // namespace

std::vector<NodeID> SyncDB::get_fs_subtree(NodeID node_id) {
  static const std::string kSql = fmt::format(fmt::runtime(kSubtree), FSFlag::TOP) + "SELECT node_id FROM down ORDER BY depth";
  std::vector<NodeID> out;
  for (const Row& row : get_all(kSql, {node_id})) out.push_back(row.get<NodeID>(0));
  return out;
}

std::size_t SyncDB::count_fs_subtree(NodeID node_id) {
  static const std::string kSql = fmt::format(fmt::runtime(kSubtree), FSFlag::TOP) + "SELECT count(*) FROM down";
  const auto rows = get_all(kSql, {node_id});
  return rows.empty() ? 0 : static_cast<std::size_t>(rows.front().get<std::int64_t>(0));
}

std::map<NodeID, FSItem> SyncDB::get_fs_children(NodeID synced_id) {
  std::map<NodeID, FSItem> out;
  // Only the columns read: a scan asks this of every folder.
  static const std::string kChildren = fmt::format(
      "SELECT node_id, fs_name, fs_type, fs_mtime, fs_size, fs_ino FROM {} WHERE parent_id = ? AND fs_flags != ?",
      kFSNodes);
  for (const Row& row : get_all(kChildren, {synced_id, FSFlag::TOP})) {
    out.emplace(row.get<NodeID>("node_id"), db::read_record<FSItem>(row));
  }
  return out;
}

// A bulk write runs these 100,000 times: compiled once, and their values
// built in place (each text copied once).
struct SyncDB::InsertStatements {
  db::Statement node, fs_item, cl_item;
};

NodeID SyncDB::insert_synced_item(std::optional<NodeID> parent_id, const FSItem& fs_item, const CloudItem& cl_item,
                                  std::optional<NodeID> special_id, const AddSyncedItemOptions& options) {
  if (!inserts_) {
    inserts_ = std::make_unique<InsertStatements>(InsertStatements{
        prepare("INSERT INTO nodes (node_id, parent_id, sync_flags) VALUES (?, ?, ?)"),
        prepare("INSERT INTO fs_items (node_id, fs_name, fs_type, fs_mtime, fs_size, fs_ino, fs_flags) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)"),
        prepare("INSERT INTO cl_items (node_id, cl_id, cl_name, cl_type, cl_mtime, cl_size, cl_mime_type, "
                "cl_checksum, cl_flags) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")});
  }
  // Bound as they are: a bulk insert copies none of the texts.
  using Arg = db::Statement::Arg;
  const auto id_or_null = [](const std::optional<NodeID>& id) { return id ? Arg(std::int64_t{*id}) : Arg(nullptr); };
  const auto text_or_null = [](const std::optional<std::string>& t) { return t ? Arg(std::string_view(*t)) : Arg(nullptr); };
  const NodeID node_id =
      inserts_->node.write({id_or_null(special_id), id_or_null(parent_id), std::int64_t{options.sync_flags}});
  inserts_->fs_item.write({std::int64_t{node_id}, std::string_view(fs_item.fs_name), utils::to_text(fs_item.fs_type),
                           fs_item.fs_mtime, std::int64_t{fs_item.fs_size}, std::string_view(fs_item.fs_ino),
                           std::int64_t{options.fs_flags}});
  inserts_->cl_item.write({std::int64_t{node_id}, std::string_view(cl_item.cl_id), std::string_view(cl_item.cl_name),
                           utils::to_text(cl_item.cl_type), cl_item.cl_mtime,
                           cl_item.cl_size ? Arg(std::int64_t{*cl_item.cl_size}) : Arg(nullptr),
                           text_or_null(cl_item.cl_mime_type), text_or_null(cl_item.cl_checksum),
                           std::int64_t{options.cl_flags}});
  return node_id;
}

SyncedItem SyncDB::add_synced_item(std::optional<NodeID> parent_id, const FSItem& fs_item, const CloudItem& cl_item,
                                   std::optional<NodeID> special_id, AddSyncedItemOptions options) {
  const NodeID node_id =
      exec_transaction([&] { return insert_synced_item(parent_id, fs_item, cl_item, special_id, options); });
  SyncedItem item;
  static_cast<SyncNode&>(item) = {node_id, parent_id, options.sync_flags};
  static_cast<FSItem&>(item) = fs_item;
  item.fs_flags = options.fs_flags;
  static_cast<CloudItem&>(item) = cl_item;
  item.cl_flags = options.cl_flags;
  return item;
}

AddedSyncedItems SyncDB::add_synced_items(const std::vector<NewSyncedItem>& items) {
  AddedSyncedItems added;
  added.node_ids.resize(items.size());
  added.failures = exec_batch(items.size(), [&](std::size_t i) {
    const auto& item = items[i];
    added.node_ids[i] = insert_synced_item(item.parent_id, item.fs_item, item.cl_item, std::nullopt, item.options);
  });
  // A failed batch's first pass may have set ids that were undone.
  for (const auto& failure : added.failures) added.node_ids[failure.index].reset();
  return added;
}

void SyncDB::update_synced_item(NodeID synced_id, const Fields& node, const Fields& fs, const Fields& cl) {
  exec_transaction([&] {
    if (!node.empty()) nodes.update(node, {{"node_id", synced_id}});
    if (!fs.empty()) fs_items.update(fs, {{"node_id", synced_id}});
    if (!cl.empty()) cl_items.update(cl, {{"node_id", synced_id}});
  });
}

SyncedItem SyncDB::add_synced_item_from_cl(NodeID cl_node_id, const FSItem& fs_item, int sync_flags, int fs_flags,
                                           std::optional<int> desc_sync_flags) {
  return exec_transaction([&] {
    if (!has_cl_node(cl_node_id)) {
      throw CloudItemGoneError(
          fmt::format("Cloud item {} ('{}') does not exist anymore.", cl_node_id, fs_item.fs_name));
    }
    Fields fields = with_node_id(cl_node_id, db::record_fields(fs_item));
    fields.emplace_back("fs_flags", fs_flags);
    fs_items.insert(fields);
    nodes.update({{"sync_flags", sync_flags}}, {{"node_id", cl_node_id}});
    if (desc_sync_flags) {
      std::deque<NodeID> queue;
      for (NodeID child : get_cl_child_node_ids(cl_node_id)) queue.push_back(child);
      while (!queue.empty()) {
        const NodeID node_id = queue.front();
        queue.pop_front();
        commit_choice(node_id, *desc_sync_flags);
        for (NodeID child : get_cl_child_node_ids(node_id)) queue.push_back(child);
      }
    }
    return *get_synced_item(cl_node_id);
  });
}

bool SyncDB::delete_node(NodeID synced_id) { return nodes.remove({{"node_id", synced_id}}).row_count > 0; }

void SyncDB::delete_synced_item_from_fs(NodeID synced_id) {
  exec_transaction([&] {
    fs_items.remove({{"node_id", synced_id}});
    nodes.update({{"sync_flags", SyncFlag::UNSYNCED}}, {{"node_id", synced_id}});
    sync_choices.remove({{"node_id", synced_id}});
  });
}

// ---- cloud nodes ----

CloudNode SyncDB::add_cl_node(const CloudItem& cl_item, std::optional<NodeID> parent_id,
                              std::optional<NodeID> node_id, int cl_flags) {
  return exec_transaction([&] {
    const NodeID id = execute("INSERT INTO nodes (node_id, parent_id, sync_flags) VALUES (?, ?, 0)",
                              {node_id, parent_id})
                          .last_row_id;
    execute("INSERT INTO cl_items (node_id, cl_id, cl_name, cl_type, cl_mtime, cl_size, cl_mime_type, "
            "cl_checksum, cl_flags) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, cl_item.cl_id, cl_item.cl_name, cl_item.cl_type, cl_item.cl_mtime, cl_item.cl_size,
             cl_item.cl_mime_type, cl_item.cl_checksum, cl_flags});
    return CloudNode{{id, parent_id, SyncFlag::UNSYNCED}, cl_item, cl_flags};
  });
}

void SyncDB::update_cl_node(NodeID node_id, const CloudItem& cl_item) {
  cl_items.update(db::record_fields(cl_item), {{"node_id", node_id}});
}

void SyncDB::delete_cl_item(NodeID node_id) { cl_items.remove({{"node_id", node_id}}); }

std::optional<CloudNode> SyncDB::get_cl_node(NodeID node_id) {
  return first_of<CloudNode>(get_first(fmt::format("SELECT * FROM {} WHERE node_id = ?", kCloudNodes), {node_id}));
}

bool SyncDB::has_cl_node(NodeID node_id) { return cl_items.has_one({{"node_id", node_id}}); }

std::optional<CloudNode> SyncDB::get_cl_node_by_location(NodeID parent_id, std::string_view cl_id) {
  auto id = find_child_id(parent_id, ChildKey::CL_ID, cl_id);
  return id ? get_cl_node(*id) : std::nullopt;
}

std::optional<CloudNode> SyncDB::get_cl_node_by_name(NodeID parent_id, std::string_view cl_name) {
  auto id = find_child_id(parent_id, ChildKey::CL_NAME, cl_name);
  return id ? get_cl_node(*id) : std::nullopt;
}

std::vector<CloudNode> SyncDB::get_cl_nodes_by_type(std::string_view mime_type) {
  return all_of<CloudNode>(get_all(fmt::format("SELECT * FROM {} WHERE cl_mime_type = ?", kCloudNodes), {mime_type}));
}

std::optional<std::string> SyncDB::get_cloud_path(NodeID node_id, bool include_root) {
  std::vector<std::string> names;
  std::optional<NodeID> current = node_id;
  while (current && (include_root || *current != SpecialNodeID::MAIN)) {
    auto row = get_first(fmt::format("SELECT parent_id, cl_name FROM {} WHERE node_id = ?", kCloudNodes), {*current});
    if (!row) return std::nullopt;
    names.push_back(row->get<std::string>(1));
    current = row->get<std::optional<NodeID>>(0);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) path += '/';
    path += *it;
  }
  return path;
}

std::optional<NodeID> SyncDB::get_root_node_id(NodeID node_id) {
  NodeID current = node_id;
  // A parent cycle cannot come from the engine; the bound only keeps a damaged
  // file from hanging the caller.
  for (int depth = 0; depth < 100000; ++depth) {
    if (is_special_node_id(current)) return current;
    auto row = get_first(fmt::format("SELECT parent_id FROM {} WHERE node_id = ?", kCloudNodes), {current});
    if (!row) return std::nullopt;
    auto parent = row->get<std::optional<NodeID>>(0);
    if (!parent) return std::nullopt;
    current = *parent;
  }
  RLOG_ERROR("The parents of node {} form a cycle.", node_id);
  return std::nullopt;
}

// ---- choices ----

std::optional<NodeChoice> SyncDB::get_node_choice(NodeID node_id) {
  return first_of<NodeChoice>(get_first(fmt::format("SELECT * FROM {} WHERE node_id = ?", kNodeChoices), {node_id}));
}

std::optional<CloudNodeChoice> SyncDB::get_cl_node_choice(NodeID node_id) {
  return first_of<CloudNodeChoice>(
      get_first(fmt::format("SELECT * FROM {} WHERE node_id = ?", kCloudNodeChoices), {node_id}));
}

std::vector<CloudNodeChoice> SyncDB::get_cl_node_choices(std::string_view cl_id) {
  return all_of<CloudNodeChoice>(
      get_all(fmt::format("SELECT * FROM {} WHERE cl_id = ?", kCloudNodeChoices), {cl_id}));
}

std::vector<CloudNodeChoice> SyncDB::get_all_unsynced_cl_node_choices() {
  return all_of<CloudNodeChoice>(
      get_all(fmt::format("SELECT * FROM {} WHERE sync_flags = ?", kCloudNodeChoices), {SyncFlag::UNSYNCED}));
}

std::vector<CloudNodeChoice> SyncDB::get_all_downloaded_cl_node_choices() {
  return all_of<CloudNodeChoice>(
      get_all(fmt::format("SELECT * FROM {} WHERE sync_flags = ?", kCloudNodeChoices), {SyncFlag::DOWNLOAD}));
}

std::vector<NodeID> SyncDB::get_cl_child_node_ids(NodeID parent_id) {
  return ids_of(get_all(fmt::format("SELECT node_id FROM {} WHERE parent_id = ? AND ({} & ?) = 0",
                                    kCloudNodeChoices, kEffectiveFlags),
                        {parent_id, SyncFlag::EXT}));
}

std::vector<NodeID> SyncDB::get_all_cl_child_node_ids(NodeID parent_id) {
  return ids_of(get_all(fmt::format("SELECT node_id FROM {} WHERE parent_id = ?", kCloudNodes), {parent_id}));
}

std::vector<CloudNodeChoice> SyncDB::get_all_cl_child_choices(NodeID parent_id) {
  return all_of<CloudNodeChoice>(
      get_all(fmt::format("SELECT * FROM {} WHERE parent_id = ?", kCloudNodeChoices), {parent_id}));
}

std::optional<CloudNodeChoice> SyncDB::get_new_cl_node_choice(NodeID node_id) {
  return first_of<CloudNodeChoice>(
      get_first(fmt::format("SELECT * FROM {} WHERE node_id = ?", kNewCloudNodeChoices), {node_id}));
}

std::vector<CloudNodeChoice> SyncDB::get_new_cl_child_choices(NodeID parent_id) {
  return all_of<CloudNodeChoice>(get_all(
      fmt::format("SELECT * FROM {} WHERE parent_id = ? AND (chosen_sync_flags & 8) = 0", kNewCloudNodeChoices),
      {parent_id}));
}

bool SyncDB::has_new_cl_child_choice(NodeID parent_id) {
  return get_first(fmt::format("SELECT 1 FROM {} WHERE parent_id = ? AND (chosen_sync_flags & 8) = 0 LIMIT 1",
                               kNewCloudNodeChoices),
                   {parent_id})
      .has_value();
}

std::vector<CloudNodeChoice> SyncDB::get_new_cl_ext_choices() {
  // The condition repeats the is_ext index's expression so that SQLite uses it.
  return all_of<CloudNodeChoice>(
      get_all(fmt::format("SELECT * FROM {} WHERE chosen_sync_flags & 8 = 8", kNewCloudNodeChoices)));
}

std::vector<CloudNodeChoice> SyncDB::get_new_base_choices() {
  return all_of<CloudNodeChoice>(get_all(
      fmt::format("SELECT * FROM {} WHERE parent_id IS NULL AND (chosen_sync_flags & 8) = 0", kNewCloudNodeChoices)));
}

std::vector<SyncedItem> SyncDB::get_unsynced_ext_choices() {
  return all_of<SyncedItem>(get_all(
      fmt::format("SELECT * FROM {} NATURAL JOIN sync_choices WHERE fs_flags = ? AND chosen_sync_flags = 0 AND (sync_flags & ?) != 0",
                  kSyncedItems),
      {FSFlag::TOP, SyncFlag::EXT}));
}

void SyncDB::save_node_choice(NodeID node_id, const SyncChoice& choice) {
  exec_transaction([&] {
    auto current = get_node_choice(node_id);
    if (!current) throw db::DBError(fmt::format("Node {} does not exist.", node_id));
    const int chosen = choice.chosen_sync_flags.value_or(current->current_sync_flags());
    if (chosen == current->current_sync_flags() && !choice.chosen_location) return;
    sync_choices.update_or_insert({{"chosen_sync_flags", chosen}, {"chosen_location", choice.chosen_location}},
                                  {{"node_id", node_id}});
    if (chosen & SyncFlag::EXT) return;
    // Mark the ancestors: "something below changed" is a choice of the flags
    // they already have. An ancestor that has a choice is marked already.
    std::optional<NodeID> parent = current->parent_id;
    while (parent) {
      auto ancestor = get_node_choice(*parent);
      if (!ancestor || ancestor->chosen_sync_flags) return;
      sync_choices.insert({{"node_id", *parent}, {"chosen_sync_flags", ancestor->sync_flags}});
      if (ancestor->sync_flags & SyncFlag::EXT) return;
      parent = ancestor->parent_id;
    }
  });
}

void SyncDB::commit_choice(NodeID node_id, int chosen_sync_flags) {
  exec_transaction([&] {
    nodes.update({{"sync_flags", chosen_sync_flags}}, {{"node_id", node_id}});
    sync_choices.remove({{"node_id", node_id}});
  });
}

std::optional<CloudNodeChoice> SyncDB::get_matching_child_cl_node_choice(NodeID parent_id, std::string_view cl_name,
                                                                         CloudType cl_type) {
  const auto backup_root = get_backup_root_node_id();
  return first_of<CloudNodeChoice>(get_first(
      fmt::format("SELECT * FROM {} WHERE parent_id = ? AND cl_name = ? AND cl_type = ? "
                  "AND node_id NOT IN (SELECT node_id FROM fs_items) AND node_id IS NOT ? LIMIT 1",
                  kCloudNodeChoices),
      {parent_id, cl_name, cl_type, backup_root}));
}

std::optional<CloudNodeChoice> SyncDB::get_child_cl_node_choice_by_id(NodeID parent_id, std::string_view cl_id) {
  auto id = find_child_id(parent_id, ChildKey::CL_ID, cl_id);
  return id ? get_cl_node_choice(*id) : std::nullopt;
}

// ---- preferences ----

std::optional<ordered_json> SyncDB::get_pref(SyncPref key) { return sync_prefs.get(utils::to_text(key)); }

void SyncDB::set_pref(SyncPref key, const ordered_json& value) { sync_prefs.set(utils::to_text(key), value); }

namespace {

template <class E>
std::optional<E> enum_pref(const std::optional<ordered_json>& value, SyncPref key) {
  if (!value) return std::nullopt;
  if (value->is_string()) {
    if (auto e = utils::from_text<E>(value->get<std::string>())) return e;
  }
  RLOG_WARNING("The stored {} is not a valid value; using the default.", utils::to_text(key));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SyncDB::get_ignore_rules() {
  auto value = get_pref(SyncPref::IGNORE_RULES);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void SyncDB::set_ignore_rules(std::string_view rules) { set_pref(SyncPref::IGNORE_RULES, std::string(rules)); }

std::optional<ExportOption> SyncDB::get_export_option() {
  return enum_pref<ExportOption>(get_pref(SyncPref::EXPORT_OPTION), SyncPref::EXPORT_OPTION);
}

void SyncDB::set_export_option(ExportOption option) {
  set_pref(SyncPref::EXPORT_OPTION, std::string(utils::to_text(option)));
}

std::optional<MigrationSource> SyncDB::get_migration_source() {
  return enum_pref<MigrationSource>(get_pref(SyncPref::MIGRATION_SOURCE), SyncPref::MIGRATION_SOURCE);
}

void SyncDB::set_migration_source(MigrationSource source) {
  set_pref(SyncPref::MIGRATION_SOURCE, std::string(utils::to_text(source)));
}

bool SyncDB::get_auto_sync_partial() {
  if (!auto_sync_partial_) {
    auto value = get_pref(SyncPref::AUTO_SYNC_PARTIAL);
    auto_sync_partial_ = value && value->is_boolean() ? value->get<bool>() : true;
  }
  return *auto_sync_partial_;
}

void SyncDB::set_auto_sync_partial(bool value) {
  set_pref(SyncPref::AUTO_SYNC_PARTIAL, value);
  auto_sync_partial_ = value;
}

std::optional<ConflictResolutionMap> SyncDB::get_conflict_resolution_option() {
  auto value = get_pref(SyncPref::CONFLICT_RESOLUTION_OPTION);
  if (!value) return std::nullopt;
  if (!value->is_object()) {
    RLOG_WARNING("The stored CONFLICT_RESOLUTION_OPTION is not a map; using the default.");
    return std::nullopt;
  }
  ConflictResolutionMap options;
  for (const auto& [case_text, option] : value->items()) {
    auto conflict_case = utils::from_text<ConflictCase>(case_text);
    auto resolution = option.is_string() ? utils::from_text<ConflictResolutionOption>(option.get<std::string>())
                                         : std::nullopt;
    if (!conflict_case || !resolution) {
      RLOG_WARNING("A stored conflict resolution entry is not valid; it reads as ALWAYS_ASK.");
      continue;
    }
    options[*conflict_case] = *resolution;
  }
  return options;
}

void SyncDB::set_conflict_resolution_option(const ConflictResolutionMap& options) {
  ordered_json value = ordered_json::object();
  for (const auto& [conflict_case, option] : options) {
    value[std::string(utils::to_text(conflict_case))] = std::string(utils::to_text(option));
  }
  set_pref(SyncPref::CONFLICT_RESOLUTION_OPTION, value);
}

std::optional<NodeID> SyncDB::get_backup_root_node_id() {
  auto value = get_pref(SyncPref::BACKUP_ROOT);
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<NodeID>();
}

void SyncDB::set_backup_root_node_id(NodeID node_id) { set_pref(SyncPref::BACKUP_ROOT, node_id); }

std::set<std::string> SyncDB::get_paused_storages() {
  std::set<std::string> ids;
  auto value = get_pref(SyncPref::PAUSED_STORAGES);
  if (!value || !value->is_string()) return ids;
  const std::string text = value->get<std::string>();
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    if (end > start) ids.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

void SyncDB::set_paused_storages(const std::set<std::string>& cloud_ids) {
  if (cloud_ids.empty()) {
    sync_prefs.unset(utils::to_text(SyncPref::PAUSED_STORAGES));
    return;
  }
  std::string text;
  for (const auto& id : cloud_ids) {
    if (!text.empty()) text += ',';
    text += id;
  }
  set_pref(SyncPref::PAUSED_STORAGES, text);
}

// ---- backup support ----

void SyncDB::add_pending_restore(std::string_view storage_node_id, NodeID node_id) {
  pending_restores.insert({{"storage_node_id", storage_node_id}, {"node_id", node_id}});
}

void SyncDB::delete_pending_restore(NodeID node_id) { pending_restores.remove({{"node_id", node_id}}); }

void SyncDB::delete_pending_restores(std::string_view storage_node_id) {
  pending_restores.remove({{"storage_node_id", storage_node_id}});
}

std::optional<std::string> SyncDB::get_restore_storage_node_id(NodeID node_id) {
  auto value = pending_restores.select_one("storage_node_id", {{"node_id", node_id}});
  if (!value) return std::nullopt;
  return value->as<std::string>();
}

bool SyncDB::has_pending_restores(std::string_view storage_node_id) {
  return pending_restores.has_one({{"storage_node_id", storage_node_id}});
}

void SyncDB::add_paused_backup_path(std::string_view storage_node_id, std::string_view path) {
  paused_backup_paths.insert({{"storage_node_id", storage_node_id}, {"path", path}});
}

std::vector<std::string> SyncDB::get_paused_backup_paths(std::string_view storage_node_id) {
  std::vector<std::string> paths;
  for (const Row& row : paused_backup_paths.select_all({"path"}, {{"storage_node_id", storage_node_id}})) {
    paths.push_back(row.get<std::string>(0));
  }
  return paths;
}

void SyncDB::delete_paused_backup_paths(std::string_view storage_node_id) {
  paused_backup_paths.remove({{"storage_node_id", storage_node_id}});
}

void SyncDB::set_last_backup_time(NodeID node_id, double time) {
  last_backup_time.update_or_insert({{"last_backup_time", time}}, {{"node_id", node_id}});
}

std::optional<double> SyncDB::get_last_backup_time() {
  return get_first("SELECT max(last_backup_time) FROM last_backup_time")->get<std::optional<double>>(0);
}

std::optional<double> SyncDB::get_last_backup_time_by_node_id(NodeID node_id) {
  auto value = last_backup_time.select_one("last_backup_time", {{"node_id", node_id}});
  if (!value) return std::nullopt;
  return value->as<double>();
}

namespace {

// "?, ?, ?" for n values.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

}  // namespace

std::vector<BackedUpItem> SyncDB::get_backed_up_children(std::optional<NodeID> parent_id,
                                                         const std::vector<std::string>& cl_mime_types) {
  db::Params params;
  std::string sql = fmt::format("SELECT * FROM {} WHERE ", kBackedUpItems);
  if (parent_id) {
    sql += "parent_id = ? AND (cl_type = ?";
    params = {*parent_id, CloudType::FOLDER};
    if (!cl_mime_types.empty()) sql += fmt::format(" OR cl_mime_type IN ({})", placeholders(cl_mime_types.size()));
    sql += ")";
  } else {
    sql += fmt::format("cl_mime_type IN ({})", placeholders(cl_mime_types.size()));
  }
  for (const auto& type : cl_mime_types) params.push_back(type);
  return all_of<BackedUpItem>(get_all(sql, params));
}

std::vector<BackedUpItem> SyncDB::get_backed_up_children_by_root(NodeID root_id, std::string_view cl_mime_type) {
  std::vector<BackedUpItem> found;
  std::deque<NodeID> folders{root_id};
  const std::vector<std::string> types{std::string(cl_mime_type)};
  while (!folders.empty()) {
    const NodeID folder = folders.front();
    folders.pop_front();
    for (auto& item : get_backed_up_children(folder, types)) {
      if (item.cl_type == CloudType::FOLDER) {
        folders.push_back(item.node_id);
      } else {
        found.push_back(std::move(item));
      }
    }
  }
  return found;
}

void SyncDB::add_to_starred(NodeID node_id) {
  starred_items.insert({{"node_id", node_id}}, db::OnConflict::IGNORE);
}

void SyncDB::remove_from_starred(NodeID node_id) { starred_items.remove({{"node_id", node_id}}); }

std::vector<CloudNodeChoice> SyncDB::get_starred_cl_node_choices() {
  return all_of<CloudNodeChoice>(get_all(
      fmt::format("SELECT * FROM starred_items NATURAL JOIN {} ORDER BY starred_items.rowid", kCloudNodeChoices)));
}

// ---- installer ----

SyncDBInstaller::SyncDBInstaller(std::filesystem::path path, db::OpenOptions options)
    : SyncDB(std::move(path), options, "SyncDBInstaller") {}

db::Schema SyncDBInstaller::get_schema(int version) const {
  if (version < 1 || version > kVersion) {
    throw db::DBError(fmt::format("{}: no schema of version {} is declared", class_name(), version));
  }
  std::vector<db::TableDecl> decls{nodes.decl(), fs_items.decl(), cl_items.decl(),
                                   version >= 3 ? sync_choices.decl() : sync_choices.decl().without_indexes()};
  if (version >= 2) decls.push_back(sync_prefs.decl());
  if (version >= 7) {
    decls.push_back(pending_restores.decl());
    decls.push_back(paused_backup_paths.decl());
  }
  if (version >= 8) decls.push_back(last_backup_time.decl());
  if (version >= 9) decls.push_back(starred_items.decl());
  return db::Schema(std::move(decls));
}

SyncDBInstaller::UpgradeSteps SyncDBInstaller::upgrade_steps() {
  return {
      {1,
       [this] {
         sync_prefs.create();
         return 2;
       }},
      {2,
       [this] {
         // The is_ext index alone: the table exists since version 1.
         execute(sync_choices.decl().get_ddl().at(1));
         return 3;
       }},
      {3,
       [this] {
         // The main folder became partially synced: keep what it synced and
         // download what appears in it.
         auto main = get_cl_node_choice(SpecialNodeID::MAIN);
         if (main && main->current_sync_flags() != 0) {
           save_node_choice(SpecialNodeID::MAIN, {SyncFlag::PEGGED | SyncFlag::DOWNLOAD, std::nullopt});
         }
         return 4;
       }},
      {4,
       [this] {
         // Accounts made before automatic syncing of partial folders keep it off.
         set_auto_sync_partial(false);
         return 5;
       }},
      {5,
       [this] {
         auto old = get_pref(SyncPref::CONFLICT_RESOLUTION_OPTION);
         const std::string option = old && old->is_string() ? old->get<std::string>() : "ALWAYS_ASK";
         set_pref(SyncPref::CONFLICT_RESOLUTION_OPTION, ordered_json::object({{"LOCAL_EDIT_CLOUD_EDIT", option}}));
         return 6;
       }},
      {6,
       [this] {
         pending_restores.create();
         paused_backup_paths.create();
         return 7;
       }},
      {7,
       [this] {
         last_backup_time.create();
         return 8;
       }},
      {8,
       [this] {
         starred_items.create();
         return 9;
       }},
  };
}

}  // namespace ruvela::sync
