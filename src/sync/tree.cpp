// The selective-sync tree (tree.h): loading nodes, editing, saving.

#include "sync/tree.h"

#include <cstdlib>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "async/bridge.h"
#include "fs/async_fs.h"
#include "fs/naming.h"
#include "sync/cloud_service.h"
#include "sync/db/sync_db.h"
#include "sync/operations.h"
#include "sync/syncer.h"
#include "sync/syncer_system.h"
#include "sync/work_access.h"
#include "utils/log.h"
#include "utils/records.h"

namespace ruvela::sync {

namespace {

nlohmann::ordered_json to_json(const ItemNode& node) { return utils::to_json_value(node); }

// Falls back to "/" when HOME is unset and also when it is set but empty, since an empty prefix
// would turn the default base folder into a relative path.
std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return "/";
}

}  // namespace

Tree::Tree(TreeParams p) : WorkOf(std::move(p)), nodes_(std::make_unique<TreeNodes>()) {}

Tree::~Tree() = default;

SyncDB& Tree::db() const { return *group().get_var(SYNC_DB); }
CloudService& Tree::cloud() const { return cloud_service_of(*this); }
// Casts to a reference, so a tree whose group is not a Syncer throws std::bad_cast here instead of
// going on with a null pointer.
Syncer& Tree::syncer() const { return dynamic_cast<Syncer&>(group()); }
SyncerSystem& Tree::system() const { return *group().get_var(SYSTEM); }

std::string Tree::root_title() const {
  return get_base_name(syncer().account().cloud, base_id()).value_or("Main");
}

std::string Tree::default_base_folder_name() const { return "Ruvela"; }

// Builds home/profile/e-mail/Ruvela, for example /home/u/Work/u@mail/Ruvela when the names pass
// unchanged. The /= operator discards everything before it when its right side is absolute, so no
// part may start with a slash; each one goes through sanitize_name before it is appended.
std::string Tree::default_base_folder() const {
  const auto& account = syncer().account();
  // The e-mail comes from the provider: it names one folder, nothing else.
  std::filesystem::path p(home_folder());
  p /= fs::sanitize_name(system().get_profile_name());
  p /= fs::sanitize_name(account.email);
  p /= fs::sanitize_name(default_base_folder_name());
  return p.lexically_normal().string();
}

// Gives a path only for a node whose flags are exactly TOP, as that is where fs_name is used as a
// full location. A node without a local counterpart, or one lying inside another synced folder,
// gives nothing. For the base, an empty answer is what save_sync_options takes as "not set up
// yet".
std::optional<std::string> Tree::top_path(NodeID node_id) const {
  const auto node = db().get_fs_node(node_id);
  if (!node || node->fs_flags != FSFlag::TOP) return std::nullopt;
  return node->fs_name;
}

TreeItemAttributes Tree::item_attributes(const CloudNodeChoice& choice, const CloudResource& res) const {
  (void)choice;
  TreeItemAttributes a;
  a.title = res.cl_name;
  a.type = res.cl_type == CloudType::FOLDER ? NodeType::FOLDER : NodeType::REGULAR;
  a.size = res.cl_size;
  a.mime_type = res.cl_mime_type;
  return a;
}

// Answers UNKNOWN while the group has no supervisor, so the tree can be loaded and shown before
// the engine runs. The StatusService is a local of this coroutine and therefore stays alive until
// the awaited answer has arrived.
async::Awaitable<Status> Tree::status_of(NodeID node_id) {
  if (!group().has_var(SUPERVISOR)) co_return Status::UNKNOWN;
  StatusService status(syncer());
  auto asking = status.get_status_by_node_id(node_id);
  co_return co_await std::move(asking);
}

// Works from the effective flags, so an unsaved choice already changes what is offered: a synced
// folder just set to UNSYNC gets the two sync actions back. While paused, neither the sync choices
// nor OPEN_LOCAL are offered. The provider's own actions need the resource and are left out when
// `res` is absent.
std::vector<NodeAction> Tree::actions_of(const TreeRow& row, const CloudNodeChoice& choice,
                                         const std::optional<CloudResource>& res) const {
  std::vector<NodeAction> actions;
  const bool paused = syncer().is_paused();
  const int effective = row.effective_flags();
  const auto option = _sync_option(effective);
  if (!paused) {
    if (row.effective_location()) actions.push_back(NodeAction::CHANGE_LOCATION);
    if (option == SyncOption::UNSYNC) {
      actions.push_back(NodeAction::ONE_WAY_SYNC);
      actions.push_back(NodeAction::TWO_WAY_SYNC);
    } else {
      actions.push_back(NodeAction::UNSYNC);
    }
  }
  if (row.cl_type == CloudType::FOLDER) actions.push_back(NodeAction::CREATE_FILE);
  if (cloud().is_shareable(base_id(), choice._asCloudNode())) {
    actions.push_back(NodeAction::SHARE);
    if (choice.parent_id != SpecialNodeID::TEAM) actions.push_back(NodeAction::GET_LINK);
  }
  if (!paused && option != SyncOption::UNSYNC && db().has_fs_node(row.node_id)) {
    actions.push_back(NodeAction::OPEN_LOCAL);
  }
  if (res) add_provider_actions(*res, actions);
  actions.push_back(NodeAction::OPEN_CLOUD);
  return actions;
}

