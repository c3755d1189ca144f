#pragma once
// Nodes of an account's sync database: the flag sets, the base node ids and
// the records the whole engine uses to talk about items.
//
// A node is the junction of at most one cloud item and at most one local item:
// both make a synced item; a cloud item alone is a cloud node not (yet) synced
// locally (sync flags 0). The tree follows the cloud: a node's parent is the
// node of its cloud parent, so a cloud item with two parents has two nodes.
//
// Records are plain described structs (utils/records.h) whose field names are
// the column names, so they read straight from the tables and joins of
// SyncDB. A composed record holds its parts in order (SyncedItem is SyncNode,
// FSItem, fs_flags, CloudItem, cl_flags) and offers a projection `_asX()` to
// each part. "No record" is an absent optional. Plain values, any thread.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/file_info.h"
#include "utils/string_enum.h"

namespace ruvela::sync {

using NodeID = std::int64_t;

// Base nodes: negative ids, no parent. BACKUP and STARRED name views only; no
// database node carries them.
struct SpecialNodeID {
  static constexpr NodeID MAIN = -1;
  static constexpr NodeID SHARED = -2;
  static constexpr NodeID TEAM = -3;
  static constexpr NodeID BACKUP = -4;
  static constexpr NodeID STARRED = -5;
};
bool is_special_node_id(NodeID id);

// Cloud ids stored on the SHARED and TEAM base nodes (cloud type SPECIAL).
enum class SpecialCloudID { SHARED, TEAM };
RUVELA_ENUM_TEXTS(SpecialCloudID, {SpecialCloudID::SHARED, "SHARED"}, {SpecialCloudID::TEAM, "TEAM"})

// Bits of `sync_flags` and `chosen_sync_flags`.
struct SyncFlag {
  static constexpr int UNSYNCED = 0;
  static constexpr int UPLOAD = 1;    // local changes go to the cloud
  static constexpr int DOWNLOAD = 2;  // cloud changes come to the disk
  static constexpr int PEG = 4;       // partially synced folder: each child carries its own choice
  static constexpr int EXT = 8;       // a top item mounted at a local location of its own
  static constexpr int BACKUP = 16;   // belongs to the backup feature
  static constexpr int SYNCED = UPLOAD | DOWNLOAD;
  static constexpr int PEGGED = UPLOAD | PEG;
};

// Non-zero flags that lack UPLOAD or lack DOWNLOAD.
constexpr bool is_one_way_syncing(int flags) {
  return flags != 0 && ((flags & SyncFlag::UPLOAD) == 0 || (flags & SyncFlag::DOWNLOAD) == 0);
}

// Bits of `fs_flags`. The engine sets only TOP; a top item is tested with
// `fs_flags == FSFlag::TOP`.
struct FSFlag {
  static constexpr int NONE = 0;
  static constexpr int TOP = 1;
  static constexpr int IGNORED = 2;
  static constexpr int BACKEDUP = 4;
};

// Bits of `cl_flags`.
struct CloudFlag {
  static constexpr int NONE = 0;
};

// GOOGLE: a Drive document in Google's own format (no content of its own:
// exported, or stood for by a link file).
enum class CloudType { FOLDER, BLOB, SPECIAL, GOOGLE };
RUVELA_ENUM_TEXTS(CloudType, {CloudType::FOLDER, "F"}, {CloudType::BLOB, "B"}, {CloudType::SPECIAL, "S"},
                  {CloudType::GOOGLE, "G"})

// ---- records ----

struct SyncNode {
  NodeID node_id = 0;
  std::optional<NodeID> parent_id;
  int sync_flags = 0;

  bool is_two_way_synced() const {
    return sync_flags != 0 && (sync_flags & (SyncFlag::PEG | SyncFlag::UPLOAD | SyncFlag::DOWNLOAD)) != 0;
  }
  bool is_l2c_synced() const { return sync_flags != 0 && (sync_flags & (SyncFlag::PEG | SyncFlag::DOWNLOAD)) == 0; }
  bool is_c2l_synced() const { return sync_flags != 0 && (sync_flags & (SyncFlag::PEG | SyncFlag::UPLOAD)) == 0; }
  const SyncNode& _asSyncNode() const { return *this; }
  bool operator==(const SyncNode&) const = default;
};
BOOST_DESCRIBE_STRUCT(SyncNode, (), (node_id, parent_id, sync_flags))

struct FSItem {
  std::string fs_name;  // the item's name, or the full path of a top item
  fs::FileType fs_type = fs::FileType::UNKNOWN;
  double fs_mtime = 0;  // seconds since the epoch, to the millisecond
  std::int64_t fs_size = 0;
  std::string fs_ino;  // "<device>/<inode>"

