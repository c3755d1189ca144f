#pragma once
// The works that carry out a changer's decisions, as templates: each
// provider's syncer maps them to its concrete kinds (work::TemplateMap), and
// their bodies are told with the transfers, local mutations and cloud
// mutations. Creating one in a group that maps none fails with
// std::logic_error ("no concrete work kind for …").

#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "sync/node_work.h"
#include "sync/operations.h"

namespace ruvela::sync {

struct SyncedIdParams {
  work::Param<NodeID> synced_id;
};
BOOST_DESCRIBE_STRUCT(SyncedIdParams, (), (synced_id))

struct AddCloudItemParams {
  work::Param<NodeID> parent_id;
  work::Param<std::string> name;
  work::Param<bool> consider_move;
  work::Param<bool> from_refresh;
  // The flags the new synced items get (for new trees: SYNCED, or BACKUP |
  // UPLOAD); absent: the parent's.
  work::Param<std::optional<int>> sync_flags;
};
BOOST_DESCRIBE_STRUCT(AddCloudItemParams, (), (parent_id, name, consider_move, from_refresh, sync_flags))

struct AddLocalItemParams {
  work::Param<NodeID> cl_node_id;
};
BOOST_DESCRIBE_STRUCT(AddLocalItemParams, (), (cl_node_id))

struct ModifyLocalRegParams {
  work::Param<NodeID> synced_id;
  work::Param<bool> overwrite_local_changes;
};
BOOST_DESCRIBE_STRUCT(ModifyLocalRegParams, (), (synced_id, overwrite_local_changes))

struct MoveLocalItemParams {
  work::Param<NodeID> synced_id;
  work::Param<NodeID> new_parent_id;
};
BOOST_DESCRIBE_STRUCT(MoveLocalItemParams, (), (synced_id, new_parent_id))

struct RemoveLocalItemParams {
  work::Param<NodeID> synced_id;
  work::Param<CloudDelete::Source> source;
};
BOOST_DESCRIBE_STRUCT(RemoveLocalItemParams, (), (synced_id, source))

struct MoveCloudItemParams {
  work::Param<NodeID> synced_id;
  work::Param<std::optional<NodeID>> new_parent_id;
  work::Param<std::string> new_name;
};
BOOST_DESCRIBE_STRUCT(MoveCloudItemParams, (), (synced_id, new_parent_id, new_name))

struct RemoveCloudItemParams {
  work::Param<NodeID> synced_id;
  work::Param<std::optional<fs::FileInfo>> file_info;
  work::Param<bool> missing_file;
};
BOOST_DESCRIBE_STRUCT(RemoveCloudItemParams, (), (synced_id, file_info, missing_file))

struct MoveTopItemParams {
  work::Param<NodeID> synced_id;
  work::Param<std::string> new_path;
};
BOOST_DESCRIBE_STRUCT(MoveTopItemParams, (), (synced_id, new_path))

#define RUVELA_WORK_TEMPLATE(Name, Base, Params)                     \
  class Name : public Base<Name, Params> {                           \
   public:                                                          \
    static constexpr std::string_view kName = #Name;                \
    using Base<Name, Params>::Base;                                  \
  };

RUVELA_WORK_TEMPLATE(AddCloudItem, FileWorkOf, AddCloudItemParams)
RUVELA_WORK_TEMPLATE(AddLocalItem, FileWorkOf, AddLocalItemParams)
RUVELA_WORK_TEMPLATE(ModifyCloudReg, SyncedFileWorkOf, SyncedIdParams)
RUVELA_WORK_TEMPLATE(ModifyLocalReg, SyncedFileWorkOf, ModifyLocalRegParams)
RUVELA_WORK_TEMPLATE(RenameLocalItem, SyncedFileWorkOf, SyncedIdParams)
RUVELA_WORK_TEMPLATE(MoveLocalItem, SyncedFileWorkOf, MoveLocalItemParams)
RUVELA_WORK_TEMPLATE(RemoveLocalItem, SyncedFileWorkOf, RemoveLocalItemParams)
RUVELA_WORK_TEMPLATE(MoveCloudItem, SyncedFileWorkOf, MoveCloudItemParams)
RUVELA_WORK_TEMPLATE(RemoveCloudItem, SyncedFileWorkOf, RemoveCloudItemParams)
RUVELA_WORK_TEMPLATE(ResyncReg, SyncedFileWorkOf, SyncedIdParams)
RUVELA_WORK_TEMPLATE(UnsyncItem, SyncedFileWorkOf, SyncedIdParams)
RUVELA_WORK_TEMPLATE(IgnoreLocalItem, SyncedFileWorkOf, SyncedIdParams)
RUVELA_WORK_TEMPLATE(MountTopItem, SyncedFileWorkOf, SyncedIdParams)
RUVELA_WORK_TEMPLATE(MoveTopItem, SyncedFileWorkOf, MoveTopItemParams)

#undef RUVELA_WORK_TEMPLATE

}  // namespace ruvela::sync