// Adds or refreshes the node's row in nodes_ and builds the view's record from that row. A node
// seen for the first time needs its parent loaded already, otherwise nothing is returned and
// callers skip it; this is why get_nodes adds the base row before any child.
async::Awaitable<std::optional<ItemNode>> Tree::_item_node(CloudNodeChoice choice, CloudResource res) {
  const NodeID id = choice.node_id;
  const int current = choice.current_sync_flags();
  std::optional<int> new_flags;
  auto loaded = nodes_->get(id);
  std::optional<TreeRow> parent;
  if (choice.parent_id) parent = nodes_->get(*choice.parent_id);
  if (loaded) {
    new_flags = loaded->new_sync_flags;
  } else {
    if (!choice.parent_id || !parent) co_return std::nullopt;
    // The base's pending flags are never handed down; they only say what happens to new root
    // children. For any other parent, a pending 0 counts as a value, so children loaded after an
    // unsaved UNSYNC show as unsynced too. A child that is EXT at present keeps its own state.
    const std::optional<int> parent_new = *choice.parent_id == base_id() ? std::nullopt : parent->new_sync_flags;
    // An unsaved change of a non-pegged folder reaches children loaded later.
    if (parent_new && !(*parent_new & SyncFlag::PEG) && !(current & SyncFlag::EXT)) {
      new_flags = *parent_new & ~SyncFlag::EXT;
    }
  }
  const int effective = new_flags.value_or(current);
  std::optional<std::string> location;
  if ((effective & SyncFlag::EXT) && choice.chosen_location) {
    location = choice.chosen_location;
  } else {
    location = top_path(id);
  }
  if ((effective & SyncFlag::EXT) && !location) {
    WLOG_WARNING(*this, "Node {} ({}) is EXT but doesn't have location", choice.cl_id, choice.cl_name);
  }
  // A row's own mark wins, even when it is 0; only an unset one takes over the parent's.
  // reset_restore_options therefore clears marks to absent and not to 0.
  std::optional<int> to_restore = loaded ? loaded->to_restore : std::nullopt;
  if (!to_restore && parent) to_restore = parent->to_restore;
  // The unsaved flags and the restore mark read above are passed back in, so loading a folder a
  // second time does not lose edits the user has yet to save.
  nodes_->add(id, choice.parent_id, choice.cl_type, current, location, new_flags, to_restore);
  // Read again after the add, and copied, so the fields below show the stored row and stay valid
  // across the wait for the status.
  const auto row = *nodes_->get(id);

  const auto attrs = item_attributes(choice, res);
  ItemNode node;
  node.id = id;
  node.type = attrs.type;
  node.title = attrs.title;
  node.curr_sync_option = _sync_option(row.current_sync_flags);
  node.sync_option = _sync_option(row.effective_flags());
  node.is_external = row.effective_location().has_value();
  node.sync_path = row.effective_location();
  node.is_loading = false;
  for (const auto& c : nodes_->cloud_children(id)) node.children_ids.push_back(c.node_id);
  auto status = status_of(id);
  node.sync_status = co_await std::move(status);
  node.parent_id = choice.parent_id;
  node.size = attrs.size;
  node.mime_type = attrs.mime_type;
  node.icon_url = attrs.icon_url;
  node.is_open = open_.count(id) > 0;
  node.actions = actions_of(row, choice, res);
  node.to_restore = row.to_restore.value_or(0) == 1;
  node.can_add_children = attrs.can_add_children;
  node.starred = attrs.starred;
  co_return node;
}

SyncOption Tree::root_option() {
  // The headless daemon has no display mode: the root shows UNSYNC.
  return SyncOption::UNSYNC;
}

// Describes the root from the pending new_* values, not the saved ones, so the view follows each
// edit before it is saved. Callers must change nodes_ or the new_* fields first and build this
// afterwards, because the change status and has_to_restore are worked out at the time of the call.
nlohmann::ordered_json Tree::root_update() {
  nlohmann::ordered_json u;
  u["id"] = base_id();
  u["sync_option"] = utils::to_json_value(root_option());
  u["selsync_status"] = utils::to_json_value(get_selsync_status());
  u["download_new_children"] = new_download_new_children_;
  u["auto_sync_partial"] = new_auto_sync_partial_;
  bool has_to_restore = false;
  for (const auto& r : nodes_->all()) has_to_restore = has_to_restore || r.to_restore.value_or(0) == 1;
  u["has_to_restore"] = has_to_restore;
  u["sync_path"] = utils::to_json_value(new_base_path_);
  return u;
}

