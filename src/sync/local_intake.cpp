#include "sync/local_intake.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "async/bridge.h"
#include "fs/async_fs.h"
#include "fs/naming.h"
#include "fs/volumes.h"
#include "sync/changers.h"
#include "sync/db/sync_db.h"
#include "sync/file_works.h"
#include "sync/prompts.h"
#include "sync/reconcile.h"
#include "sync/syncer_system.h"
#include "utils/log.h"

namespace ruvela::sync {

// The watch service's task that watches a base folder again once the watch
// limit was raised, one per base folder.
constexpr const char* kAssocRetryWatch = "retry_watch";

long suggested_max_user_watches(long current) { return std::max(2 * std::max(current, 1L), 524288L); }

// ---- the watcher's listener ----

// Lives as long as the watcher that calls it (the service may end first: the
// watcher is stopped on a worker thread afterwards). The watcher's threads
// append to a list; the first item of a batch schedules one drain on the
// loop, which hands the batch to the service in order. A full list holds the
// watcher's threads back until the loop has caught up.
class FileSystem::Bridge : public fs::FSWatcherListener, public std::enable_shared_from_this<Bridge> {
 public:
  struct Overflow {
    std::vector<std::string> origins;
  };
  struct WatchLimit {
    std::string origin;
    std::vector<std::string> unwatched;
    long max_user_watches;
  };
  struct CheckRoots {};
  using Item = std::variant<fs::FSEvent, Overflow, WatchLimit, CheckRoots>;

  explicit Bridge(FileSystem* owner) : owner_(owner) {}

  void on_event(const fs::FSEvent& event) override { push(event); }
  void on_overflow(const std::vector<std::string>& origins) override { push(Overflow{origins}); }
  void on_watch_limit(const std::string& origin, const std::vector<std::string>& unwatched,
                      long max_user_watches) override {
    push(WatchLimit{origin, unwatched, max_user_watches});
  }
  void check_base_paths() override { push(CheckRoots{}); }

  // Items pushed and not yet drained to the loop; any thread.
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Loop thread: the service is ending; later items are dropped.
  void disconnect() {
    owner_ = nullptr;
    std::lock_guard lock(mutex_);
    connected_ = false;
    items_.clear();
    room_.notify_all();
  }

  // Runs f(watcher) on the calling (worker) thread, one call at a time, in the
  // order the calls take the lock; nothing once the watcher is gone.
  template <class F>
  auto with_watcher(F f) {
    std::lock_guard lock(ops_);
    using R = decltype(f(*watcher));
    if (!watcher) {
      if constexpr (std::is_void_v<R>) return;
      else return R{};
    }
    return f(*watcher);
  }
  // Stops and drops the watcher (worker thread).
  void end_watcher() {
    std::lock_guard lock(ops_);
    if (!watcher) return;
    try {
      watcher->stop();
    } catch (const std::exception& e) {
      RLOG_ERROR("Stopping the watcher failed: {}", e.what());
    }
    watcher.reset();
  }

  std::unique_ptr<fs::FSWatcher> watcher;

 private:
  std::mutex ops_;
  void push(Item item) {
    std::unique_lock lock(mutex_);
    // The loop itself (a test feeding events) must never wait for the loop.
    if (!async::is_inside()) room_.wait(lock, [this] { return !connected_ || items_.size() < kMaxPendingEvents; });
    if (!connected_) return;
    const bool first = items_.empty();
    items_.push_back(std::move(item));
    lock.unlock();
    if (first) {
      if (!async::post_to_loop([self = shared_from_this()] { self->drain(); })) disconnect_from_thread();
    }
  }

  void disconnect_from_thread() {
    std::lock_guard lock(mutex_);
    connected_ = false;
    items_.clear();
    room_.notify_all();
  }

