#pragma once
// Operations: plain records posted to the changer work of a node (one per
// node with pending work), which turns them into works, merges them with
// pending ones, or drops them. Each kind carries its own name (kName), the
// key under which a changer finds the work serving it. Build them with
// designated initialisers: LocalAdd{.name = n, .from_refresh = true}.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fs/file_info.h"
#include "sync/db/nodes.h"
#include "utils/string_enum.h"

namespace ruvela::sync {

// The local item was deleted, or found missing by a scan.
struct LocalDelete {
  static constexpr std::string_view kName = "LocalDelete";
  std::optional<fs::FileInfo> file_info;
  bool missing_file = false;
};
// The item must go away locally.
struct CloudDelete {
  static constexpr std::string_view kName = "CloudDelete";
  enum class Source { CLOUD, SELSYNC, SELSYNC_TOP, INDIRECT };
  Source source = Source::CLOUD;
};
RUVELA_ENUM_TEXTS(CloudDelete::Source, {CloudDelete::Source::CLOUD, "CLOUD"},
                  {CloudDelete::Source::SELSYNC, "SELSYNC"}, {CloudDelete::Source::SELSYNC_TOP, "SELSYNC_TOP"},
                  {CloudDelete::Source::INDIRECT, "INDIRECT"})
struct LocalRefresh {
  static constexpr std::string_view kName = "LocalRefresh";
};
struct LocalAdd {
  static constexpr std::string_view kName = "LocalAdd";
  std::string name;
  bool consider_move = true;
  bool from_refresh = false;
};
struct LocalMove {
  static constexpr std::string_view kName = "LocalMove";
  std::string name;
  NodeID moved_id = 0;
  // Scan the moved folder at its new place: the move was found after the
  // fact (a deletion reclaimed by a new item), and what changed inside the
  // folder meanwhile went unseen (no watcher, or reported while the folder
  // had no record at that place yet).
  bool rescan = false;
};
struct LocalIgnore {
  static constexpr std::string_view kName = "LocalIgnore";
};
struct ChoiceChange {
  static constexpr std::string_view kName = "ChoiceChange";
};
struct CloudRefresh {
  static constexpr std::string_view kName = "CloudRefresh";
};
struct CloudAdd {
  static constexpr std::string_view kName = "CloudAdd";
  std::string name;
  NodeID cl_node_id = 0;
};
struct TopMount {
  static constexpr std::string_view kName = "TopMount";
};
struct TopMove {
  static constexpr std::string_view kName = "TopMove";
  std::string new_path;
};
struct CloudRename {
  static constexpr std::string_view kName = "CloudRename";
};
struct CloudMove {
  static constexpr std::string_view kName = "CloudMove";
  NodeID new_parent_id = 0;
};
struct LocalModify {
  static constexpr std::string_view kName = "LocalModify";
};
struct CloudModify {
  static constexpr std::string_view kName = "CloudModify";
  bool overwrite_local_changes = false;
};
struct ChoiceResync {
  static constexpr std::string_view kName = "ChoiceResync";
};

using Operation = std::variant<LocalDelete, CloudDelete, LocalRefresh, LocalAdd, LocalMove, LocalIgnore, ChoiceChange,
                               CloudRefresh, CloudAdd, TopMount, TopMove, CloudRename, CloudMove, LocalModify,
                               CloudModify, ChoiceResync>;

// The operation's kind name: "LocalModify" for a LocalModify.
inline std::string_view op_name(const Operation& op) {
  return std::visit([](const auto& o) { return std::decay_t<decltype(o)>::kName; }, op);
}

}  // namespace ruvela::sync