nlohmann::ordered_json Tree::node_update(const ReportedNode& r) {
  nlohmann::ordered_json u;
  u["id"] = r.node_id;
  u["sync_option"] = utils::to_json_value(r.option);
  const auto row = nodes_->get(r.node_id);
  const auto choice = db().get_cl_node_choice(r.node_id);
  // The "actions" key is left out when the row or its database choice is gone.
  if (row && choice) u["actions"] = utils::to_json_value(actions_of(*row, *choice, cloud().get_resource(r.node_id)));
  u["is_external"] = r.location.has_value();
  u["sync_path"] = utils::to_json_value(r.location);
  return u;
}

// Keeps the number of counted updates at or below kMaxPendingUpdates for a view that does not
// collect them: at the limit the queue is drained and the count starts again, so the new update is
// counted as 1. Empty updates are dropped and never wake a reader.
void Tree::queue_update(TreeUpdate update, bool batch) {
  if (update.empty()) return;
  if (pending_updates_ >= kMaxPendingUpdates) {
    updates_.drain();
    pending_updates_ = 0;
  }
  ++pending_updates_;
  updates_.put_nowait(std::move(update), batch);
}

async::Awaitable<std::vector<TreeUpdate>> Tree::get_updates() {
  auto getting = updates_.get_batch();
  auto batch = co_await std::move(getting);
  // Held at zero instead of subtracting blindly: with 5 counted and a batch of 3 the count becomes
  // 2, while a batch as large as the count or larger gives 0.
  pending_updates_ = pending_updates_ > batch.size() ? pending_updates_ - batch.size() : 0;
  co_return batch;
}

// ---- loading ----

async::Awaitable<std::vector<nlohmann::ordered_json>> Tree::get_nodes() {
  auto& sdb = db();
  const auto base_choice = sdb.get_node_choice(base_id());
  const int base_current = base_choice ? base_choice->current_sync_flags() : 0;
  const auto base_local = top_path(base_id());
  // The base row must exist before the loop below, since _item_node refuses a child whose parent
  // is not loaded. It has no parent, which is also how save_sync_options finds it among the
  // detached rows.
  nodes_->add(base_id(), std::nullopt, CloudType::FOLDER, base_current, std::nullopt);

  std::vector<nlohmann::ordered_json> out;
  RootNode root;
  root.id = base_id();
  root.type = NodeType::ROOT;
  root.title = root_title();
  // Takes the children known so far and then asks for a refresh, so the view gets an answer
  // without waiting for the provider. What the refresh finds comes later through on_cloud_updates,
  // which also clears the root's is_loading set below.
  const auto children = cloud().get_child_choices_and_resources(base_id());
  cloud().refresh_children(base_id(), true);
  if (children) {
    for (const auto& [choice, res] : *children) {
      auto making = _item_node(choice, res);
      auto node = co_await std::move(making);
      if (!node) continue;
      root.children_ids.push_back(node->id);
      out.push_back(to_json(*node));
    }
  }
  // For a base without a local folder this is the default that a first set-up would use. The new_
  // copy starts equal to it, as do the settings below, so that get_selsync_status compares like
  // with like and a freshly loaded tree shows no changed settings.
  base_path_ = base_local ? base_local : std::optional(default_base_folder());
  new_base_path_ = base_path_;
  // Flags of 0 mean no choice was saved for the base, so the default applies: new children are
  // downloaded for MAIN and not for any other base. Once flags exist, their DOWNLOAD bit decides.
  if (base_current != 0) {
    download_new_children_ = (base_current & SyncFlag::DOWNLOAD) != 0;
  } else {
    download_new_children_ = base_id() == SpecialNodeID::MAIN;
  }
  new_download_new_children_ = download_new_children_;
  auto_sync_partial_ = sdb.get_auto_sync_partial();
  new_auto_sync_partial_ = auto_sync_partial_;
  loaded_ = true;

  root.curr_sync_option = root.sync_option = root_option();
  root.sync_path = base_path_;
  root.is_loading = true;
  auto status = status_of(base_id());
  root.sync_status = co_await std::move(status);
  root.auto_sync_partial = auto_sync_partial_;
  root.download_new_children = download_new_children_;
  root.selsync_status = SelSyncStatus::NO_CHANGES;
  out.push_back(utils::to_json_value(root));
  co_return out;
}

