// Local change intake figure, run by hand on an optimised build:
//   build/release/bench/intake_bench [events=100000] [--real]
// A burst of "ADD" events for new files in one base folder, handed over by a
// watcher thread, turned into operations: the figure is events per second
// from the first event handed over until every event is a pending add (an
// add work started, or an add waiting for one, see
// ChangeSyncedDir::kMaxAddWorks). The add works (which wait their one-second
// settle delay on a test clock) are counted, not run. With --real the files
// are created on disk and the Linux watcher reports them. With BENCH_EVENT=1
// in the environment the add works wait on an event instead of their settle
// delay (no timers, none ends). Printed: the resident size when every event
// is pending, the peak, and (unless BENCH_EVENT) the resident size once all
// add works ended and the syncer is idle.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "async/bridge.h"
#include "bench_syncer.h"
#include "async/clock.h"
#include "async/loop.h"
#include "fs/file_info.h"
#include "fs/watcher.h"
#include "sync/changers.h"
#include "sync/db/sync_db.h"
#include "sync/syncer_system.h"

using namespace ruvela;
using namespace ruvela::sync;
using Steady = std::chrono::steady_clock;

namespace {

std::atomic<long> adds{0};

class CountedAdd : public AddCloudItem {
 public:
  using AddCloudItem::AddCloudItem;

 protected:
  async::Awaitable<void> _do() override {
    adds.fetch_add(1, std::memory_order_relaxed);
    static const bool on_event = std::getenv("BENCH_EVENT") != nullptr;
    if (on_event) {
      static async::Event never;
      co_await never.wait();
    }
    co_await async::sleep(1.0);
  }
};

class QuietMount : public MountTopItem {
 public:
  using MountTopItem::MountTopItem;

 protected:
  async::Awaitable<void> _do() override { co_return; }
};

std::atomic<bench::StubWatcher*> feed{nullptr};

// A "Vm…:" figure of /proc/self/status in KiB.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  long events = 100000;
  bool real = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--real") == 0) real = true;
    else events = std::atol(argv[i]);
  }
  std::string tmp = (std::filesystem::temp_directory_path() / "ruvela-intake-bench-XXXXXX").string();
  if (!::mkdtemp(tmp.data())) return 1;
  const std::filesystem::path dir(tmp);
  const auto tree = dir / "tree";
  std::filesystem::create_directories(tree);

  static work::TemplateMap templates;
  templates.concrete_class<AddCloudItem, CountedAdd>();
  templates.concrete_class<MountTopItem, QuietMount>();

  async::TestClock clock(true);
  async::start();
  std::unique_ptr<SyncerSystem> system;
  Supervisor* supervisor = nullptr;
  NodeID root_id = 0;
  async::run([&]() -> async::Awaitable<void> {
    std::function<std::unique_ptr<fs::FSWatcher>(fs::FSWatcherListener&)> factory;
    if (!real) {
      factory = [](fs::FSWatcherListener& l) -> std::unique_ptr<fs::FSWatcher> {
        auto w = std::make_unique<bench::StubWatcher>(l);
        feed = w.get();
        return w;
      };
    }
    auto booting = bench::boot_bench_syncer(system, dir / "app", &templates, factory);
    auto syncer = co_await std::move(booting);
    auto& db = *syncer->get_var(SYNC_DB);
    supervisor = syncer->get_var(SUPERVISOR).get();
    db.add_cl_node({"root", "root", CloudType::FOLDER, 0, {}, {}, {}}, std::nullopt, SpecialNodeID::MAIN);
    root_id = db.add_synced_item(SpecialNodeID::MAIN, FSItem::build(tree.string(), *fs::get_file_info(tree)),
                                 {"r", "tree", CloudType::FOLDER, 0, {}, {}, {}}, std::nullopt,
                                 {.fs_flags = FSFlag::TOP})
                  .node_id;
    supervisor->watch(tree.string());
    co_await async::sleep(0.5);
  }).result();
  while (!real && !feed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const long before = adds.load();
  const auto t0 = Steady::now();
  std::thread producer([&] {
    if (real) {
      for (long i = 0; i < events; ++i) {
        const auto path = tree / ("f" + std::to_string(i) + ".txt");
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    } else {
      auto& sink = feed.load()->sink();
      for (long i = 0; i < events; ++i) {
        sink.on_event({fs::FSEventType::ADD, tree.string(), "f" + std::to_string(i) + ".txt", 1.0, std::nullopt});
      }
    }
  });
  // Every event is pending once it is a started add work or a waiting add.
  const auto pending = [&] {
    return adds.load() - before + async::call([&] {
             auto* changer = dynamic_cast<ChangeSyncedDir*>(supervisor->find_changer_work(root_id));
             return changer ? static_cast<long>(changer->waiting_adds()) : 0L;
           }).result(10);
  };
  const auto deadline = Steady::now() + std::chrono::seconds(120);
  long got = 0;
  while ((got = pending()) < events && Steady::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  producer.join();
  const long resident = status_kib("VmRSS:");
  long idle = -1;
  if (!std::getenv("BENCH_EVENT")) {
    async::run([&]() -> async::Awaitable<void> {
      while (!supervisor->is_idle()) co_await async::sleep(0.5);
    }).result();
    idle = status_kib("VmRSS:");
  }
  const long peak = status_kib("VmHWM:");

  async::run([&]() -> async::Awaitable<void> {
    co_await system->halt();
    system.reset();
  }).result();
  async::stop();
  std::filesystem::remove_all(dir);
  std::printf("%s: %ld of %ld new files became pending adds in %.3f s: %.0f events/s; %ld add works started; "
              "resident %ld MiB with all pending, peak %ld MiB, %ld MiB once idle (-1: not waited for)\n",
              real ? "files created on disk, Linux watcher" : "events handed over by a watcher thread", got, events,
              secs, got / secs, adds.load() - before, resident / 1024, peak / 1024, idle < 0 ? -1 : idle / 1024);
  return 0;
}