  void drain() {
    std::deque<Item> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(items_);
      room_.notify_all();
    }
    for (auto& item : batch) {
      if (!owner_) return;
      std::visit(
          [this](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, fs::FSEvent>) owner_->take_event(std::move(v));
            else if constexpr (std::is_same_v<T, Overflow>) owner_->rescan(v.origins);
            else if constexpr (std::is_same_v<T, WatchLimit>) owner_->on_watch_limit(v.origin, v.unwatched, v.max_user_watches);
            else owner_->check_roots();
          },
          item);
    }
  }

  FileSystem* owner_;  // loop thread only
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Item> items_;
  bool connected_ = true;
};

// ---- FileSystem ----

FileSystem::FileSystem(NoParams p) : WorkOf(p) {}

FileSystem::~FileSystem() {
  if (bridge_) bridge_->disconnect();
}

Supervisor& FileSystem::supervisor() const { return *group().get_var(SUPERVISOR); }

void FileSystem::add_base_path(const std::string& path) { requests_.put_nowait({true, path}); }

void FileSystem::remove_base_path(const std::string& path) { requests_.put_nowait({false, path}); }

bool FileSystem::is_watched(const std::string& path) const { return supervisor().is_watched(path); }

async::Awaitable<fs::FSEvent> FileSystem::get_pending_event() {
  auto getting = events_.get();
  auto event = co_await std::move(getting);
  ++taken_;
  co_return event;
}

std::size_t FileSystem::pending_events() const {
  return (bridge_ ? bridge_->queued() : 0) + events_.size() + taken_;
}

async::Awaitable<void> FileSystem::_do() {
  co_await start_.wait();
  // Whatever ends the service (a pause, a halt, an error) stops the watcher
  // on a worker thread without waiting for it.
  struct StopWatcher {
    FileSystem& fs;
    ~StopWatcher() {
      fs.stop_polling();
      if (!fs.bridge_) return;
      auto bridge = std::move(fs.bridge_);
      bridge->disconnect();
      boost::asio::post(async::pool(), [bridge] { bridge->end_watcher(); });
    }
  } stop_watcher{*this};
  if (!bridge_) {
    auto bridge = std::make_shared<Bridge>(this);
    bridge->watcher = group().get_var(SYSTEM)->create_fs_watcher(*bridge);
    auto starting = async::exec([bridge] { bridge->with_watcher([](fs::FSWatcher& w) { w.start(); }); });
    bridge_ = bridge;
    co_await starting.wait();
  }
  // A new watcher (also after this service failed and runs again) watches
  // every base folder the supervisor holds as watched; requests queued
  // meanwhile follow in order, and watching twice is harmless.
  for (const auto& path : std::vector<std::string>(supervisor().watched_paths().begin(),
                                                   supervisor().watched_paths().end())) {
    auto serving = serve({true, path});
    co_await std::move(serving);
  }
  for (;;) {
    auto request = co_await requests_.get();
    auto serving = serve(std::move(request));
    co_await std::move(serving);
  }
}

async::Awaitable<void> FileSystem::serve(Request request) {
  auto bridge = bridge_;
  const std::string path = request.path;
  if (request.watch) {
    auto job = async::exec([bridge, path] {
      return bridge->with_watcher([&path](fs::FSWatcher& w) {
        if (!w.exists(path)) w.watch(path);
        return fs::requires_polling(path);
      });
    });
    if (co_await job.wait()) {
      WLOG_INFO(*this, "Base folder on a network file system, scanned every {} s: {}", polling_interval, path);
      polled_[path] = path;
      start_polling();
    }
  } else {
    auto job = async::exec([bridge, path] {
      bridge->with_watcher([&path](fs::FSWatcher& w) {
        if (w.exists(path)) w.unwatch(path);
      });
    });
    co_await job.wait();
    std::erase_if(polled_, [&path](const auto& entry) { return entry.second == path; });
    if (polled_.empty()) stop_polling();
  }
}

void FileSystem::start_polling() {
  if (polling_ && !polling_->done()) return;
  polling_ = async::spawn([this] { return poll(); });
}

void FileSystem::stop_polling() {
  if (polling_) polling_->cancel();
  polling_.reset();
  polled_.clear();
}