// Returns the children's records and also queues them as an update, so a view that only follows
// get_updates learns of them too. Opening a folder before the tree is loaded loads the tree first;
// a parent that is still unknown after that is an error.
async::Awaitable<std::vector<nlohmann::ordered_json>> Tree::browse(NodeID parent_id, bool wait_for_children) {
  if (!loaded_) {
    auto loading = get_nodes();
    co_await std::move(loading);
  }
  if (!nodes_->has(parent_id)) throw Error(fmt::format("Node {} is not loaded in the tree.", parent_id));
  cloud().refresh_children(parent_id, true);
  auto children = cloud().get_child_choices_and_resources(parent_id);
  if (!children && wait_for_children) {
    // Callers waiting for the same parent share one event. on_cloud_updates sets it and erases the
    // map entry, so `keep` holds the event alive through the wait. A failed refresh wakes the
    // waiters as well, hence the children are asked for again and may still be absent, which gives
    // an empty list.
    auto& waiter = waiters_[parent_id];
    if (!waiter) waiter = std::make_shared<async::Event>();
    auto keep = waiter;
    co_await keep->wait();
    children = cloud().get_child_choices_and_resources(parent_id);
  }
  std::vector<nlohmann::ordered_json> out;
  TreeUpdate update;
  nlohmann::ordered_json folder;
  folder["id"] = parent_id;
  folder["is_open"] = true;
  folder["is_loading"] = true;
  std::vector<NodeID> ids;
  if (children) {
    for (const auto& [choice, res] : *children) {
      auto making = _item_node(choice, res);
      auto node = co_await std::move(making);
      if (!node) continue;
      ids.push_back(node->id);
      out.push_back(to_json(*node));
    }
  }
  open_.insert(parent_id);
  folder["children_ids"] = ids;
  update.add = out;
  update.update.push_back(std::move(folder));
  queue_update(std::move(update));
  co_return out;
}

// Only the open mark goes. The rows stay in nodes_, so unsaved choices inside a closed folder are
// kept and still saved.
void Tree::unbrowse(NodeID parent_id) {
  open_.erase(parent_id);
  nlohmann::ordered_json folder;
  folder["id"] = parent_id;
  folder["is_open"] = false;
  queue_update(TreeUpdate{{}, {folder}, {}});
}

// ---- editing ----

void Tree::set_sync_option(NodeID node_id, SyncOption option) {
  // One choice can change several rows, and nodes_ reports each one affected. Nothing reaches the
  // database or the disk until save_sync_options.
  const auto reported = nodes_->set_sync_option(node_id, option);
  TreeUpdate update;
  for (const auto& r : reported) {
    if (r.node_id == base_id()) continue;  // the root update below tells
    update.update.push_back(node_update(r));
  }
  update.update.push_back(root_update());
  queue_update(std::move(update));
}

// Lists each base path as written and, where it differs, with its symlinks resolved. If
// /home/u/Sync links to /data/sync, both are returned, so an overlap is noticed whichever of the
// two the user picks. A path that cannot be resolved is kept only as written. The resolving
// touches the disk and so runs on the worker pool, on its own copy of the list.
async::Awaitable<std::vector<std::string>> Tree::base_paths_to_check() const {
  auto bases = system().get_base_paths();
  auto resolving = async::exec([bases] {
    std::vector<std::string> out = bases;
    for (const auto& base : bases) {
      std::error_code ec;
      const auto real = std::filesystem::weakly_canonical(base, ec);
      if (!ec && real.string() != base) out.push_back(real.string());
    }
    return out;
  });
  co_return co_await resolving.wait();
}

async::Awaitable<void> Tree::check_overlapping_path(std::string path) const {
  auto listing = base_paths_to_check();
  const auto bases = co_await std::move(listing);
  check_path_overlap(path, bases, false);
}

async::Awaitable<void> Tree::set_base_path(std::string new_location) {
  const std::string chosen = std::filesystem::path(new_location).lexically_normal().string();
  // Once the base is set up, its own folder may be chosen again; but never a
  // folder inside it or around it, where moving it would put it into itself
  // or spread it over whatever else is there.
  const auto own = top_path(base_id());
  if (!own || std::filesystem::path(chosen) != std::filesystem::path(*own).lexically_normal()) {
    auto listing = base_paths_to_check();
    const auto bases = co_await std::move(listing);
    check_path_overlap(chosen, bases, true);
  }
  // Reached only after the check has returned, so a refused folder leaves the former choice in
  // place. Nothing on disk moves yet: step 5 of save_sync_options creates or moves the folder.
  new_base_path_ = chosen;
  queue_update(TreeUpdate{{}, {root_update()}, {}});
}

void Tree::set_download_new_root_children(bool value) {
  new_download_new_children_ = value;
  queue_update(TreeUpdate{{}, {root_update()}, {}});
}

void Tree::set_auto_sync_partial(bool value) {
  new_auto_sync_partial_ = value;
  queue_update(TreeUpdate{{}, {root_update()}, {}});
}

