#pragma once
// A syncer of the test provider "tc" on a temporary base folder "Docs": every
// work a changer starts only records itself ("Kind:repr") and waits for the
// gate; the disk watcher is a FakeWatcher that events can be fed through.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "async/loop_fixture.h"
#include "core/settings.h"
#include "fs/watcher.h"
#include "support/temp_dir.h"
#include "sync/changers.h"
#include "sync/db/sync_db.h"
#include "sync/local_intake.h"
#include "sync/reconcile.h"
#include "sync/sync_preferences.h"
#include "sync/syncer_system.h"

// ASSERT_* cannot be used in a coroutine.
#define CO_ASSERT_EQ(a, b)         \
  do {                             \
    EXPECT_EQ(a, b);               \
    if (!((a) == (b))) co_return;  \
  } while (0)
#define CO_ASSERT_NE(a, b)         \
  do {                             \
    EXPECT_NE(a, b);               \
    if ((a) == (b)) co_return;     \
  } while (0)

namespace ruvela::sync::testing {

// Records watch requests; events are fed with emit() from any thread.
class FakeWatcher : public fs::FSWatcher {
 public:
  // While `*failing` is above 0, each watch request fails and counts it down.
  FakeWatcher(fs::FSWatcherListener& listener, std::atomic<int>* failing = nullptr)
      : FSWatcher(listener), failing_(failing) {}
  void watch(const std::string& origin) override {
    if (failing_ && failing_->fetch_sub(1) > 0) throw std::runtime_error("cannot watch " + origin);
    std::lock_guard lock(mutex_);
    watched_.insert(origin);
    requests_.push_back("watch " + origin);
  }
  void unwatch(const std::string& origin) override {
    std::lock_guard lock(mutex_);
    watched_.erase(origin);
    requests_.push_back("unwatch " + origin);
  }
  bool exists(const std::string& path) const override {
    std::lock_guard lock(mutex_);
    return watched_.count(path) > 0;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  fs::FSWatcherListener& sink() { return listener(); }

 protected:
  void _start() override {}
  void _stop() override {}

 private:
  std::atomic<int>* failing_;
  mutable std::mutex mutex_;
  std::set<std::string> watched_;
  std::vector<std::string> requests_;
};

using ruvela::testing::TempDir;

// Every work a changer starts records itself and waits for the gate.
struct Gate {
  async::Event open;
  std::vector<std::string> runs;
};
inline Gate* gate = nullptr;

template <class T>
class Gated : public T {
 public:
  using T::T;

