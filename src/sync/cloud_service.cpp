/*
 * Keeps two stores in step with the cloud, the resources in the live database and the nodes in the
 * sync database, and publishes what changed as lists of updates. Changes from the feed or from a
 * single reply go through process_changes. Folder listings and replays of stored children go
 * through apply_children. Both write the stores inside savepoints, make missing nodes with
 * create_child, and publish after the savepoints are released. The polling, refreshing and
 * replaying loops start once setup_base has made the base nodes they rely on. Works that meet a
 * refused sign-in or a full cloud wait here on one shared prompt.
 */
#include "sync/cloud_service.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include <fmt/format.h>

#include "cloud/account_records.h"
#include "cloud/errors.h"
#include "fs/naming.h"
#include "sync/db/sync_db.h"
#include "sync/prompts.h"
#include "sync/syncer_system.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/media_types.h"

namespace ruvela::sync {

using utils::error_as;

namespace {

// Seconds since the epoch, by the system clock. Refresh and resync times are stored and compared
// after a restart, which a clock counting from process start could not serve; the refresh queue,
// which lives in memory, uses async::now instead.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_top_id_special(const std::string& id) { return id == "SHARED" || id == "TEAM"; }

}  // namespace

// The id is copied before the resource is moved into the change; the other way round it would be
// read from a moved-from object.
Change Change::resource_change(FullCloudResource res) {
  Change c;
  c.kind = Kind::ResourceChange;
  c.cl_id = res.cl_id;
  c.full_cl_res = std::move(res);
  return c;
}

Change Change::resource_delete(std::string cl_id, std::optional<nlohmann::ordered_json> props) {
  Change c;
  c.kind = Kind::ResourceDelete;
  c.cl_id = std::move(cl_id);
  c.props = std::move(props);
  return c;
}

// Both gates start open: polling runs until pause_polling closes the first, uploads run until
// handle_insufficient_space_error closes the second.
CloudService::CloudService(NoParams p) : WorkOf(p) {
  poll_enabled_.set();
  sufficient_space_.set();
}

CloudService::~CloudService() = default;

SyncDB& CloudService::sync_db() const { return *group().get_var(SYNC_DB); }
LiveDB& CloudService::live_db() const { return *group().get_var(LIVE_DB); }
Supervisor& CloudService::supervisor() const { return *group().get_var(SUPERVISOR); }

// ---- running ----

async::Awaitable<void> CloudService::_do() {
  // A handler may not contain co_await, so a refused token is only noted in the catch block, and
  // the prompt is awaited after it.
  std::exception_ptr error;
  try {
    auto setting_up = setup_base();
    co_await std::move(setting_up);
    if (runners_.empty()) {
      runners_.push_back(spawn_held("poll", poll_loop()));
      for (int i = 0; i < kRefreshers; ++i) runners_.push_back(spawn_held("refresher", run_refresher()));
      runners_.push_back(spawn_held("replayer", run_replayer()));
    }
    trigger_update_account_storage_info();
    // The runners end only by an error (or when the service is cancelled).
    auto ended = std::make_shared<async::Event>();
    for (auto& runner : runners_) runner.add_done_callback([ended] { ended->set(); });
    co_await ended->wait();
    std::exception_ptr failure;
    // The first failure found in runner order is the one reported, and all runners are cancelled
    // whichever of them ended. A runner that ended without an error leaves failure empty, which
    // becomes the logic_error below.
    for (auto& runner : runners_) {
      if (runner.done() && !failure) failure = runner.exception();
      runner.cancel();
    }
    runners_.clear();
    if (failure) std::rethrow_exception(failure);
    throw std::logic_error("A runner of the cloud service ended");
  } catch (const cloud::InvalidToken&) {
    error = std::current_exception();
  } catch (const cloud::InsufficientPermissions&) {
    // Reached when setup_base or a runner met the refusal. Listeners are told first, then the
    // error ends this run, with no prompt.
    Update u;
    u.kind = UpdateKind::BaseSetupError;
    u.error = std::current_exception();
    publish_updates({u});
    throw;
  }
  // A token refused during setup_base and one refused in a runner both arrive here. The list is
  // emptied so that the run after the Retry starts a fresh set of runners.
  for (auto& runner : runners_) runner.cancel();
  runners_.clear();
  auto prompting = prompt_reauthenticate("is invalid");
  co_await std::move(prompting);
  throw work::Retry("Retrying after reauthentication prompt");
}

namespace {

// Keeps the service alive while one of its tasks runs.
async::Awaitable<void> held(std::shared_ptr<work::Work> self, async::Awaitable<void> body) {
  co_await std::move(body);
}
async::Awaitable<bool> held_bool(std::shared_ptr<work::Work> self, async::Awaitable<bool> body) {
  co_return co_await std::move(body);
}

}  // namespace

// The body is a member coroutine that holds a plain this, so its lifetime depends on the shared
// pointer that the wrapper carries. The role labels the task among the work's subtasks.
async::Task<void> CloudService::spawn_held(const char* role, async::Awaitable<void> body) {
  auto task = async::spawn(held(shared_from_this(), std::move(body)));
  subtasks().add(task, {{"role", std::string(role)}});
  return task;
}

async::Awaitable<void> CloudService::wait_to_setup() {
  co_await setup_.wait();
}

async::Awaitable<void> CloudService::wait_backup_to_setup() {
  co_await backup_setup_.wait();
}

// ---- base setup ----

async::Awaitable<FullCloudResource> CloudService::get_main_folder() {
  FullCloudResource res;
  res.cl_id = "root";
  res.cl_name = base_names_.main;
  res.cl_type = CloudType::FOLDER;
  res.cl_mtime = 0;
  co_return res;
}

// Can be run again after a Retry: nodes and resources already in place are kept, and just a
// missing one or a changed base name is written. The main folder is fetched at most once, since
// main_res is reused by the second check.
async::Awaitable<void> CloudService::setup_base() {
  auto& sdb = sync_db();
  auto& ldb = live_db();
  std::optional<FullCloudResource> main_res;
  if (auto main = sdb.get_cl_node(SpecialNodeID::MAIN)) {
    if (main->cl_name != base_names_.main) {
      CloudItem item = main->_asCloudItem();
      item.cl_name = base_names_.main;
      sdb.update_cl_node(SpecialNodeID::MAIN, item);
    }
  } else {
    auto fetching = get_main_folder();
    main_res = co_await std::move(fetching);
    CloudItem item = main_res->_asCloudItem();
    item.cl_name = base_names_.main;
    sdb.add_cl_node(item, std::nullopt, SpecialNodeID::MAIN);
  }
  const auto main_id = sdb.get_cl_node(SpecialNodeID::MAIN)->cl_id;
  auto stored = ldb.get_full_resource(main_id);
  // The main folder is kept as a top: a stored resource that is absent, has another name or lists
  // a parent is replaced by one with the base name and no parents.
  if (!stored || stored->cl_name != base_names_.main || !stored->cl_parent_ids.empty()) {
    if (!main_res) {
      auto fetching = get_main_folder();
      main_res = co_await std::move(fetching);
    }
    main_res->cl_name = base_names_.main;
    main_res->cl_parent_ids.clear();
    ldb.save_resource(*main_res);
  }
  // These two ids are matched literally by do_refresh and get_matching_cloud_child, which then
  // list shared items or team drives instead of the children of a folder.
  for (auto [node_id, cl_id, name] : {std::tuple{SpecialNodeID::SHARED, "SHARED", base_names_.shared},
                                      std::tuple{SpecialNodeID::TEAM, "TEAM", base_names_.team}}) {
    if (auto node = sdb.get_cl_node(node_id)) {
      if (node->cl_name != name) {
        CloudItem item = node->_asCloudItem();
        item.cl_name = name;
        sdb.update_cl_node(node_id, item);
      }
    } else {
      CloudItem item;
      item.cl_id = cl_id;
      item.cl_name = name;
      item.cl_type = CloudType::SPECIAL;
      sdb.add_cl_node(item, std::nullopt, node_id);
    }
  }
  if (auto backup = sdb.get_backup_root_node_id()) {
    // A recorded backup root without its node stops the setup: setup_ stays unset and the error
    // leaves _do, as neither handler there takes it.
    if (!sdb.has_cl_node(*backup)) throw std::runtime_error("Can't proceed: backup folder deleted in the cloud");
    backup_setup_.set();
  } else {
    auto finding = find_backup_root();
    co_await std::move(finding);
  }
  // Set last, because polling_add_for_root and those waiting for the setup look up the base nodes
  // as soon as it is set.
  setup_.set();
}

async::Awaitable<void> CloudService::find_backup_root() {
  const auto main_id = sync_db().get_cl_node(SpecialNodeID::MAIN)->cl_id;
  auto listing = list_actual_matching_children(main_id, base_names_.backup, CloudType::FOLDER);
  auto found = co_await std::move(listing);
  // No backup folder is no error. backup_setup_ then stays unset until create_child meets a folder
  // of that name in the main folder and records it.
  if (found.empty()) co_return;
  live_db().save_resource(found.front());
  auto node = sync_db().add_cl_node(found.front()._asCloudItem(), SpecialNodeID::MAIN);
  record_backup_root(node.node_id);
}

// The id is stored before the event is set, so whoever waits for the event finds it. The listing
// is asked for as interactive.
void CloudService::record_backup_root(NodeID node_id) {
  sync_db().set_backup_root_node_id(node_id);
  backup_setup_.set();
  refresh_children(node_id, true);
}

// ---- look-ups ----

std::optional<CloudResource> CloudService::get_resource(NodeID node_id) {
  auto node = sync_db().get_cl_node(node_id);
  if (!node) return std::nullopt;
  // A node whose parent is known is looked up as a child of that parent; a top node, or one whose
  // parent is gone, by its id alone.
  auto parent = node->parent_id ? sync_db().get_cl_node(*node->parent_id) : std::nullopt;
  if (parent) return live_db().get_resource(node->cl_id, parent->cl_id);
  return live_db().get_resource(node->cl_id);
}

// Pairs the nodes of a folder with their stored resources, leaving out what has just one of the
// two. An empty optional means that the folder is unknown or has no stored children to read, which
// differs from an empty list.
std::optional<std::vector<std::pair<CloudNodeChoice, CloudResource>>> CloudService::get_child_choices_and_resources(
    NodeID parent_id) {
  auto parent = sync_db().get_cl_node(parent_id);
  if (!parent) return std::nullopt;
  auto children = live_db().get_children(parent->cl_id);
  if (!children) return std::nullopt;
  std::map<std::string, CloudResource> by_id;
  for (auto& res : *children) by_id.emplace(res.cl_id, std::move(res));
  std::vector<std::pair<CloudNodeChoice, CloudResource>> out;
  for (auto& choice : sync_db().get_all_cl_child_choices(parent_id)) {
    auto it = by_id.find(choice.cl_id);
    // The resource is copied, not moved out of the map: two nodes under one parent may carry the
    // same cloud id, and both need it.
    if (it != by_id.end()) out.emplace_back(std::move(choice), it->second);
  }
  return out;
}

// ---- refresh and replay ----

void CloudService::refresh_children(NodeID parent_id, bool interactive) {
  const double t = async::to_seconds(async::now().time_since_epoch());
  refresh_queue_.emplace(interactive ? -t : t, parent_id);
  refresh_ready_.set();
}

void CloudService::replay_updates(NodeID parent_id) { replay_queue_.put_nowait(parent_id); }

async::Awaitable<void> CloudService::run_refresher() {
  for (;;) {
    // Several refreshers wait for the same event, so another may have emptied the queue before
    // this one runs; hence the loop. Nothing suspends between the test and the clear, so a request
    // cannot slip in unseen between them.
    while (refresh_queue_.empty()) {
      refresh_ready_.clear();
      co_await refresh_ready_.wait();
    }
    const NodeID node_id = refresh_queue_.top().second;
    refresh_queue_.pop();
    // The node may have been removed while its request was queued. An error from the refresh
    // itself is not caught here: it ends this runner, and _do then stops the others.
    auto parent = sync_db().get_cl_node_choice(node_id);
    if (!parent) continue;
    auto refreshing = refresh(*parent);
    co_await std::move(refreshing);
  }
}

// Requests for the same cloud folder join the listing that is already running. The map is keyed by
// cloud id because the stored children belong to the cloud folder, not to one node.
async::Awaitable<void> CloudService::refresh(CloudNodeChoice parent) {
  const std::string cl_id = parent.cl_id;
  auto it = refreshing_.find(cl_id);
  if (it == refreshing_.end() || it->second.done()) {
    it = refreshing_.insert_or_assign(cl_id, spawn_held("refresh", do_refresh(parent))).first;
  }
  // A copy of the task, since the map entry may be erased or replaced by another request while
  // this one waits.
  auto running = it->second;
  std::exception_ptr failure;
  try {
    co_await running.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  // Looked up again after the wait: a later request may have put a new, running task under this
  // id, and that one must stay.
  if (auto at = refreshing_.find(cl_id); at != refreshing_.end() && at->second.done()) refreshing_.erase(at);
  if (failure) std::rethrow_exception(failure);
}

async::Awaitable<void> CloudService::do_refresh(CloudNodeChoice parent) {
  auto& ldb = live_db();
  const std::string cl_id = parent.cl_id;
  // Read before the listing starts, so that save_children can tell the rows that came in while it
  // ran. What it returns joins the children below; without that, apply_children would report an
  // item added during the listing as removed.
  const std::int64_t watermark = ldb.get_max_children_rowid(cl_id).value_or(0);
  std::vector<FullCloudResource> listed;
  try {
    if (cl_id == "SHARED") {
      auto listing = list_shared_with_me_items();
      listed = co_await std::move(listing);
    } else if (cl_id == "TEAM") {
      auto listing = list_team_roots();
      listed = co_await std::move(listing);
    } else {
      auto listing = list_actual_children(cl_id);
      listed = co_await std::move(listing);
    }
  } catch (const cloud::ServerError&) {
    Update u;
    u.kind = UpdateKind::ChildrenRefreshError;
    u.cl_node_choice = parent;
    u.error = std::current_exception();
    publish_updates({u});
    throw;
  } catch (const cloud::NotFound&) {
    logger().debug("While refreshing {:?}", cl_id);
    // Nothing is saved for a folder that is gone, so its old refresh time stays; _resync goes by
    // that to drop the entry.
    co_return;
  }
  std::vector<CloudResource> children;
  children.reserve(listed.size());
  for (const auto& res : listed) children.push_back(res._asCloudResource());
  Updates updates;
  {
    // The two stores change together: both savepoints are released after the last write, the inner
    // one first. Nothing in this block suspends, so no other coroutine sees or changes a
    // half-applied listing.
    db::Savepoint live(ldb);
    db::Savepoint sync(sync_db());
    auto late = ldb.save_children(cl_id, children, wall_now(), watermark);
    for (auto& res : late) children.push_back(std::move(res));
    // The parent may have gone while the listing ran.
    auto current = sync_db().get_cl_node_choice(parent.node_id);
    if (current) {
      updates = apply_children(*current, children);
      Update done;
      done.kind = UpdateKind::ChildrenRefresh;
      done.cl_node_choice = *current;
      // Goes last in the list, so a receiver learns that the refresh is complete after it has had
      // the updates of the children.
      updates.push_back(std::move(done));
    }
    sync.release();
    live.release();
  }
  // Published after the releases, so that a receiver looking up a node named in the list finds the
  // rows written.
  publish_updates(std::move(updates));
}

// Publishes the stored children of a folder again as updates, without asking the cloud. A folder
// with no stored children to read is handed to the refreshers, whose listing publishes the same
// kinds of updates.
async::Awaitable<void> CloudService::run_replayer() {
  for (;;) {
    auto getting = replay_queue_.get();
    const NodeID node_id = co_await std::move(getting);
    auto parent = sync_db().get_cl_node_choice(node_id);
    if (!parent) continue;
    auto children = live_db().get_children(parent->cl_id);
    if (!children) {
      refresh_children(node_id);
      continue;
    }
    Updates updates;
    {
      db::Savepoint sync(sync_db());
      updates = apply_children(*parent, *children);
      sync.release();
    }
    publish_updates(std::move(updates));
  }
}

// Compares the nodes of a folder with its listed children. With nodes for A and B and a listing of
// B and C, the result is an update of B, an addition of C and a removal of A. The caller holds the
// savepoint and publishes the list.
Updates CloudService::apply_children(const CloudNodeChoice& parent, const std::vector<CloudResource>& children) {
  auto& sdb = sync_db();
  // A cloud id maps to several nodes when the folder holds it twice. Each listed resource uses up
  // one of them, so two nodes for an item listed once give one update and one removal.
  std::map<std::string, std::vector<CloudNodeChoice>> existing;
  for (auto& child : sdb.get_all_cl_child_choices(parent.node_id)) existing[child.cl_id].push_back(std::move(child));
  Updates updates;
  for (const auto& res : children) {
    auto it = existing.find(res.cl_id);
    if (it != existing.end() && !it->second.empty()) {
      auto choice = it->second.front();
      it->second.erase(it->second.begin());
      if (it->second.empty()) existing.erase(it);
      // A node that is not synced takes the cloud's data at once. Any other keeps its stored item,
      // so that the handler of the update can still compare it with the new resource. The choice
      // in the update was read before this write and carries the old data either way.
      if (choice.sync_flags == SyncFlag::UNSYNCED) sdb.update_cl_node(choice.node_id, res._asCloudItem());
      updates.push_back({UpdateKind::NodeUpdate, choice, res, std::nullopt, nullptr});
    } else {
      auto created = create_child(parent, res._asCloudItem());
      updates.push_back({UpdateKind::NodeAdd, created, res, std::nullopt, nullptr});
    }
  }
  // What is left was not listed. The nodes are reported as removed but not deleted here.
  for (auto& [cl_id, left] : existing) {
    for (auto& choice : left) updates.push_back({UpdateKind::NodeRemove, choice, std::nullopt, kCauseNotListed, nullptr});
  }
  return updates;
}

// Adds the node of a new child and gives it the choice that follows from its parent. Called inside
// the caller's savepoint.
CloudNodeChoice CloudService::create_child(const CloudNodeChoice& parent, const CloudItem& item) {
  auto& sdb = sync_db();
  // The first folder with the backup name seen directly in the main folder becomes the backup
  // root. It returns before the flags are worked out, so it takes no choice from the main folder.
  if (parent.node_id == SpecialNodeID::MAIN && item.cl_name == base_names_.backup && item.is_folder() &&
      backup_root_in_main_drive() && !sdb.get_backup_root_node_id()) {
    auto node = sdb.add_cl_node(item, SpecialNodeID::MAIN);
    record_backup_root(node.node_id);
    return *sdb.get_cl_node_choice(node.node_id);
  }
  auto node = sdb.add_cl_node(item, parent.node_id);
  const int flags = parent.current_sync_flags();
  std::optional<int> chosen;
  // Under a partially synced parent a child is synced when the parent carries DOWNLOAD, or when
  // the parent is not a top node and partial folders sync new items by setting. Otherwise no
  // choice is saved. Under other parents the child takes the parent's flags less EXT: DOWNLOAD
  // with EXT gives DOWNLOAD, and a parent with neither DOWNLOAD nor UPLOAD gives no choice.
  if (flags & SyncFlag::PEG) {
    const bool top = !parent.parent_id.has_value();
    if ((flags & SyncFlag::DOWNLOAD) || (!top && sdb.get_auto_sync_partial())) chosen = SyncFlag::SYNCED;
  } else if (flags & (SyncFlag::DOWNLOAD | SyncFlag::UPLOAD)) {
    chosen = flags & ~SyncFlag::EXT;
  }
  if (chosen) sdb.save_node_choice(node.node_id, SyncChoice{chosen, std::nullopt});
  // Read back so that the result includes the choice saved just above.
  return *sdb.get_cl_node_choice(node.node_id);
}

void CloudService::publish_updates(Updates updates) {
  if (!updates.empty()) updates_.publish(std::move(updates));
}

// ---- changes ----

void CloudService::publish_resource(const FullCloudResource& full_cl_res) {
  // Tells the hub's listeners and leaves both databases alone. Unlike in publish_and_process, the
  // change carries no old resource.
  Changes batch;
  batch.changes.push_back(Change::resource_change(full_cl_res));
  group().hub().publish(std::move(batch));
}

void CloudService::process_resource(const FullCloudResource& full_cl_res) {
  publish_and_process({Change::resource_change(full_cl_res)});
}

void CloudService::process_resource_delete(const std::string& cl_id, std::optional<nlohmann::ordered_json> props) {
  publish_and_process({Change::resource_delete(cl_id, std::move(props))});
}

void CloudService::publish_and_process(std::vector<Change> changes) {
  if (changes.empty()) return;
  // The old resources must be read before process_changes overwrites them. All are read before the
  // first change is applied, so two changes of one item in a list both carry its state from before
  // the list.
  for (auto& change : changes) change.old_full_cl_res = live_db().get_full_resource(change.cl_id);
  group().hub().publish(Changes{changes});
  process_changes(changes);
}

// Applies the changes in order and collects the updates of all of them into one list. An item that
// left folder A for folder B thus gives a removal under A and an addition under B in the same
// list, which lets the receiver pair them as a move.
void CloudService::process_changes(const std::vector<Change>& changes) {
  auto& sdb = sync_db();
  auto& ldb = live_db();
  Updates updates;
  std::function<void()> after_commit;
  {
    db::Savepoint live(ldb);
    db::Savepoint sync(sdb);
    // Runs before the first write, while the databases still hold the state from before the list.
    // The function it returns may be empty; it is called last, after the updates are published.
    after_commit = _before_processing(changes);
    for (const auto& change : changes) {
      if (change.kind == Change::Kind::ResourceDelete) {
        ldb.delete_resource(change.cl_id);
        for (auto& choice : sdb.get_cl_node_choices(change.cl_id)) {
          updates.push_back({UpdateKind::NodeRemove, choice, std::nullopt, kCauseDeleted, nullptr});
        }
        continue;
      }
      const auto& res = *change.full_cl_res;
      ldb.save_resource(res);
      const std::set<std::string> parents(res.cl_parent_ids.begin(), res.cl_parent_ids.end());
      // The parent nodes that already hold this item. It keeps the loop below from adding a second
      // node under them, also when the resource names a parent twice.
      std::set<NodeID> noted;
      for (auto& choice : sdb.get_cl_node_choices(res.cl_id)) {
        if (!choice.parent_id) continue;  // a top node stays where it is
        auto parent = sdb.get_cl_node(*choice.parent_id);
        if (!parent) continue;
        if (parents.count(parent->cl_id)) {
          if (choice.sync_flags == SyncFlag::UNSYNCED) sdb.update_cl_node(choice.node_id, res._asCloudItem());
          updates.push_back({UpdateKind::NodeUpdate, choice, res._asCloudResource(), std::nullopt, nullptr});
          noted.insert(parent->node_id);
        } else {
          updates.push_back({UpdateKind::NodeRemove, choice, std::nullopt, kCauseParentGone, nullptr});
        }
      }
      for (const auto& parent_cl_id : res.cl_parent_ids) {
        // One cloud folder may have several nodes, and the item gets a node under each that lacks
        // one.
        for (auto& parent : sdb.get_cl_node_choices(parent_cl_id)) {
          if (noted.count(parent.node_id)) continue;
          noted.insert(parent.node_id);
          auto created = create_child(parent, res._asCloudItem());
          updates.push_back({UpdateKind::NodeAdd, created, res._asCloudResource(), std::nullopt, nullptr});
        }
      }
    }
    sync.release();
    live.release();
  }
  publish_updates(std::move(updates));
  if (after_commit) after_commit();
}

// ---- the change feed ----

async::Awaitable<std::string> CloudService::get_latest_change_token(std::string top_id) {
  (void)top_id;
  co_return std::string();
}

async::Awaitable<ChangeSet> CloudService::get_changes(std::string top_id, std::string token) {
  (void)top_id;
  (void)token;
  co_return ChangeSet{};
}

async::Awaitable<void> CloudService::_resync(std::string top_id) {
  // The feed of this top can no longer say what changed: every folder below
  // it that was listed before the resync began (or is synced and was never
  // listed) is listed again, which brings
  // the stored children (and the nodes made from them) back to what the cloud
  // holds. The start time is stored first, so a resync cut by a restart goes
  // on from where it stood (folders refreshed since are not listed twice).
  auto& ldb = live_db();
  auto started = ldb.get_resync_time(top_id);
  if (!started) {
    started = wall_now();
    ldb.set_resync_time(*started, top_id);
  }
  logger().info("Resyncing the cloud items under {:?}", top_id);
  std::deque<NodeID> pending;
  // The walk goes breadth first from every node of the top, and awaits each refresh itself instead
  // of queueing it, so that it knows when all are done.
  for (const auto& choice : sync_db().get_cl_node_choices(top_id)) pending.push_back(choice.node_id);
  if (auto main = sync_db().get_cl_node(SpecialNodeID::MAIN); main && main->cl_id == top_id) {
    // The main feed also carries what is shared with the user and the
    // shared drives themselves.
    pending.push_back(SpecialNodeID::SHARED);
    pending.push_back(SpecialNodeID::TEAM);
  }
  std::set<NodeID> seen;
  async::Backoff backoff(max_poll_wait_time);
  while (!pending.empty()) {
    const NodeID node_id = pending.front();
    auto choice = sync_db().get_cl_node_choice(node_id);
    // A node queued twice is handled once, and one that was removed while it was queued is
    // dropped.
    if (!seen.insert(node_id).second || !choice) {
      pending.pop_front();
      continue;
    }
    // A synced folder never listed (one the engine made itself, by an
    // upload, empty then) learnt its children from the feed alone: listed
    // too, or what the lost part of the feed added there is never seen.
    const auto refreshed = ldb.get_refresh_time(choice->cl_id);
    // With a start at 1000, a folder listed at 900 is listed again and one listed at 1005 is not.
    // One never listed is listed if it is synced and skipped otherwise. The children of a skipped
    // folder are still walked.
    if ((refreshed && *refreshed < *started) || (!refreshed && sync_db().has_fs_node(node_id))) {
      std::exception_ptr failure;
      try {
        auto refreshing = refresh(*choice);
        co_await std::move(refreshing);
      } catch (const async::Cancelled&) {
        throw;
      } catch (const cloud::InvalidToken&) {
        throw;
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
      if (failure) {
        // Tried again after a pause; the folder stays first in line.
        logger().warn("While resyncing {:?}: {}", choice->cl_id, async::describe(failure));
        // The test at the top of the loop marked the folder as seen; left so, the next round would
        // drop it instead of trying again.
        seen.erase(node_id);
        auto waiting = backoff.wait();
        co_await std::move(waiting);
        continue;
      }
      backoff.reset();
      // A folder gone from the cloud leaves no listing to go by: forget the
      // old one so it is listed afresh if it is ever needed again.
      if (auto now = ldb.get_refresh_time(choice->cl_id); now && *now < *started) {
        ldb.delete_cl_refreshes_entry(choice->cl_id);
      }
    }
    pending.pop_front();
    // Read after the refresh, so that folders it has just added are walked too.
    for (const auto& child : sync_db().get_all_cl_child_choices(node_id)) {
      if (child.is_folder()) pending.push_back(child.node_id);
    }
  }
  // Cleared when the queue has run empty. A cancelled resync leaves its time stored, and
  // polling_add goes on with it.
  ldb.clear_resync_time(top_id);
  logger().info("Resynced the cloud items under {:?}", top_id);
}

async::Awaitable<void> CloudService::take_first_change_token(std::string top_cl_id) {
  std::exception_ptr failure;
  try {
    auto asking = get_latest_change_token(top_cl_id);
    const auto latest = co_await std::move(asking);
    // A pass may have stored a token during the wait. That one stays, for replacing it with a
    // later one would skip the changes between the two.
    if (!live_db().get_change_token(top_cl_id)) live_db().set_change_token(top_cl_id, latest);
  } catch (const std::exception&) {
    failure = std::current_exception();  // the next pass asks again
  }
  if (failure) logger().info("The first change token of {:?} is asked again by the next pass", top_cl_id);
}

void CloudService::polling_add(const std::string& top_cl_id) {
  polled_tops_.insert(top_cl_id);
  if (!live_db().get_change_token(top_cl_id)) {
    // The feed of a new top starts when it is added, not at the next pass:
    // a change made before that pass would otherwise fall between the
    // listing and the feed, and be lost.
    spawn_held("first-token", take_first_change_token(top_cl_id));
  }
  // A stored time means that a resync began and did not finish. It is started again unless its
  // task is still running.
  if (live_db().get_resync_time(top_cl_id)) {
    auto it = resyncs_.find(top_cl_id);
    if (it == resyncs_.end() || it->second.done()) resyncs_.insert_or_assign(top_cl_id, spawn_held("resync", _resync(top_cl_id)));
  }
}

// Picks the feed that covers a sync root. For a root in a folder of shared drive D the walk up
// stops at D, whose feed is polled. For one that does not lie under TEAM it ends at a node without
// a parent, and the main feed is polled. Before the setup is complete the call has no effect.
void CloudService::polling_add_for_root(NodeID root_id) {
  if (!setup_.is_set()) return;
  auto& db = sync_db();
  // The ancestor right below "Team" is the shared drive's root.
  std::optional<CloudNode> node = db.get_cl_node(root_id);
  while (node && node->parent_id && *node->parent_id != SpecialNodeID::TEAM) {
    node = db.get_cl_node(*node->parent_id);
  }
  if (node && node->parent_id == SpecialNodeID::TEAM) {
    polling_add(node->cl_id);
  } else if (auto main = db.get_cl_node(SpecialNodeID::MAIN)) {
    polling_add(main->cl_id);
  }
}

// Cancels the running resync but keeps its stored time and the change token, so adding the top
// again goes on from both.
void CloudService::polling_remove(const std::string& top_cl_id) {
  polled_tops_.erase(top_cl_id);
  if (auto it = resyncs_.find(top_cl_id); it != resyncs_.end()) {
    it->second.cancel();
    resyncs_.erase(it);
  }
}

// Callers that come while a pass runs share it and its result instead of reading the same feed
// twice. The task is copied because pass_ may be replaced during the wait.
async::Awaitable<bool> CloudService::get_changes_for_tops() {
  if (!pass_ || pass_->done()) {
    pass_ = async::spawn(held_bool(shared_from_this(), do_changes_for_tops()));
    subtasks().add(*pass_, {{"role", std::string("poll-pass")}});
  }
  auto pass = *pass_;
  co_return co_await pass.wait();
}

async::Awaitable<bool> CloudService::do_changes_for_tops() {
  ++poll_passes_;
  bool changed = false;
  // A copy, because tops may be added or removed while the pass waits for the cloud.
  const std::vector<std::string> tops(polled_tops_.begin(), polled_tops_.end());
  for (const auto& top : tops) {
    std::exception_ptr failure;
    try {
      auto token = live_db().get_change_token(top);
      if (!token) {
        auto asking = get_latest_change_token(top);
        const auto latest = co_await std::move(asking);
        // One taken meanwhile (when the top was added) is the earlier start.
        if (!live_db().get_change_token(top)) live_db().set_change_token(top, latest);
        continue;
      }
      for (;;) {
        auto reading = get_changes(top, *token);
        auto set = co_await std::move(reading);
        if (set.resync_required) {
          if (auto it = resyncs_.find(top); it != resyncs_.end()) it->second.cancel();
          resyncs_.insert_or_assign(top, spawn_held("resync", _resync(top)));
        } else {
          _preprocess_changes(set.changes);
          // Tested before the list is moved away on the next line. A change found under one top is
          // enough for the pass to report true.
          if (!set.changes.empty()) changed = true;
          publish_and_process(std::move(set.changes));
        }
        if (!set.new_change_token.empty()) {
          // The token moves on after the changes were processed. If processing fails, the next
          // pass reads the same changes again instead of losing them.
          live_db().set_change_token(top, set.new_change_token);
          token = set.new_change_token;
        }
        if (!set.has_next) break;
      }
    } catch (const async::Cancelled&) {
      throw;
    } catch (const cloud::InvalidToken&) {
      // Every top fails alike until the user signs in again: the service asks.
      throw;
    } catch (const std::exception& e) {
      failure = std::current_exception();
    }
    if (failure) {
      // With FULL resiliency a failing top is logged and the others are still polled; otherwise
      // its error ends the pass.
      if (resiliency() != work::Resiliency::FULL) std::rethrow_exception(failure);
      logger().warn("While polling for {:?}: {}", top, async::describe(failure));
    }
  }
  co_return changed;
}

// idle_ is set while the loop stands at the closed gate or waits between passes, and cleared
// during a pass; wait_to_idle relies on this.
async::Awaitable<void> CloudService::poll_loop() {
  for (;;) {
    if (!poll_enabled_.is_set()) idle_.set();
    co_await poll_enabled_.wait();
    idle_.clear();
    auto passing = get_changes_for_tops();
    const bool changed = co_await std::move(passing);
    if (changed) backoff_.reset();
    // Someone asked for a poll while the pass was running. The feed may have been read before
    // their change, so another pass follows without a wait.
    if (skip_next_wait_) {
      skip_next_wait_ = false;
      continue;
    }
    idle_.set();
    co_await backoff_.wait();
  }
}

// Takes effect at the top of the loop: a pass already running goes on to its end. To be sure that
// none is running, wait_to_idle must follow.
void CloudService::pause_polling() { poll_enabled_.clear(); }

void CloudService::resume_polling() {
  backoff_.reset();
  poll_enabled_.set();
}

// A loop waiting between passes is woken at once. Otherwise the flag makes it skip its next wait,
// so a full pass still follows this call.
void CloudService::trigger_poll_changes() {
  if (backoff_.is_waiting()) {
    backoff_.interrupt();
  } else {
    skip_next_wait_ = true;
    backoff_.reset();
  }
}

async::Awaitable<void> CloudService::wait_to_idle() {
  while (!idle_.is_set()) {
    if (task().valid() && task().done()) {
      if (auto failure = task().exception()) std::rethrow_exception(failure);
      co_return;
    }
    // The wait is cut into half seconds so that a service whose task has ended is noticed: its
    // failure is rethrown, or the call returns, instead of waiting for an event that would not
    // come.
    auto waiting = idle_.wait_for(async::seconds(0.5));
    co_await std::move(waiting);
  }
}

// ---- finding children ----

async::Awaitable<std::vector<FullCloudResource>> CloudService::get_matching_cloud_child(CloudNodeChoice parent,
                                                                                        std::string name,
                                                                                        CloudType cl_type) {
  if (parent.cl_id == "SHARED") {
    auto listing = list_matching_shared_with_me_items(name, cl_type);
    co_return co_await std::move(listing);
  }
  if (parent.cl_id == "TEAM") {
    // Team drives are matched as folders, so a search for another type ends without asking the
    // cloud.
    if (cl_type != CloudType::FOLDER) co_return std::vector<FullCloudResource>{};
    auto listing = list_matching_team_roots(name);
    co_return co_await std::move(listing);
  }
  auto listing = list_actual_matching_children(parent.cl_id, name, cl_type);
  co_return co_await std::move(listing);
}

// Looks for the child among the stored nodes first and asks the cloud only if the folder's last
// listing is too old to prove that the child is absent. Throws when the parent node is unknown.
async::Awaitable<std::optional<CloudNodeChoice>> CloudService::get_matching_child_cl_node_choice(NodeID parent_id,
                                                                                                 std::string name,
                                                                                                 CloudType cl_type) {
  if (auto found = sync_db().get_matching_child_cl_node_choice(parent_id, name, cl_type)) co_return found;
  auto parent = sync_db().get_cl_node_choice(parent_id);
  if (!parent) throw ParentNotFoundError(fmt::format("Parent node {} not found", parent_id));
  if (auto at = live_db().get_refresh_time(parent->cl_id); at && wall_now() - *at <= recent_refresh_interval) {
    co_return std::nullopt;
  }
  // The question below covers just this name; the queued listing brings the rest of the folder up
  // to date.
  refresh_children(parent_id);
  auto asking = get_matching_cloud_child(*parent, name, cl_type);
  auto found = co_await std::move(asking);
  std::vector<Change> changes;
  for (auto& res : found) changes.push_back(Change::resource_change(std::move(res)));
  // Processing makes the nodes for what was found, so the look-up after it can return one. It
  // still returns nothing if no resource found lists this parent.
  publish_and_process(std::move(changes));
  co_return sync_db().get_matching_child_cl_node_choice(parent_id, name, cl_type);
}

async::Awaitable<std::optional<CloudNodeChoice>> CloudService::get_matching_child_cl_node_choice_by_id(
    NodeID parent_id, std::string cl_id) {
  if (auto found = sync_db().get_child_cl_node_choice_by_id(parent_id, cl_id)) {
    // A child that is synced already is not offered: the caller would otherwise tie a second local
    // item to it.
    if (sync_db().has_fs_node(found->node_id)) co_return std::nullopt;
    co_return found;
  }
  auto fetching = get_file(cl_id);
  auto res = co_await std::move(fetching);
  if (res) process_resource(*res);
  co_return sync_db().get_child_cl_node_choice_by_id(parent_id, cl_id);
}

// ---- names ----

std::optional<cloud::ParentMove> CloudService::parent_move(const std::optional<std::string>& old_parent_id,
                                                           const std::string& new_parent_id) {
  // The special folders have no real cloud id to move from or to. The empty result makes
  // MoveCloudItem delete the item in one place and add it in the other. An unknown old parent is
  // passed on as it is.
  if ((old_parent_id && is_top_id_special(*old_parent_id)) || is_top_id_special(new_parent_id)) return std::nullopt;
  return cloud::ParentMove{old_parent_id, new_parent_id};
}

bool CloudService::is_shareable(NodeID root_id, const CloudNode& node) const {
  (void)root_id;
  (void)node;
  return false;
}

std::string CloudService::get_local_name(const CloudItem& item) const {
  // A file without a dot in its name gains an extension when its media type has exactly one:
  // "report" with a type known just as "pdf" becomes "report.pdf". With several candidates, or
  // none, the name stays as it is.
  if (item.cl_type == CloudType::BLOB && item.cl_mime_type && item.cl_name.find('.') == std::string::npos) {
    const auto extensions = utils::extensions_for(*item.cl_mime_type);
    if (extensions.size() == 1) return local_entry_name(item.cl_name + "." + extensions.front());
  }
  return local_entry_name(item.cl_name);
}

std::string CloudService::local_entry_name(std::string_view cl_name) {
  // A provider's name may be empty, ".", "..", hold "/" or NUL, or be longer
  // than a disk entry may be: none of that may reach a path.
  return fs::sanitize_name_for_type(cl_name, "");
}

std::string CloudService::get_cloud_name(const std::string& local_name, const std::optional<CloudItem>& item) const {
  (void)item;
  return local_name;
}

bool CloudService::is_excluded(const std::string& local_name) const {
  (void)local_name;
  return false;
}

const HashAlgos& CloudService::hash_algos() const {
  // Static, because the method returns a reference that must outlive the call.
  static const HashAlgos none;
  return none;
}

// ---- account information and prompts ----

void CloudService::trigger_update_account_storage_info() {
  // A request made while an update runs is dropped, not queued.
  if (storage_task_ && !storage_task_->done()) return;
  storage_task_ = spawn_held("storage-info", update_storage_info());
}

async::Awaitable<void> CloudService::update_storage_info() {
  try {
    auto asking = get_backup_storage_info();
    const auto info = co_await std::move(asking);
    auto* system = group().get_var(SYSTEM);
    // A copy: the group's own value is not touched, so the callbacks on ACCOUNT, which take a new
    // value for a new sign-in, are not set off by a quota update from here.
    auto account = group().get_var(ACCOUNT);
    nlohmann::json quota{{"used_bytes", info.used_bytes}};
    // A cloud that reports no limit gets an explicit null, so the key is there in both cases.
    quota["limit_bytes"] = info.limit_bytes ? nlohmann::json(*info.limit_bytes) : nlohmann::json(nullptr);
    account.extras["quota_info"] = quota;
    if (system) system->save_account(account);
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    logger().warn("Could not update the account's storage information: {}", e.what());
  }
}

async::Awaitable<void> CloudService::prompt_reauthenticate(std::string reason) {
  bool changed = false;
  // The callback writes to a local of this frame, so it must be removed on every way out, the
  // exception path included.
  const auto id = group().add_var_callback<Account>(ACCOUNT, [&changed](const Account&) { changed = true; });
  if (!reauth_prompt_ || reauth_prompt_->done()) {
    // The values are passed as parameters because a coroutine copies those into its frame.
    // Captures would stay in the temporary lambda object, which is gone after this statement.
    reauth_prompt_ = spawn_held("reauth-prompt", [](CloudService* self, std::string reason) -> async::Awaitable<void> {
      // Asks again after every answer. The loop ends by a cancellation or an error, in practice
      // when new account data arrives.
      for (;;) {
        const auto& account = self->group().get_var(ACCOUNT);
        auto prompt = Prompt::create(ReauthenticationPrompt,
                                     {{"account", account.email}, {"cloud", account.cloud}, {"reason", reason}});
        auto added = self->supervisor().add_prompt(prompt);
        // New tokens (the user signed in again with `account add`) cancel
        // this task: the prompt is withdrawn with it, not left pending. So
        // do they when no work waits for them any more (the works that met
        // the refusal were cancelled, by a pause say): the prompt then ends
        // this task itself.
        struct Withdraw {
          std::shared_ptr<Prompt> prompt;
          work::WorkGroup& group;
          work::WorkGroup::CallbackId renewed;
          ~Withdraw() {
            group.remove_var_callback(ACCOUNT, renewed);
            if (prompt) prompt->cancel();
          }
        } withdraw{added, self->group(),
                   self->group().add_var_callback<Account>(ACCOUNT, [added](const Account&) { added->cancel(); })};
        auto waiting = added->wait();
        const auto chosen = co_await std::move(waiting);
        if (chosen.id == "REAUTHENTICATE") {
          auto signing_in = self->reauthenticate();
          co_await std::move(signing_in);
        }
      }
    }(this, reason));
  }
  try {
    while (!changed) {
      // Waits a second at a time, so a changed account is noticed even while the prompt stays
      // open. If the prompt's task ends first, the call returns too and the caller's Retry finds
      // out whether the sign-in works.
      auto waiting = reauth_prompt_->wait_for(1.0);
      co_await std::move(waiting);
      if (reauth_prompt_->done() && !changed) break;
    }
  } catch (...) {
    group().remove_var_callback(ACCOUNT, id);
    throw;
  }
  group().remove_var_callback(ACCOUNT, id);
  if (reauth_prompt_) reauth_prompt_->cancel();
}

async::Awaitable<void> CloudService::reauthenticate() {
  // Without a desktop session the user signs in again from the command line;
  // the new tokens reach the syncer as a new ACCOUNT value.
  logger().warn("The authorization of {} must be renewed: sign in again with the account add command",
                group().get_var(ACCOUNT).email);
  co_return;
}

async::Awaitable<void> CloudService::handle_insufficient_space_error(std::int64_t size) {
  // Closes the gate for uploads and keeps the smallest size that failed: after failures at 500 and
  // 300 bytes the bound is 300. This method does not return normally; it ends by a Retry once the
  // user chose to try again.
  sufficient_space_.clear();
  if (!failed_upload_size_ || size < *failed_upload_size_) failed_upload_size_ = size;
  if (!space_prompt_ || space_prompt_->done()) {
    space_prompt_ = spawn_held("space-prompt", [](CloudService* self) -> async::Awaitable<void> {
      const auto& account = self->group().get_var(ACCOUNT);
      auto prompt = Prompt::create(InsufficientSpacePrompt, {{"account", account.email}, {"cloud", account.cloud}});
      auto added = self->supervisor().add_prompt(prompt);
      auto waiting = added->wait();
      const auto chosen = co_await std::move(waiting);
      // Opening the gate wakes every upload that waits for space, not just the one that raised the
      // prompt.
      if (chosen.id == "RETRY") self->sufficient_space_.set();
    }(this));
  }
  co_await sufficient_space_.wait();
  if (space_prompt_) space_prompt_->cancel();
  // The bound is forgotten with the prompt, so the next failure sets a new one from its own size.
  failed_upload_size_.reset();
  auto waiting = retry_waiter_.wait();
  co_await std::move(waiting);
  throw work::Retry("Upstream syncing failed due to insufficient space in the cloud. Work has been retried by the user.");
}

async::Awaitable<void> CloudService::has_sufficient_space(std::int64_t size) {
  if (sufficient_space_.is_set()) co_return;
  // With a bound of 300 bytes, uploads of 300 or 500 wait for the user and then start over through
  // Retry, while one of 200 passes and is tried, as it may still fit.
  if (failed_upload_size_ && size >= *failed_upload_size_) {
    logger().warn("Uploads are paused due to insufficient space in the cloud.");
    co_await sufficient_space_.wait();
    auto waiting = retry_waiter_.wait();
    co_await std::move(waiting);
    throw work::Retry(
        "Upstream syncing failed due to insufficient space in the cloud. Work has been retried by the user. (2)");
  }
  logger().debug("Uploads are paused due to insufficient space in the cloud: attempting to upload a smaller file");
}

async::Awaitable<void> CloudService::delete_upload_session(std::string upload_uri) {
  (void)upload_uri;
  co_return;
}

}  // namespace ruvela::sync