// Reports the most far-reaching pending change. One row going to 0 gives WILL_UNSYNC even if ten
// others start syncing; settings are compared only when no row has new flags.
SelSyncStatus Tree::get_selsync_status() {
  const auto changed = nodes_->with_new_flags();
  for (const auto& r : changed) {
    if (*r.new_sync_flags == 0) return SelSyncStatus::WILL_UNSYNC;
  }
  if (!changed.empty()) return SelSyncStatus::WILL_SYNC_ONLY;
  if (new_base_path_ != base_path_ || new_download_new_children_ != download_new_children_ ||
      new_auto_sync_partial_ != auto_sync_partial_) {
    return SelSyncStatus::WILL_CHANGE_SETTINGS_ONLY;
  }
  return SelSyncStatus::NO_CHANGES;
}

// Mounts one node at a chosen place and saves at once. With `merge` the chosen folder itself
// becomes the node's folder; without it a folder named after the node is used inside it, so /data
// and "Docs" give /data/Docs.
async::Awaitable<void> Tree::sync_to_location(NodeID node_id, std::string location, bool merge, SyncMode mode) {
  const auto choice = db().get_cl_node_choice(node_id);
  if (!choice || !nodes_->has(node_id)) throw Error(fmt::format("Node {} is not loaded in the tree.", node_id));
  std::string target = std::filesystem::path(location).lexically_normal().string();
  check_path_overlap(target, {}, false);
  if (!merge) {
    auto naming = fs::async_sanitize_name(cloud().get_local_name(*choice), target);
    const std::string name = co_await std::move(naming);
    target = fs::join_name(target, name).string();
  }
  // Checked again because the target may have gained a name since the first check, and this time
  // against the existing base folders as well.
  auto listing = base_paths_to_check();
  const auto bases = co_await std::move(listing);
  check_path_overlap(target, bases, false);
  const auto reported = nodes_->set_location(node_id, target, mode);
  TreeUpdate update;
  for (const auto& r : reported) {
    if (r.node_id != base_id()) update.update.push_back(node_update(r));
  }
  update.update.push_back(root_update());
  queue_update(std::move(update));
  // Saves everything pending in the tree, not just this node: other unsaved choices and settings
  // take effect along with it.
  auto saving = save_sync_options();
  co_await std::move(saving);
}

void Tree::reset_sync_options() {
  TreeUpdate update;
  for (const auto& r : nodes_->with_new_flags()) {
    // Cleared before node_update is called, since that reads the row again to work out the
    // actions; the other way round the actions would still match the dropped choice.
    nodes_->clear_new(r.node_id);
    if (r.node_id != base_id()) {
      update.update.push_back(node_update({r.node_id, _sync_option(r.current_sync_flags), r.current_location}));
    }
  }
  new_base_path_ = base_path_;
  new_download_new_children_ = download_new_children_;
  new_auto_sync_partial_ = auto_sync_partial_;
  update.update.push_back(root_update());
  queue_update(std::move(update));
}

// Marks the node and its loaded subtree, then corrects the ancestors. An ancestor is 1 only when
// all its tree children are 1: with x at 1 and y unset, marking y turns their folder to 1, and
// unmarking x later turns it back to 0. Only rows that change are reported, besides the node
// itself.
void Tree::set_restore_option(NodeID node_id, int to_restore) {
  auto row = nodes_->get(node_id);
  if (!row) return;
  TreeUpdate update;
  const auto report = [&](NodeID id, int mark) {
    nlohmann::ordered_json u;
    u["id"] = id;
    u["to_restore"] = mark == 1;
    update.update.push_back(std::move(u));
  };
  nodes_->set_to_restore(node_id, to_restore);
  report(node_id, to_restore);
  std::deque<NodeID> todo{node_id};
  while (!todo.empty()) {
    const NodeID parent = todo.front();
    todo.pop_front();
    for (const auto& c : nodes_->tree_children(parent)) {
      if (c.to_restore != to_restore) {
        nodes_->set_to_restore(c.node_id, to_restore);
        report(c.node_id, to_restore);
      }
      // Queued even when the child already had the mark, because rows further down may differ from
      // it.
      todo.push_back(c.node_id);
    }
  }
  std::optional<NodeID> next = row->real_parent_id;
  // Goes from the bottom up, and each new mark is stored before the next ancestor looks at its
  // children, so a change can carry on to the top. The depth limit ends the climb should the
  // parent links ever form a loop.
  for (int depth = 0; next && depth < 1000; ++depth) {
    auto ancestor = nodes_->get(*next);
    if (!ancestor) break;
    bool all = true;
    for (const auto& c : nodes_->tree_children(ancestor->node_id)) all = all && c.to_restore.value_or(0) == 1;
    const int mark = all ? 1 : 0;
    if (ancestor->to_restore != mark) {
      nodes_->set_to_restore(ancestor->node_id, mark);
      report(ancestor->node_id, mark);
    }
    next = ancestor->parent_id;
  }
  queue_update(std::move(update));
}