async::Awaitable<void> FileSystem::poll() {
  for (;;) {
    auto& sup = supervisor();
    const auto polled = polled_;
    for (const auto& [path, origin] : polled) {
      // A base folder, or the top of a subtree left unwatched; one that is
      // not synced yet is found by its parent's scan.
      auto location = sup.find_location(path);
      if (!location) continue;
      const auto node = sup.get_synced_id(location->first, location->second);
      if (!node) continue;
      if (auto* changer = sup.get_changer_work(*node)) changer->new_op(LocalRefresh{});
    }
    co_await async::sleep(polling_interval);
  }
}

void FileSystem::take_event(fs::FSEvent event) {
  // A base folder that vanished is paused before anything after it is handled.
  // One no longer watched is not: it was moved on purpose (MoveTopItem stops
  // watching it before its folder moves) or is paused already.
  if (event.type == fs::FSEventType::RELOCATE && !event.path && supervisor().is_watched(event.origin)) {
    supervisor().pause_tree(event.origin);
  }
  events_.put_nowait(std::move(event));
}

void FileSystem::check_roots() {
  auto checking = [this]() -> async::Awaitable<void> {
    auto check = supervisor().check_synced_roots();
    co_await std::move(check);
  };
  subtasks().add(async::spawn(checking), {});
}

void FileSystem::rescan(const std::vector<std::string>& origins) {
  auto& db = *group().get_var(SYNC_DB);
  for (const auto& origin : origins) {
    if (!is_watched(origin)) continue;
    WLOG_WARNING(*this, "Change notifications were lost, rescanning: {}", origin);
    auto root = db.get_synced_root(origin);
    if (!root) continue;
    if (auto* changer = supervisor().get_changer_work(root->node_id)) changer->new_op(LocalRefresh{});
  }
}

void FileSystem::on_watch_limit(const std::string& origin, const std::vector<std::string>& unwatched,
                                long max_user_watches) {
  auto root = group().get_var(SYNC_DB)->get_synced_root(origin);
  if (!root || !is_watched(origin) || unwatched.empty()) return;
  WLOG_WARNING(*this, "The watch limit ({}) is reached in {}; {} folder(s) there, with what is below them, are scanned every "
               "{} s instead",
               max_user_watches, origin, unwatched.size(), polling_interval);
  for (const auto& path : unwatched) polled_[path] = origin;
  start_polling();
  auto prompt = supervisor().add_prompt(
      Prompt::create(WatchLimitInfoPrompt,
                     {{"origin_path", origin},
                      {"max_user_watches", std::to_string(max_user_watches)},
                      {"suggested", std::to_string(suggested_max_user_watches(max_user_watches))}},
                     root->node_id));
  // Retry (once the limit was raised): watch the base folder from scratch.
  if (subtasks().get_by(kAssocRetryWatch, origin)) return;
  auto retry = async::spawn([this, prompt, origin]() -> async::Awaitable<void> {
    auto answer = prompt->wait();
    const auto chosen = co_await std::move(answer);
    if (chosen.id != "RETRY" || !is_watched(origin)) co_return;
    remove_base_path(origin);
    add_base_path(origin);
  });
  subtasks().add(retry, {{kAssocRetryWatch, origin}});
}

// ---- HandleFSEvents ----

