// The supervisor's application of selective-sync choices.

#include "sync/supervisor.h"

#include "sync/changers.h"
#include "sync/db/sync_db.h"
#include "utils/log.h"

namespace ruvela::sync {

void Supervisor::apply_choices() {
  auto& db = *group().get_var(SYNC_DB);
  auto choices = db.get_new_base_choices();
  for (auto& c : db.get_new_cl_ext_choices()) choices.push_back(std::move(c));
  for (const auto& item : db.get_unsynced_ext_choices()) {
    if (auto c = db.get_cl_node_choice(item.node_id)) choices.push_back(std::move(*c));
  }
  apply_choices_for_children(*this, choices);
}

void Supervisor::apply_choices_for_children(NodeWork& parent, const std::vector<CloudNodeChoice>& choices) {
  auto& db = *group().get_var(SYNC_DB);
  const auto pending_named = [&](const std::string& name) -> std::shared_ptr<async::TaskCore> {
    auto task = parent.get_sub_work_by(kAssocName, name);
    if (!task || (*task)->done()) return nullptr;
    return *task;
  };
  for (const auto& c : choices) {
    if (!c.chosen_sync_flags) continue;
    const int chosen = *c.chosen_sync_flags;
    const auto fs_node = db.get_fs_node(c.node_id);
    if (chosen == SyncFlag::UNSYNCED) {
      if (fs_node) {
        auto* changer = get_changer_work(c.node_id);
        if (!changer) {
          WLOG_WARNING(*this, "No changer work while unsyncing child {}", c.cl_name);
          continue;
        }
        const bool top = fs_node->fs_flags == FSFlag::TOP;
        changer->new_op(CloudDelete{.source = top ? CloudDelete::Source::SELSYNC_TOP : CloudDelete::Source::SELSYNC});
      } else if (auto task = pending_named(c.cl_name)) {
        // The item is being created locally: that work stops at its next check.
        for (const auto& w : parent.as_work().subtasks().works()) {
          if (&w->task().core() == task.get()) w->interrupt();
        }
      } else {
        db.commit_choice(c.node_id, chosen);
      }
      continue;
    }
    if (fs_node) {
      if (c.cl_type == CloudType::BLOB) {
        db.commit_choice(c.node_id, chosen);
        continue;
      }
      auto* changer = get_changer_work(c.node_id);
      if (!changer) {
        WLOG_WARNING(*this, "No changer work while applying choices for {}", c.cl_name);
        continue;
      }
      const bool base = is_special_node_id(c.node_id);
      const bool top_before = base || (c.sync_flags & SyncFlag::EXT);
      const bool top_after = base || (chosen & SyncFlag::EXT);
      if (top_before && top_after) {
        if (c.chosen_location) {
          changer->new_op(TopMove{.new_path = *c.chosen_location});
        } else {
          changer->new_op(ChoiceChange{});
        }
      } else if (top_before) {
        WLOG_WARNING(*this, "Unsupported op: move to parent");
      } else if (top_after) {
        WLOG_WARNING(*this, "Unsupported op: move to external");
      } else {
        changer->new_op(ChoiceChange{});
      }
      continue;
    }
    if (pending_named(c.cl_name)) continue;
    if (!accepts_work()) continue;  // the choice stays new until syncing resumes
    if (&parent == this) {
      new_sub_work<AddLocalItem>(c.chosen_location.value_or(c.cl_name), {.cl_node_id = c.node_id});
    } else if (auto* folder = dynamic_cast<Changer*>(&parent)) {
      folder->new_op(CloudAdd{.name = c.cl_name, .cl_node_id = c.node_id});
    }
  }
}

}  // namespace ruvela::sync