void Tree::reset_restore_options() {
  TreeUpdate update;
  for (const auto& r : nodes_->all()) {
    nlohmann::ordered_json u;
    u["id"] = r.node_id;
    u["to_restore"] = false;
    update.update.push_back(std::move(u));
    if (r.to_restore) nodes_->set_to_restore(r.node_id, std::nullopt);
  }
  queue_update(std::move(update));
}

// ---- saving ----

async::Awaitable<void> Tree::save_sync_options() {
  if (!loaded_) throw Error("The tree has not been loaded.");
  auto& sdb = db();
  auto& supervisor = *group().get_var(SUPERVISOR);
  const NodeID base = base_id();

  // 1. The base node and the settings.
  const auto base_row = *nodes_->get(base);
  // The base is saved as pegged whatever its children do; only DOWNLOAD varies with the setting.
  // The result is stored in its row, so that step 2 picks the base up like any other changed row.
  const int base_flags = SyncFlag::PEGGED | (new_download_new_children_ ? SyncFlag::DOWNLOAD : 0);
  {
    const auto [flags, location] =
        _resolve_new_sync_flags(base_row.current_sync_flags, base_row.current_location, base_flags, std::nullopt);
    nodes_->nodes.update({{"new_sync_flags", flags}, {"new_location", location}}, {{"node_id", base}});
  }
  sdb.set_auto_sync_partial(new_auto_sync_partial_);
  auto_sync_partial_ = new_auto_sync_partial_;

  // 2. The detached rows, then the mounted nodes being unsynced.
  struct Entry {
    NodeID node_id;
    std::optional<int> flags;
    std::optional<std::string> location;
  };
  std::deque<Entry> todo;
  std::vector<TreeRow> unsynced_mounts;
  for (const auto& r : nodes_->all()) {
    if (!r.parent_id && (r.new_sync_flags || (r.current_sync_flags & SyncFlag::PEG))) {
      // A detached row is queued when it has a new choice, and also when it is merely pegged,
      // because changed children may lie below it.
      todo.push_back({r.node_id, r.new_sync_flags, r.new_location});
    } else if (r.new_sync_flags == 0 && (r.current_sync_flags & SyncFlag::EXT)) {
      unsynced_mounts.push_back(r);
    }
  }
  // Queued ahead of anything the walk finds later. As the first entry for a node wins, a mount's
  // own UNSYNC is not replaced by the choice of a folder above it.
  for (const auto& r : unsynced_mounts) todo.push_back({r.node_id, r.new_sync_flags, r.new_location});

  // 3. Choices, down to every node of a subtree that takes one choice.
  std::set<NodeID> done;
  std::vector<NodeID> changed;
  while (!todo.empty()) {
    const Entry e = todo.front();
    todo.pop_front();
    // Each node is handled once, by its first entry, however many ways lead to it; this also ends
    // the walk if a node comes up again.
    if (!done.insert(e.node_id).second) continue;
    const auto row = nodes_->get(e.node_id);
    if (e.flags) {
      sdb.save_node_choice(e.node_id, SyncChoice{*e.flags, e.location});
      if (row) {
        // A choice without a location keeps the row's present one, so the tree still knows where
        // the node lies until refresh_node_status reads it anew.
        nodes_->set_current(e.node_id, *e.flags, e.location ? e.location : row->current_location);
        nodes_->clear_new(e.node_id);
        changed.push_back(e.node_id);
      }
    }
    // Below a node that is unchanged or pegged, children have choices of their own, so only loaded
    // ones with a new choice or a PEG to descend through are visited. Any other new choice holds
    // for the whole subtree, and the code further down takes the children from the database,
    // loaded or not.
    if (!e.flags || (*e.flags & SyncFlag::PEG)) {
      for (const auto& c : nodes_->tree_children(e.node_id)) {
        if (c.new_sync_flags || (c.current_sync_flags & SyncFlag::PEG)) {
          todo.push_back({c.node_id, c.new_sync_flags, c.new_location});
        }
      }
      continue;
    }
    const int child_flags = *e.flags & ~SyncFlag::EXT;
    for (const NodeID child : sdb.get_cl_child_node_ids(e.node_id)) {
      int flags = child_flags;
      if (const auto c = nodes_->get(child)) {
        // Mounted elsewhere: it has its own entry.
        if (!c->parent_id) continue;
        // A loaded child that the view shows set the other way keeps that
        // setting (and passes it on to its own subtree).
        const int own = c->effective_flags() & ~SyncFlag::EXT;
        // With a two-way parent, a child the view shows as one-way stays one-way, while a child at
        // 0 takes the parent's choice. When the parent goes to 0, the child's setting does not
        // count and it becomes 0 too. Pegged children also take the parent's flags.
        if (child_flags != 0 && own != 0 && !(own & SyncFlag::PEG)) flags = own;
      }
      todo.push_back({child, flags, std::nullopt});
    }
  }

  // 4. Syncing resumes.
  auto resuming = system().set_paused(false);
  co_await std::move(resuming);

  // 5. The base folder.
  const std::string new_base = new_base_path_.value_or(default_base_folder());
  // Without a TOP node there is nothing to move, so the folder is created, before setup_tree is
  // given it. A base already set up is moved through a posted operation, and only when the path
  // really differs; this method does not wait for that move.
  if (!top_path(base)) {
    // First set-up of this base.
    auto creating = fs::async_create_dir(new_base, true);
    co_await std::move(creating);
    auto setting_up = supervisor.setup_tree(base, new_base, new_download_new_children_);
    co_await std::move(setting_up);
  } else if (base_path_ && new_base != *base_path_) {
    post_op(*this, base, TopMove{.new_path = new_base});
  }

  // 6. The new state is current; the supervisor carries the choices out.
  base_path_ = new_base;
  new_base_path_ = new_base;
  download_new_children_ = new_download_new_children_;
  supervisor.apply_choices();
  TreeUpdate update;
  for (const NodeID id : changed) {
    nlohmann::ordered_json u;
    u["id"] = id;
    auto status = status_of(id);
    u["sync_status"] = utils::to_json_value(co_await std::move(status));
    update.update.push_back(std::move(u));
  }
  auto root = root_update();
  // The status is set outright, since this update tells the view that the save is done.
  root["selsync_status"] = utils::to_json_value(SelSyncStatus::NO_CHANGES);
  update.update.push_back(std::move(root));
  queue_update(std::move(update));
}

