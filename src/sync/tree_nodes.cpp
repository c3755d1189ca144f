// TreeNodes: the selective-sync tree's table of loaded nodes and the rules
// that propagate one edit down and up the tree.

#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "db/record_row.h"
#include "fs/naming.h"
#include "sync/tree.h"

namespace ruvela::sync {

namespace {

// The table lives in a :memory: database that vanishes when it closes, so nothing has to survive a
// crash: the rollback journal stays in RAM and no write waits for a disk sync.
db::OpenOptions memory_options() {
  db::OpenOptions o;
  o.shared_cache = false;
  o.exclusive = false;
  o.check_integrity = false;
  o.journal_mode = db::JournalMode::MEMORY;
  o.synchronous = db::SyncLevel::OFF;
  return o;
}

// The backup top folder stays attached to its cloud parent.
constexpr int kBackupTopFlags = SyncFlag::BACKUP | SyncFlag::EXT | SyncFlag::UPLOAD;

// Gives the parent a node is shown under, which may differ from its cloud parent. EXT detaches a
// node, and the exception compares the whole flag value, so a backup top folder that also gains
// DOWNLOAD is detached like other mounted nodes.
std::optional<NodeID> tree_parent_of(std::optional<NodeID> real_parent_id, int effective) {
  if (!real_parent_id) return std::nullopt;
  if ((effective & SyncFlag::EXT) && effective != kBackupTopFlags) return std::nullopt;
  return real_parent_id;
}

std::vector<TreeRow> read_rows(const std::vector<db::Row>& rows) {
  std::vector<TreeRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(db::read_record<TreeRow>(r));
  return out;
}

}  // namespace

// The order of the tests decides the answer: PEG wins over the direction bits, and both directions
// are tested together before either alone. Other bits are ignored, so EXT with DOWNLOAD still
// reads as DOWNLOAD.
SyncOption _sync_option(int flags) {
  if (flags & SyncFlag::PEG) return SyncOption::PARTIAL;
  if ((flags & SyncFlag::UPLOAD) && (flags & SyncFlag::DOWNLOAD)) return SyncOption::SYNC;
  if (flags & SyncFlag::UPLOAD) return SyncOption::UPLOAD;
  if (flags & SyncFlag::DOWNLOAD) return SyncOption::DOWNLOAD;
  return SyncOption::UNSYNC;
}

// Decides what to store as the pending edit. A choice that equals the current state is no edit, so
// both parts come back null. An absent new location stands for the current one: with current flags
// SYNCED, asking for SYNCED and no location gives two nulls, while asking for DOWNLOAD is returned
// as given.
std::pair<std::optional<int>, std::optional<std::string>> _resolve_new_sync_flags(
    int current, const std::optional<std::string>& current_location, std::optional<int> new_flags,
    const std::optional<std::string>& new_location) {
  const auto& location = new_location ? new_location : current_location;
  if (new_flags && *new_flags == current && location == current_location) return {std::nullopt, std::nullopt};
  return {new_flags, new_location};
}

NodeID tree_base_node_id(TreeId id) {
  switch (id) {
    case TreeId::MAIN:
      return SpecialNodeID::MAIN;
    case TreeId::SHARED:
      return SpecialNodeID::SHARED;
    case TreeId::TEAM:
      return SpecialNodeID::TEAM;
  }
  // Reached only by a value that is none of the enumerators.
  return SpecialNodeID::MAIN;
}

// Takes either the text of a TreeId or the decimal number of a base node. Numbers are compared as
// text, so a padded form such as a leading zero does not match.
std::optional<NodeID> parse_tree_id(const std::string& text) {
  if (auto id = utils::from_text<TreeId>(text)) return tree_base_node_id(*id);
  for (NodeID base : {SpecialNodeID::MAIN, SpecialNodeID::SHARED, SpecialNodeID::TEAM}) {
    if (text == std::to_string(base)) return base;
  }
  return std::nullopt;
}

// Throws on the first clash and returns quietly otherwise. The shape of the path is checked before
// any comparison, because a relative path has no fixed place and system calls would stop reading
// at a NUL. With check_contains false, a folder that holds an already synced one is accepted.
void check_path_overlap(const std::string& path, const std::vector<std::string>& base_paths, bool check_contains) {
  const std::filesystem::path chosen(path);
  if (path.empty() || !chosen.is_absolute() || path.find('\0') != std::string::npos) {
    throw InvalidPathError("Chosen path must be an absolute path.", path);
  }
  for (const auto& base : base_paths) {
    if (fs::is_under(base, chosen)) throw OverlappingPathError(kPathAlreadySynced, path);
    if (check_contains && fs::is_under(chosen, base)) throw OverlappingPathError(kPathContainsSynced, path);
  }
}

// ---- TreeNodes ----

TreeNodes::TreeNodes() : SqliteDB("TreeNodes", 0, ":memory:", memory_options()) { init_schema(); }

std::optional<TreeRow> TreeNodes::get(NodeID node_id) {
  auto row = nodes.select_first({}, {{"node_id", node_id}});
  if (!row) return std::nullopt;
  return db::read_record<TreeRow>(*row);
}

// Follows parent_id, the shown parent, so a mounted node that was detached is missing here
// although cloud_children still lists it.
std::vector<TreeRow> TreeNodes::tree_children(NodeID parent_id) {
  return read_rows(nodes.select_all({}, {{"parent_id", parent_id}}, {.order_by = "node_id"}));
}

std::vector<TreeRow> TreeNodes::cloud_children(NodeID real_parent_id) {
  return read_rows(nodes.select_all({}, {{"real_parent_id", real_parent_id}}, {.order_by = "node_id"}));
}

// A pending unsync is stored as 0, which is not NULL, so it is listed too.
std::vector<TreeRow> TreeNodes::with_new_flags() {
  return read_rows(
      nodes.select_all({}, db::Where::fragment("new_sync_flags IS NOT NULL"), {.order_by = "node_id"}));
}

std::vector<TreeRow> TreeNodes::all() { return read_rows(nodes.select_all({}, {}, {.order_by = "node_id"})); }

// Writes every column except the key, so the row must be freshly read: an older copy would undo
// changes made since. Dropping the first field relies on node_id being the first one that
// record_fields returns.
void TreeNodes::update_row(const TreeRow& row) {
  auto fields = db::record_fields(row);
  fields.erase(fields.begin());  // node_id is the key
  nodes.update(fields, {{"node_id", row.node_id}});
}

// Inserts a node or refreshes a loaded one. The pending flags come from the argument, not from the
// stored row, so reloading with null new_flags drops a pending edit.
void TreeNodes::add(NodeID node_id, std::optional<NodeID> real_parent_id, CloudType cl_type, int current_flags,
                    std::optional<std::string> current_location, std::optional<int> new_flags,
                    std::optional<int> to_restore) {
  auto existing = get(node_id);
  // An unsaved new location survives a reload of the node.
  const std::optional<std::string> kept_location =
      existing && new_flags && existing->new_sync_flags == new_flags ? existing->new_location : std::nullopt;
  const auto [flags, location] = _resolve_new_sync_flags(current_flags, current_location, new_flags, kept_location);
  // The parent follows the pending flags when an edit remains, else the current ones, in line with
  // what reattach computes later.
  TreeRow row{.node_id = node_id,
              .parent_id = tree_parent_of(real_parent_id, flags.value_or(current_flags)),
              .real_parent_id = real_parent_id,
              .current_sync_flags = current_flags,
              .current_location = std::move(current_location),
              .new_sync_flags = flags,
              .new_location = location,
              .to_restore = to_restore,
              .cl_type = cl_type};
  // A loaded row is updated in place, since deleting and inserting it again would let the cascade
  // take its descendants.
  if (existing) {
    update_row(row);
  } else {
    nodes.insert(db::record_fields(row));
  }
}

// The single step through which both setters and both propagations store an edit: it adjusts the
// flags of base nodes, drops an edit that changes nothing, saves the rest and then fixes the shown
// parent.
void TreeNodes::_set_new_sync_flags(NodeID node_id, int current, std::optional<int> new_flags,
                                    std::optional<std::string> current_location,
                                    std::optional<std::string> new_location) {
  if (is_special_node_id(node_id) && new_flags) {
    // A base node is always pegged while it syncs anything: its children
    // carry their own choices.
    if (*new_flags == 0 && current == 0) {
      new_flags = std::nullopt;
    } else {
      // The requested direction is not used for a base node; only a DOWNLOAD bit it already has is
      // carried over. Even a request for 0 ends up pegged when the current flags are not 0.
      new_flags = SyncFlag::PEGGED | (current & SyncFlag::DOWNLOAD);
    }
  }
  const auto [flags, location] = _resolve_new_sync_flags(current, current_location, new_flags, new_location);
  nodes.update({{"new_sync_flags", flags}, {"new_location", location}}, {{"node_id", node_id}});
  // Must follow the update, because reattach reads the flags back from the table.
  reattach(node_id);
}

// Recomputes parent_id from the effective flags and writes only on a difference. A node with cloud
// parent 7 that gains EXT goes from 7 to null, and losing EXT brings 7 back from real_parent_id,
// which is never changed here.
void TreeNodes::reattach(NodeID node_id) {
  auto row = get(node_id);
  if (!row) return;
  const auto parent = tree_parent_of(row->real_parent_id, row->effective_flags());
  if (parent != row->parent_id) nodes.update({{"parent_id", parent}}, {{"node_id", node_id}});
}

// Records a node's actual state; a node that is not loaded is ignored.
void TreeNodes::set_current(NodeID node_id, int current, std::optional<std::string> current_location) {
  auto row = get(node_id);
  if (!row) return;
  row->current_sync_flags = current;
  // A mounted node whose location is not known now keeps the stored one.
  if (current_location || !(current & SyncFlag::EXT)) row->current_location = std::move(current_location);
  // The pending edit is judged again against the new state: if SYNCED was pending with no new
  // location and the node is now SYNCED, the edit disappears.
  const auto [flags, location] =
      _resolve_new_sync_flags(row->current_sync_flags, row->current_location, row->new_sync_flags, row->new_location);
  row->new_sync_flags = flags;
  row->new_location = location;
  update_row(*row);
  reattach(node_id);
}

void TreeNodes::set_to_restore(NodeID node_id, std::optional<int> mark) {
  nodes.update({{"to_restore", mark}}, {{"node_id", node_id}});
}

// Without the edit the current flags count again, which may move the node under another parent.
// Edits that had spread to its relatives stay.
void TreeNodes::clear_new(NodeID node_id) {
  nodes.update({{"new_sync_flags", nullptr}, {"new_location", nullptr}}, {{"node_id", node_id}});
  reattach(node_id);
}

void TreeNodes::remove(NodeID node_id) {
  // The cascade on real_parent_id takes the loaded descendants.
  nodes.remove({{"node_id", node_id}});
}

// Stores the choice on the node, spreads it down, then recomputes the ancestors. The result lists
// the node first, then changed descendants level by level, then ancestors from the nearest up.
std::vector<ReportedNode> TreeNodes::set_sync_option(NodeID node_id, SyncOption option) {
  auto row = get(node_id);
  if (!row) throw Error(fmt::format("Node {} is not loaded in the tree.", node_id));
  int flags = SyncFlag::UNSYNCED;
  if (option == SyncOption::SYNC) flags = SyncFlag::SYNCED;
  if (option == SyncOption::DOWNLOAD) flags = SyncFlag::DOWNLOAD;
  // UNSYNC counts as two-way so that the folders-only rule for a download-only base does not leave
  // files out.
  const SyncMode mode =
      option == SyncOption::SYNC || option == SyncOption::UNSYNC ? SyncMode::TWO_WAY : SyncMode::DOWNLOAD_ONLY;
  std::vector<ReportedNode> out;
  // A mounted node stays mounted where it is.
  int own = flags;
  // EXT goes into own but not into flags, so the children do not inherit it. Without it reattach
  // would put the mounted node back under its cloud parent.
  if (own != 0 && row->current_location) own |= SyncFlag::EXT;
  _set_new_sync_flags(node_id, row->current_sync_flags, own, row->current_location);
  // Read again because the stored edit may differ from the request, as for a base node, and
  // propagate_up needs the saved row.
  row = get(node_id);
  out.push_back({node_id, _sync_option(row->effective_flags()), row->current_location});
  propagate_down(node_id, flags, mode, is_special_node_id(node_id), out);
  propagate_up(*row, out);
  return out;
}

std::vector<ReportedNode> TreeNodes::set_location(NodeID node_id, std::optional<std::string> location, SyncMode mode) {
  auto row = get(node_id);
  if (!row) throw Error(fmt::format("Node {} is not loaded in the tree.", node_id));
  int mode_flags = SyncFlag::SYNCED;
  if (mode == SyncMode::UPLOAD_ONLY) mode_flags = SyncFlag::UPLOAD;
  if (mode == SyncMode::DOWNLOAD_ONLY) mode_flags = SyncFlag::DOWNLOAD;
  // A node that already syncs keeps its direction and mode only serves an unsynced one. DOWNLOAD
  // with EXT and a null location becomes plain DOWNLOAD, while 0 with UPLOAD_ONLY and a location
  // becomes UPLOAD with EXT.
  int flags = row->effective_flags() & ~SyncFlag::EXT;
  if (flags == 0) flags = mode_flags;
  if (location) flags |= SyncFlag::EXT;
  _set_new_sync_flags(node_id, row->current_sync_flags, flags, row->current_location, location);
  row = get(node_id);
  std::vector<ReportedNode> out;
  out.push_back({node_id, _sync_option(row->effective_flags()), row->effective_location()});
  propagate_down(node_id, flags & ~SyncFlag::EXT, mode, false, out);
  propagate_up(*row, out);
  return out;
}

void TreeNodes::propagate_down(NodeID node_id, int flags, SyncMode mode, bool from_base,
                               std::vector<ReportedNode>& out) {
  std::deque<NodeID> todo{node_id};
  while (!todo.empty()) {
    const NodeID parent = todo.front();
    todo.pop_front();
    // The children are a copy, so changing their rows inside the loop is harmless. Detached
    // mounted nodes are not among them and keep their settings.
    for (const auto& child : tree_children(parent)) {
      const int e = child.effective_flags();
      // Download-only from a base reaches folders only, at every depth.
      if (mode == SyncMode::DOWNLOAD_ONLY && from_base && !child.is_folder()) continue;
      // A child already set the other way keeps its setting. Unsyncing
      // reaches every child: saving unsyncs the whole subtree, so the view
      // must not show a child that stays.
      if (flags != 0 && ((e == SyncFlag::DOWNLOAD && mode == SyncMode::TWO_WAY) ||
                         (e == SyncFlag::SYNCED && mode == SyncMode::DOWNLOAD_ONLY))) {
        continue;
      }
      // A child that already has these flags is neither reported nor descended into.
      if ((e & ~SyncFlag::EXT) == flags) continue;
      _set_new_sync_flags(child.node_id, child.current_sync_flags, flags, child.current_location);
      out.push_back({child.node_id, _sync_option(flags), std::nullopt});
      todo.push_back(child.node_id);
    }
  }
}

void TreeNodes::propagate_up(const TreeRow& node, std::vector<ReportedNode>& out) {
  // Starts from the cloud parent, because a node that was just mounted has no shown parent, yet
  // the folder it left must be recomputed.
  std::optional<NodeID> next = node.real_parent_id;
  // Bounded: a damaged chain never loops.
  for (int depth = 0; next && depth < 1000; ++depth) {
    auto ancestor = get(*next);
    if (!ancestor) return;
    const auto children = tree_children(ancestor->node_id);
    // With no children both flags below would stay true and the ancestor would wrongly count as
    // unsynced.
    if (children.empty()) return;
    bool all_unsynced = true;
    bool all_synced = true;
    for (const auto& c : children) {
      const int e = c.effective_flags();
      if (e != 0) all_unsynced = false;
      // Direction does not matter here: a DOWNLOAD child counts as synced, a pegged one does not.
      if (e == 0 || (e & SyncFlag::PEG)) all_synced = false;
    }
    // Children 0 and 0 give UNSYNCED, SYNCED and DOWNLOAD give SYNCED, SYNCED and 0 give PEGGED.
    int flags = all_unsynced ? SyncFlag::UNSYNCED : all_synced ? SyncFlag::SYNCED : SyncFlag::PEGGED;
    const auto location = ancestor->effective_location();
    if (flags != 0 && location) flags |= SyncFlag::EXT;
    _set_new_sync_flags(ancestor->node_id, ancestor->current_sync_flags, flags, ancestor->current_location);
    ancestor = get(ancestor->node_id);
    out.push_back({ancestor->node_id, _sync_option(ancestor->effective_flags()), location});
    // From here the walk uses the shown parent, so it ends at an ancestor that is still mounted.
    // The row was read again above because dropping EXT may have reattached it.
    next = ancestor->parent_id;
  }
}

}  // namespace ruvela::sync
