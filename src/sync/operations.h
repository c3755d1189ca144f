#pragma once
// Operations: plain records posted to the changer work of a node (one per
// node with pending work), which turns them into works, merges them with
// pending ones, or drops them.

#include <optional>
#include <string>
#include <variant>

#include "fs/file_info.h"
#include "sync/db/nodes.h"
#include "utils/string_enum.h"

namespace ruvela::sync {

// The local item was deleted, or found missing by a scan.
struct LocalDelete {
  std::optional<fs::FileInfo> file_info;
  bool missing_file = false;
};
// The item must go away locally.
struct CloudDelete {
  enum class Source { CLOUD, SELSYNC, SELSYNC_TOP, INDIRECT };
  Source source = Source::CLOUD;
};
RUVELA_ENUM_TEXTS(CloudDelete::Source, {CloudDelete::Source::CLOUD, "CLOUD"},
                  {CloudDelete::Source::SELSYNC, "SELSYNC"}, {CloudDelete::Source::SELSYNC_TOP, "SELSYNC_TOP"},
                  {CloudDelete::Source::INDIRECT, "INDIRECT"})
struct LocalRefresh {};
struct LocalAdd {
  std::string name;
  bool consider_move = true;
  bool from_refresh = false;
};
struct LocalMove {
  std::string name;
  NodeID moved_id = 0;
};
struct LocalIgnore {};
struct ChoiceChange {};
struct CloudRefresh {};
struct CloudAdd {
  std::string name;
  NodeID cl_node_id = 0;
};
struct TopMount {};
struct TopMove {
  std::string new_path;
};
struct CloudRename {};
struct CloudMove {
  NodeID new_parent_id = 0;
};
struct LocalModify {};
struct CloudModify {
  bool overwrite_local_changes = false;
};
struct ChoiceResync {};

using Operation = std::variant<LocalDelete, CloudDelete, LocalRefresh, LocalAdd, LocalMove, LocalIgnore, ChoiceChange,
                               CloudRefresh, CloudAdd, TopMount, TopMove, CloudRename, CloudMove, LocalModify,
                               CloudModify, ChoiceResync>;

}  // namespace ruvela::sync