// ---- the task: following the cloud and the engine ----

void Tree::close() {
  if (task().valid() && !task().done()) task().cancel();
}

// Runs two loops side by side: this work follows the cloud, the spawned one follows the engine.
async::Awaitable<void> Tree::_do() {
  // The loop holds the tree: cancelled below, it still runs up to its next
  // wait, which may come after this work has ended.
  auto status = async::spawn([self = shared_from_this(), this] { return status_loop(); });
  std::exception_ptr error;
  try {
    auto feed = cloud_feed_loop();
    co_await std::move(feed);
  } catch (...) {
    // Held back so that the status loop is cancelled on a failure as well as on a normal end; only
    // then is the error passed on.
    error = std::current_exception();
  }
  status.cancel();
  if (error) std::rethrow_exception(error);
}

// Has no normal way out: it runs until the work is cancelled or an exception leaves it. Items that
// are not cloud updates are skipped.
async::Awaitable<void> Tree::cloud_feed_loop() {
  auto subscription = cloud().subscribe_to_updates();
  for (;;) {
    auto next = subscription.next();
    const auto item = co_await std::move(next);
    const auto* updates = item.as<Updates>();
    if (!updates) continue;
    auto handling = on_cloud_updates(*updates);
    co_await std::move(handling);
  }
}

// Turns one batch from the cloud into one tree update. `folders` gathers the parents whose
// children changed, and their lists are read once at the end, so ten additions to a folder send
// its list once and in its final state. The vector is taken by value because it is used across
// waits.
async::Awaitable<void> Tree::on_cloud_updates(std::vector<Update> updates) {
  TreeUpdate out;
  std::set<NodeID> folders;
  for (const auto& u : updates) {
    if (!u.cl_node_choice) continue;
    const NodeID id = u.cl_node_choice->node_id;
    switch (u.kind) {
      case UpdateKind::ChildrenRefresh:
      case UpdateKind::ChildrenRefreshError: {
        if (auto it = waiters_.find(id); it != waiters_.end()) {
          it->second->set();
          waiters_.erase(it);
        }
        if (u.kind == UpdateKind::ChildrenRefresh && nodes_->has(id)) {
          nlohmann::ordered_json f;
          f["id"] = id;
          f["is_loading"] = false;
          if (id == base_id()) f["sync_option"] = utils::to_json_value(root_option());
          out.update.push_back(std::move(f));
          folders.insert(id);
        }
        break;
      }
      case UpdateKind::NodeRemove:
        if (nodes_->has(id)) {
          // The parent must be read before the row is removed, or its list of children could not
          // be sent again.
          if (const auto row = nodes_->get(id); row && row->real_parent_id) folders.insert(*row->real_parent_id);
          nodes_->remove(id);
          out.remove.push_back(id);
        }
        break;
      case UpdateKind::NodeAdd:
      case UpdateKind::NodeUpdate: {
        const auto choice = db().get_cl_node_choice(id);
        if (!choice || !u.cl_res) break;
        // Kept from before any removal below, as it later decides between update and add. For a
        // node moved from A to B, `remove` lists it, `add` carries it, and both folders get new
        // lists; if B is not loaded, the node simply leaves the tree.
        const auto row = nodes_->get(id);
        if (row && row->real_parent_id != choice->parent_id) {
          // Moved in the cloud: shown again under its new parent, if loaded.
          if (row->real_parent_id) folders.insert(*row->real_parent_id);
          nodes_->remove(id);
          out.remove.push_back(id);
        }
        if (!choice->parent_id || !nodes_->has(*choice->parent_id)) break;
        auto making = _item_node(*choice, *u.cl_res);
        auto node = co_await std::move(making);
        if (!node) break;
        if (row && row->real_parent_id == choice->parent_id) {
          auto j = to_json(*node);
          out.update.push_back(std::move(j));
        } else {
          out.add.push_back(to_json(*node));
          folders.insert(*choice->parent_id);
        }
        break;
      }
      case UpdateKind::BaseSetupError:
        break;
    }
  }
  for (const NodeID folder : folders) {
    // A later entry of the same batch may have removed the folder.
    if (!nodes_->has(folder)) continue;
    nlohmann::ordered_json f;
    f["id"] = folder;
    std::vector<NodeID> ids;
    for (const auto& c : nodes_->cloud_children(folder)) ids.push_back(c.node_id);
    f["children_ids"] = ids;
    out.update.push_back(std::move(f));
  }
  queue_update(std::move(out), true);
}

