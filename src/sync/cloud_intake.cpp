#include "sync/cloud_intake.h"

#include <algorithm>
#include <map>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/loop.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
#include "sync/keys.h"
#include "sync/operations.h"

namespace ruvela::sync {

namespace {

const char* kind_text(UpdateKind kind) {
  switch (kind) {
    case UpdateKind::NodeUpdate: return "NodeUpdate";
    case UpdateKind::NodeAdd: return "NodeAdd";
    case UpdateKind::NodeRemove: return "NodeRemove";
    case UpdateKind::ChildrenRefresh: return "ChildrenRefresh";
    case UpdateKind::ChildrenRefreshError: return "ChildrenRefreshError";
    case UpdateKind::BaseSetupError: return "BaseSetupError";
  }
  return "Update";
}

}  // namespace

bool content_changed(const CloudItem& stored, const CloudItem& now) {
  if (now.cl_checksum) return now.cl_checksum != stored.cl_checksum;
  return now.cl_mtime != stored.cl_mtime || now.cl_size != stored.cl_size;
}

bool takes_move(Supervisor& supervisor, NodeID synced_id, NodeID new_parent_id) {
  auto* changer = supervisor.get_changer_work(synced_id);
  return changer && changer->new_op(CloudMove{new_parent_id}) != nullptr;
}

SyncedElsewhere synced_elsewhere(SyncDB& db, LiveDB& live, const CloudNodeChoice& added, int flags) {
  if (added.cl_id.empty() || !added.parent_id) return {};
  const auto synced = db.get_synced_item_by_cl_id(added.cl_id);
  if (!synced || synced->node_id == added.node_id || !synced->parent_id) return {};
  if (*synced->parent_id == *added.parent_id) return {SyncedElsewhere::HERE, synced->node_id};
  // As for a remove and an add in one list: a move only into a folder synced the same way.
  if (!(flags & (SyncFlag::DOWNLOAD | SyncFlag::PEG)) || flags != (synced->sync_flags & ~SyncFlag::EXT)) return {};
  if (db.get_root_node_id(*synced->parent_id) != db.get_root_node_id(*added.parent_id)) return {};
  const auto old_parent = db.get_cl_node(*synced->parent_id);
  const auto res = live.get_full_resource(added.cl_id);
  if (!old_parent || !res) return {};
  const auto& parents = res->cl_parent_ids;
  if (std::find(parents.begin(), parents.end(), old_parent->cl_id) != parents.end()) return {};
  return {SyncedElsewhere::MOVED, synced->node_id};
}

async::Awaitable<void> HandleCloudUpdates::_do() {
  auto cloud = std::dynamic_pointer_cast<CloudService>(group().get_var(CLOUD));
  if (!cloud) co_return;
  auto subscription = cloud->subscribe_to_updates();
  for (;;) {
    auto next = subscription.next();
    auto item = co_await std::move(next);
    if (const auto* updates = item.as<Updates>()) {
      auto handling = handle(*updates);
      co_await std::move(handling);
    }
  }
}

async::Awaitable<void> HandleCloudUpdates::handle(Updates updates) {
  auto& db = *group().get_var(SYNC_DB);
  auto& supervisor = *group().get_var(SUPERVISOR);
  // Nodes that the list, in the cloud's order, ends with in their folder:
  // an item that left a folder and came back in one list (moved away and
  // back) is there, and its record stays.
  std::set<NodeID> there_last;
  for (const auto& u : updates) {
    if (!u.cl_node_choice) continue;
    if (u.kind == UpdateKind::NodeAdd || u.kind == UpdateKind::NodeUpdate) there_last.insert(u.cl_node_choice->node_id);
    if (u.kind == UpdateKind::NodeRemove) there_last.erase(u.cl_node_choice->node_id);
  }
  std::stable_partition(updates.begin(), updates.end(), [](const Update& u) { return u.kind != UpdateKind::NodeAdd; });
  // Removed nodes that have a changer, by cloud id, in order.
  std::map<std::string, std::vector<NodeID>> removed;
  int handled = 0;
  for (const auto& u : updates) {
    if (!u.cl_node_choice) continue;
    const auto& choice = *u.cl_node_choice;
    logger().debug("{} node_id={} cl_name={:?} cl_id={:?} cause={}", kind_text(u.kind), choice.node_id,
                   choice.cl_name, choice.cl_id, u.cause.value_or(""));
    switch (u.kind) {
      case UpdateKind::NodeAdd: {
        // Removed by a later change of the list (the item moved on, or back
        // where it was synced): it is not there.
        if (!there_last.count(choice.node_id)) break;
        const auto parent_id = choice.parent_id;
        if (parent_id && db.has_fs_node(*parent_id)) {
          auto current = db.get_cl_node_choice(choice.node_id);
          const int flags = current ? current->current_sync_flags() : choice.current_sync_flags();
          bool moved = false;
          if (auto it = removed.find(choice.cl_id); it != removed.end() && !it->second.empty()) {
            auto old = db.get_node_choice(it->second.front());
            const int old_flags = old ? (old->sync_flags & ~SyncFlag::EXT) : -1;
            if ((flags & (SyncFlag::DOWNLOAD | SyncFlag::PEG)) && flags == old_flags) {
              const NodeID from = it->second.back();
              // A changer that does not take the move (the local item is
              // being deleted) keeps its removal, and this item is added.
              if (takes_move(supervisor, from, *parent_id)) {
                it->second.pop_back();
                if (it->second.empty()) removed.erase(it);
                db.delete_cl_item(choice.node_id);
                moved = true;
              }
            }
          }
          if (!moved && flags != SyncFlag::UNSYNCED) {
            const auto elsewhere = synced_elsewhere(db, *group().get_var(LIVE_DB), choice, flags);
            if (elsewhere.kind == SyncedElsewhere::HERE) {
              db.delete_cl_item(choice.node_id);
              moved = true;
            } else if (elsewhere.kind == SyncedElsewhere::MOVED) {
              if (takes_move(supervisor, elsewhere.synced_id, *parent_id)) {
                db.delete_cl_item(choice.node_id);
                moved = true;
              }
            }
          }
          if (!moved && flags != SyncFlag::UNSYNCED) {
            if (auto* changer = supervisor.get_changer_work(*parent_id)) {
              changer->new_op(CloudAdd{u.cl_res ? u.cl_res->cl_name : choice.cl_name, choice.node_id});
            }
          }
        } else if (choice.chosen_sync_flags == SyncFlag::UPLOAD) {
          db.commit_choice(choice.node_id, SyncFlag::UPLOAD);
        }
        break;
      }
      case UpdateKind::NodeUpdate: {
        if (!u.cl_res) break;
        auto* changer = supervisor.get_changer_work(choice.node_id);
        if (!changer) break;
        if (u.cl_res->cl_name != choice.cl_name) changer->new_op(CloudRename{});
        if (!choice.is_folder() && content_changed(choice._asCloudItem(), u.cl_res->_asCloudItem())) {
          changer->new_op(CloudModify{});
        }
        break;
      }
      case UpdateKind::NodeRemove:
        if (there_last.count(choice.node_id)) break;
        if (supervisor.get_changer_work(choice.node_id)) {
          removed[choice.cl_id].push_back(choice.node_id);
        } else {
          db.delete_cl_item(choice.node_id);
        }
        break;
      case UpdateKind::ChildrenRefresh:
        if (auto* changer = supervisor.get_changer_work(choice.node_id)) changer->new_op(ChoiceChange{});
        break;
      case UpdateKind::ChildrenRefreshError:
      case UpdateKind::BaseSetupError:
        break;
    }
    if (++handled % kYieldEvery == 0) {
      // Long lists must not hold up the loop.
      co_await boost::asio::post(async::executor(), boost::asio::use_awaitable);
    }
  }
  for (const auto& [cl_id, nodes] : removed) {
    for (NodeID node_id : nodes) {
      if (auto* changer = supervisor.get_changer_work(node_id)) changer->new_op(CloudDelete{CloudDelete::Source::CLOUD});
    }
  }
}

}  // namespace ruvela::sync