namespace {

std::pair<std::string, std::string> split_rel_path(const std::string& rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

Supervisor& HandleFSEvents::supervisor() const { return *group().get_var(SUPERVISOR); }

async::Awaitable<void> HandleFSEvents::_do() {
  ignored_origin_deletes_.clear();
  for (;;) {
    auto& fs = *group().get_var(FS);
    auto next = fs.get_pending_event();
    auto event = co_await std::move(next);
    // Done with it however the handling ends (an error, a cancel).
    struct Done {
      FileSystem& fs;
      ~Done() { fs.event_done(); }
    } done{fs};
    // An item the engine began to put on the disk before this event was
    // taken is recorded first: its own rename then reads as its own.
    if (auto& placements = supervisor().placements(); placements.pending(placements.last_begun())) {
      auto placing = placements.wait_until_ended(placements.last_begun());
      co_await std::move(placing);
    }
    auto handling = handle(std::move(event));
    co_await std::move(handling);
  }
}

async::Awaitable<void> HandleFSEvents::handle(fs::FSEvent event) {
  auto& sup = supervisor();
  if (!sup.is_watched(event.origin)) co_return;
  // Bursts come from one base folder: its row is read again only when the
  // set of watched base folders changed.
  if (roots_generation_ != sup.roots_generation()) {
    roots_.clear();
    roots_generation_ = sup.roots_generation();
  }
  auto cached = roots_.find(event.origin);
  if (cached == roots_.end()) {
    cached = roots_.emplace(event.origin, group().get_var(SYNC_DB)->get_synced_root(event.origin)).first;
  }
  const auto root = cached->second;
  if (!root) co_return;
  if (logger().should_log(spdlog::level::debug)) {
    WLOG_DEBUG(*this, "{} {} {}", utils::to_text(event.type), event.path.value_or("None"),
               event.file_info ? fmt::format("{}", utils::to_text(event.file_info->type)) : std::string("None"));
  }
  switch (event.type) {
    case fs::FSEventType::ADD: {
      auto adding = on_add(*root, event);
      co_await std::move(adding);
      break;
    }
    case fs::FSEventType::MODIFY:
      on_modify(*root, event);
      break;
    case fs::FSEventType::DELETE:
      on_delete(*root, event);
      break;
    case fs::FSEventType::RELOCATE:
      on_relocate(*root, event);
      break;
    default:
      WLOG_ERROR(*this, "Event type not yet implemented: {}", utils::to_text(event.type));
  }
}

// The item recorded under `name` is being moved elsewhere (its rename is
// being carried out): what is at the name now is another item.
bool HandleFSEvents::moving_away(NodeID item_id, NodeID parent_id, const std::string& name) {
  const auto away = supervisor().mv_tracker().get_moved_location(item_id);
  return away && (away->first != parent_id || away->second != name);
}

async::Awaitable<void> HandleFSEvents::on_add(const SyncedItem& root, const fs::FSEvent& event) {
  auto& sup = supervisor();
  const std::string rel = event.path.value_or(".");
  if (rel == ".") co_return;
  const auto [parent_rel, name] = split_rel_path(rel);
  if (fs::is_excluded(name)) co_return;
  const std::string full_path = (std::filesystem::path(event.origin) / rel).string();
  const auto parent_id = sup.get_synced_id(root.node_id, parent_rel);
  if (event.file_info) {
    if (event.file_info->type == fs::FileType::UNKNOWN) co_return;
    if (auto reclaimed = sup.del_tracker().reclaim(name, *event.file_info)) {
      if (parent_id) {
        if (auto* changer = sup.get_changer_work(*parent_id)) changer->new_op(LocalMove{.name = name, .moved_id = *reclaimed});
        co_return;
      }
      if (sup.is_ignored(full_path, event.file_info->is_dir())) {
        if (auto* changer = sup.get_changer_work(*reclaimed)) changer->new_op(LocalIgnore{});
        co_return;
      }
    }
  }
  if (!parent_id) co_return;
  if (const auto item_id = sup.get_synced_id(*parent_id, name); item_id && !moving_away(*item_id, *parent_id, name)) {
    auto& db = *group().get_var(SYNC_DB);
    const auto stored = db.get_fs_node(*item_id);
    std::optional<fs::FileInfo> current = event.file_info;
    if (!current) {
      auto reading = fs::async_get_file_info(full_path);
      current = co_await std::move(reading);
    }
    if (stored && current && current->type == stored->fs_type) {
      // The file as it was recorded (a download the engine itself just put
      // in place): nothing changed, nothing to look at.
      if (current->type == fs::FileType::REG && current->size == stored->fs_size &&
          current->node_id == stored->fs_ino && !are_mtimes_different(current->mtime, stored->fs_mtime)) {
        co_return;
      }
      if (auto* changer = sup.get_changer_work(*item_id)) {
        if (current->type == fs::FileType::REG) changer->new_op(LocalModify{});
        else if (current->is_dir()) changer->new_op(LocalRefresh{});
      }
      co_return;
    }
  }
  if (auto* changer = sup.get_changer_work(*parent_id)) changer->new_op(LocalAdd{.name = name});
}

void HandleFSEvents::on_modify(const SyncedItem& root, const fs::FSEvent& event) {
  auto& sup = supervisor();
  const std::string rel = event.path.value_or(".");
  if (rel == ".") return;
  const auto [parent_rel, name] = split_rel_path(rel);
  const auto parent_id = sup.get_synced_id(root.node_id, parent_rel);
  if (!parent_id) return;
  const auto item_id = sup.get_synced_id(*parent_id, name);
  if (!item_id || moving_away(*item_id, *parent_id, name)) {
    if (fs::is_excluded(name)) return;
    const std::string full_path = (std::filesystem::path(event.origin) / rel).string();
    const bool is_dir = event.file_info && event.file_info->is_dir();
    if (sup.is_ignored(full_path, is_dir)) return;
    if (auto* changer = sup.get_changer_work(*parent_id)) changer->new_op(LocalAdd{.name = name});
    return;
  }
  const auto stored = group().get_var(SYNC_DB)->get_fs_node(*item_id);
  if (!stored || stored->fs_type != fs::FileType::REG) return;
  if (auto* changer = sup.get_changer_work(*item_id)) changer->new_op(LocalModify{});
}

void HandleFSEvents::on_delete(const SyncedItem& root, const fs::FSEvent& event) {
  auto& sup = supervisor();
  const std::string rel = event.path.value_or(".");
  if (rel == ".") {
    if (ignored_origin_deletes_.erase(event.origin)) return;
    sup.delete_tree(event.origin);
  }
  std::optional<NodeID> item_id;
  std::optional<NodeID> parent_id;
  std::string name;
  if (rel == ".") {
    item_id = root.node_id;
    name = std::filesystem::path(event.origin).filename().string();
  } else {
    const auto [parent_rel, last] = split_rel_path(rel);
    name = last;
    parent_id = sup.get_synced_id(root.node_id, parent_rel);
    if (parent_id) item_id = sup.get_synced_id(*parent_id, name);
  }
  auto& db = *group().get_var(SYNC_DB);
  if (item_id) {
    if (auto synced = db.get_synced_item(*item_id)) name = synced->cl_name;
  }
  if (parent_id) {
    if (auto* parent = dynamic_cast<NodeWork*>(sup.find_changer_work(*parent_id))) parent->clear_child_prompts(name);
  }
  if (!item_id) return;
  if (auto* changer = sup.get_changer_work(*item_id)) changer->new_op(LocalDelete{.file_info = event.file_info});
}

void HandleFSEvents::on_relocate(const SyncedItem& root, const fs::FSEvent& event) {
  auto& sup = supervisor();
  if (!event.path) return;  // the tree was paused when the event was queued
  if (*event.path == event.origin) {
    if (root.fs_type != fs::FileType::DIR) return;
    if (auto* changer = sup.get_changer_work(root.node_id)) changer->new_op(TopMount{});
    sup.remove_prompt(MissingOriginInfoPrompt, {{"origin_path", event.origin}});
    return;
  }
  sup.move_tree(root.node_id, event.origin, *event.path);
}

// ---- LocateMissingOrigin ----

async::Awaitable<void> LocateMissingOrigin::_do() {
  auto& sup = *group().get_var(SUPERVISOR);
  const NodeID node_id = *params_.node_id;
  const std::string path = *params_.origin_path;
  auto prompt = sup.add_prompt(Prompt::create(MissingOriginInfoPrompt, {{"origin_path", path}}, node_id));
  auto answer = prompt->wait();
  const auto chosen = co_await std::move(answer);
  WLOG_INFO(*this, "Missing base folder {}: {}", path, chosen.id);
  if (chosen.id == "UNSYNC") {
    if (!sup.accepts_work()) co_return;  // asked again after resuming
    sup.new_sub_work<UnsyncItem>(path, {.synced_id = node_id});
  } else if (chosen.id == "RETRY") {
    sup.watch(path);
  }
}

}  // namespace ruvela::sync