  fs::FileInfo file_info() const { return {fs_type, fs_mtime, fs_size, fs_ino}; }
  static FSItem build(std::string name, const fs::FileInfo& info) {
    return {std::move(name), info.type, info.mtime, info.size, info.node_id};
  }
  const FSItem& _asFSItem() const { return *this; }
  bool operator==(const FSItem&) const = default;
};
BOOST_DESCRIBE_STRUCT(FSItem, (), (fs_name, fs_type, fs_mtime, fs_size, fs_ino))

// Where a local item lies: under its parent node, or at a full path (top item).
struct FSLocation {
  std::optional<NodeID> parent_id;
  std::string path;
  bool is_top() const { return !parent_id.has_value(); }
  bool operator==(const FSLocation&) const = default;
};
BOOST_DESCRIBE_STRUCT(FSLocation, (), (parent_id, path))

struct CloudItem {
  std::string cl_id;
  std::string cl_name;
  CloudType cl_type = CloudType::BLOB;
  double cl_mtime = 0;
  std::optional<std::int64_t> cl_size;
  std::optional<std::string> cl_mime_type;
  std::optional<std::string> cl_checksum;

  bool is_folder() const { return cl_type == CloudType::FOLDER; }
  const CloudItem& _asCloudItem() const { return *this; }
  bool operator==(const CloudItem&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudItem, (), (cl_id, cl_name, cl_type, cl_mtime, cl_size, cl_mime_type, cl_checksum))

struct FSNode : SyncNode, FSItem {
  int fs_flags = 0;
  bool operator==(const FSNode&) const = default;
};
BOOST_DESCRIBE_STRUCT(FSNode, (SyncNode, FSItem), (fs_flags))

struct CloudNode : SyncNode, CloudItem {
  int cl_flags = 0;
  bool operator==(const CloudNode&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudNode, (SyncNode, CloudItem), (cl_flags))

struct SyncedItem : FSNode, CloudItem {
  int cl_flags = 0;
  const FSNode& _asFSNode() const { return *this; }
  CloudNode _asCloudNode() const { return {_asSyncNode(), _asCloudItem(), cl_flags}; }
  bool is_top() const { return fs_flags == FSFlag::TOP; }
  bool operator==(const SyncedItem&) const = default;
};
BOOST_DESCRIBE_STRUCT(SyncedItem, (FSNode, CloudItem), (cl_flags))

struct FullCloudItem : CloudItem {
  std::vector<std::string> cl_parent_ids;
  const FullCloudItem& _asFullCloudItem() const { return *this; }
  bool operator==(const FullCloudItem&) const = default;
};
BOOST_DESCRIBE_STRUCT(FullCloudItem, (CloudItem), (cl_parent_ids))

// A pending change of a node's flags, made in the selective-sync tree and not
// yet carried out by the engine.
struct SyncChoice {
  std::optional<int> chosen_sync_flags;
  std::optional<std::string> chosen_location;  // local folder chosen for a mounted top item
  const SyncChoice& _asSyncChoice() const { return *this; }
  bool operator==(const SyncChoice&) const = default;
};
BOOST_DESCRIBE_STRUCT(SyncChoice, (), (chosen_sync_flags, chosen_location))

struct NodeChoice : SyncNode, SyncChoice {
  // The chosen flags when a choice is pending, else the committed flags.
  int current_sync_flags() const { return chosen_sync_flags.value_or(sync_flags); }
  const NodeChoice& _asNodeChoice() const { return *this; }
  bool operator==(const NodeChoice&) const = default;
};
BOOST_DESCRIBE_STRUCT(NodeChoice, (SyncNode, SyncChoice), ())

struct CloudNodeChoice : NodeChoice, CloudItem {
  int cl_flags = 0;
  CloudNode _asCloudNode() const { return {_asSyncNode(), _asCloudItem(), cl_flags}; }
  bool operator==(const CloudNodeChoice&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudNodeChoice, (NodeChoice, CloudItem), (cl_flags))

struct BackedUpItem : SyncedItem {
  std::optional<double> last_backup_time;
  const SyncedItem& _asSyncedItem() const { return *this; }
  bool operator==(const BackedUpItem&) const = default;
};
BOOST_DESCRIBE_STRUCT(BackedUpItem, (SyncedItem), (last_backup_time))

// Display name of a base node for a provider code ("gd", "od", "dx"; any other
// code uses "Main", "Shared", "Team"). Absent for ids that are not MAIN,
// SHARED or TEAM.
std::optional<std::string> get_base_name(std::string_view cloud, NodeID root_id);

}  // namespace ruvela::sync