 protected:
  async::Awaitable<void> _do() override {
    gate->runs.push_back(std::string(this->kind_name()) + ":" + this->repr());
    co_await gate->open.wait();
  }
};

inline const work::TemplateMap& gated_templates() {
  static work::TemplateMap map = [] {
    work::TemplateMap m;
    m.concrete_class<AddCloudItem, Gated<AddCloudItem>>();
    m.concrete_class<ModifyCloudReg, Gated<ModifyCloudReg>>();
    m.concrete_class<ModifyLocalReg, Gated<ModifyLocalReg>>();
    m.concrete_class<RemoveCloudItem, Gated<RemoveCloudItem>>();
    m.concrete_class<RenameLocalItem, Gated<RenameLocalItem>>();
    m.concrete_class<MoveLocalItem, Gated<MoveLocalItem>>();
    m.concrete_class<RemoveLocalItem, Gated<RemoveLocalItem>>();
    m.concrete_class<AddLocalItem, Gated<AddLocalItem>>();
    m.concrete_class<MoveCloudItem, Gated<MoveCloudItem>>();
    m.concrete_class<IgnoreLocalItem, Gated<IgnoreLocalItem>>();
    m.concrete_class<UnsyncItem, Gated<UnsyncItem>>();
    m.concrete_class<MountTopItem, Gated<MountTopItem>>();
    return m;
  }();
  return map;
}

class TCSyncer : public Syncer {
 public:
  using Syncer::Syncer;
};

class SyncFixture : public async::testing::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    gate_ = std::make_unique<Gate>();
    gate = gate_.get();
    std::filesystem::create_directories(root_);
    on_loop([this]() -> async::Awaitable<void> {
      SyncerSystemConfig config;
      config.app_data_path = (dir_ / "app").string();
      if (!real_watcher_) config.watcher_factory = [this](fs::FSWatcherListener& listener) -> std::unique_ptr<fs::FSWatcher> {
        auto watcher = std::make_unique<FakeWatcher>(listener, &failing_watches_);
        std::lock_guard lock(watchers_mutex_);
        watchers_.push_back(watcher.get());
        return watcher;
      };
      system_ = std::make_unique<SyncerSystem>(config);
      system_->register_provider("tc", [](SyncerSystem& system, const Account& a) -> std::shared_ptr<Syncer> {
        return std::make_shared<TCSyncer>(system, a, &gated_templates());
      });
      system_->start();
      Account a;
      a.cloud = "tc";
      a.id = "a";
      a.email = "a@example.com";
      syncer_ = system_->build_syncer(a);
      co_await syncer_->boot();
      db_ = syncer_->get_var(SYNC_DB).get();
      supervisor_ = syncer_->get_var(SUPERVISOR).get();
      db_->add_cl_node(folder("root"), std::nullopt, SpecialNodeID::MAIN);
      root_id_ = db_->add_synced_item(SpecialNodeID::MAIN, {root_.string(), fs::FileType::DIR, 0, 0, "1/1"},
                                      folder("r"), std::nullopt, {.fs_flags = FSFlag::TOP})
                     .node_id;
      supervisor_->watch(root_.string());
    });
  }
  void TearDown() override {
    on_loop([this]() -> async::Awaitable<void> {
      gate->open.set();
      co_await system_->halt();
      // Engine objects hold timers of the loop: they go before it does.
      syncer_.reset();
      system_.reset();
    });
    LoopTest::TearDown();
    gate = nullptr;
  }

  static CloudItem folder(std::string id) {
    return {id, id, CloudType::FOLDER, 0, std::nullopt, std::nullopt, std::nullopt};
  }
  // A file on disk with its synced record; `mtime_shift` moves the stored time.
  NodeID synced_file(const std::string& name, double mtime_shift = 0, bool on_disk = true,
                     NodeID parent = 0) {
    const auto path = root_ / name;
    fs::FileInfo info{fs::FileType::REG, 1700000000.0, 5, "9/9"};
    if (on_disk) {
      std::ofstream(path) << "hello";
      info = *fs::get_file_info(path);
    }
    FSItem item = FSItem::build(name, info);
    item.fs_mtime += mtime_shift;
    return db_->add_synced_item(parent ? parent : root_id_, item,
                                {name, name, CloudType::BLOB, 1.0, 5, std::nullopt, "abc"})
        .node_id;
  }
  std::vector<std::string> runs_of(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& r : gate->runs) {
      if (r.rfind(kind + ":", 0) == 0) out.push_back(r);
    }
    return out;
  }

  // The newest watcher made (the watch service makes one per start).
  FakeWatcher* watcher() {
    std::lock_guard lock(watchers_mutex_);
    return watchers_.empty() ? nullptr : watchers_.back();
  }

  // Waits on a worker thread (the test clock stands still meanwhile) until
  // `done` holds or `seconds` of real time passed.
  template <class F>
  static async::Awaitable<bool> wait_real(F done, double seconds = 5.0) {
    for (int i = 0; i < seconds * 100; ++i) {
      if (done()) co_return true;
      auto pause = async::exec([] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
      co_await pause.wait();
    }
    co_return done();
  }

  // Set before SetUp: the syncer gets the Linux watcher instead of FakeWatcher.
  bool real_watcher_ = false;
  // Watch requests of the fake watchers that fail from now on.
  std::atomic<int> failing_watches_{0};
  TempDir dir_;
  std::mutex watchers_mutex_;
  std::vector<FakeWatcher*> watchers_;
  std::filesystem::path root_ = dir_ / "Docs";
  std::unique_ptr<Gate> gate_;
  std::unique_ptr<SyncerSystem> system_;
  std::shared_ptr<Syncer> syncer_;
  SyncDB* db_ = nullptr;
  Supervisor* supervisor_ = nullptr;
  NodeID root_id_ = 0;
};

}  // namespace ruvela::sync::testing