// Reports status changes caused by the engine: work that starts or ends concerns its own node, a
// prompt concerns the whole subtree of its node. Only nodes loaded in the tree are refreshed.
async::Awaitable<void> Tree::status_loop() {
  auto subscription = syncer().hub().subscribe<WorkAdded, WorkDone, PromptAdded, SyncerStateChanged>();
  for (;;) {
    auto next = subscription.next();
    const auto item = co_await std::move(next);
    if (const auto* state = item.as<SyncerStateChanged>()) {
      // The tree ends with its syncer.
      if (state->new_state == SyncerState::HALTING || state->new_state == SyncerState::HALTED) {
        // Cancels the tree's own work, which in turn ends the cloud loop in _do.
        close();
        co_return;
      }
      continue;
    }
    std::vector<NodeID> concerned;
    const auto node_of = [](const std::shared_ptr<work::Work>& w) -> std::optional<NodeID> {
      // Work that is not about a file, or a null pointer, fails the cast and concerns no node.
      if (const auto* f = dynamic_cast<const FileWork*>(w.get())) return f->_get_node_id();
      return std::nullopt;
    };
    if (const auto* added = item.as<WorkAdded>()) {
      if (auto id = node_of(added->work)) concerned.push_back(*id);
    } else if (const auto* done = item.as<WorkDone>()) {
      if (auto id = node_of(done->work)) concerned.push_back(*id);
    } else if (const auto* prompt = item.as<PromptAdded>()) {
      if (prompt->prompt && prompt->prompt->node_id()) {
        std::deque<NodeID> todo{*prompt->prompt->node_id()};
        // Goes level by level and stops at 10000 nodes, so a prompt on a huge folder cannot hold
        // the loop for long; the nodes nearest the prompt are the ones kept.
        while (!todo.empty() && concerned.size() < 10000) {
          const NodeID id = todo.front();
          todo.pop_front();
          concerned.push_back(id);
          for (NodeID c : db().get_cl_child_node_ids(id)) todo.push_back(c);
        }
      }
    }
    for (const NodeID id : concerned) {
      if (!nodes_->has(id)) continue;
      auto refreshing = refresh_node_status(id);
      co_await std::move(refreshing);
    }
  }
}

// Copies the saved choice into the row and reports it. Pending flags are left alone, so the option
// and actions sent still follow an unsaved edit. The base is special: its path is base_path_, its
// option comes from root_option, and it never counts as external.
async::Awaitable<void> Tree::refresh_node_status(NodeID node_id) {
  const auto choice = db().get_node_choice(node_id);
  if (!choice) co_return;
  auto location = choice->chosen_location ? choice->chosen_location : top_path(node_id);
  nodes_->set_current(node_id, choice->current_sync_flags(), location);
  const auto row = nodes_->get(node_id);
  if (!row) co_return;
  nlohmann::ordered_json u;
  u["id"] = node_id;
  u["sync_path"] = utils::to_json_value(node_id == base_id() ? base_path_ : row->effective_location());
  auto status = status_of(node_id);
  u["sync_status"] = utils::to_json_value(co_await std::move(status));
  u["sync_option"] = utils::to_json_value(node_id == base_id() ? root_option() : _sync_option(row->effective_flags()));
  if (const auto c = db().get_cl_node_choice(node_id)) {
    u["actions"] = utils::to_json_value(actions_of(*row, *c, cloud().get_resource(node_id)));
  }
  u["is_external"] = row->effective_location().has_value() && node_id != base_id();
  queue_update(TreeUpdate{{}, {u}, {}}, true);
}

}  // namespace ruvela::sync
