// Local scan figure, run by hand on an optimised build:
//   build/release/bench/scan_bench [folders=100] [subfolders=100] [files=10] [runs=5]
// Builds a tree of 100 x 100 folders with 10 files each (100,000 files,
// 10,101 folders) and its sync database, then times full local scans of the
// unchanged tree through the changer works against
// `find <tree> -printf '%s %T@\n' > /dev/null` on the same warm tree, in
// pairs that alternate which goes first; prints each pair's ratio, then the
// ratios' min/median/max.
// The settle delay before each folder's scan is waited on a test clock, so
// the figure is the scan's own work.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <stdlib.h>

#include "async/bridge.h"
#include "bench_syncer.h"
#include "async/clock.h"
#include "async/loop.h"
#include "fs/file_info.h"
#include "fs/watcher.h"
#include "sync/changers.h"
#include "sync/db/sync_db.h"
#include "sync/syncer_system.h"
#include "utils/process.h"

using namespace ruvela;
using namespace ruvela::sync;
using Steady = std::chrono::steady_clock;


int main(int argc, char** argv) {
  const int top = argc > 1 ? std::atoi(argv[1]) : 100;
  const int sub = argc > 2 ? std::atoi(argv[2]) : 100;
  const int files = argc > 3 ? std::atoi(argv[3]) : 10;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  std::string tmp = (std::filesystem::temp_directory_path() / "ruvela-scan-bench-XXXXXX").string();
  if (!::mkdtemp(tmp.data())) return 1;
  const std::filesystem::path dir(tmp);
  const auto tree = dir / "tree";
  for (int a = 0; a < top; ++a) {
    for (int b = 0; b < sub; ++b) {
      const auto folder = tree / ("d" + std::to_string(a)) / ("e" + std::to_string(b));
      std::filesystem::create_directories(folder);
      for (int f = 0; f < files; ++f) std::ofstream(folder / ("f" + std::to_string(f) + ".txt")) << "content";
    }
  }
  const std::string find_cmd = "find '" + tree.string() + "' -printf '%s %T@\\n' > /dev/null";
  utils::run_process({"sh", "-c", find_cmd});  // warm the caches
  const auto time_find = [&] {
    const auto f0 = Steady::now();
    utils::run_process({"sh", "-c", find_cmd});
    return std::chrono::duration<double>(Steady::now() - f0).count();
  };
  std::vector<double> ratios;

  async::TestClock clock(true);
  async::start();
  std::unique_ptr<SyncerSystem> system;
  long items = 0;
  async::run([&]() -> async::Awaitable<void> {
    // The scan alone is measured: no disk watcher.
    auto booting = bench::boot_bench_syncer(system, dir / "app", nullptr, [](fs::FSWatcherListener& l) {
      return std::unique_ptr<fs::FSWatcher>(std::make_unique<bench::StubWatcher>(l));
    });
    auto syncer = co_await std::move(booting);
    auto& db = *syncer->get_var(SYNC_DB);
    auto& supervisor = *syncer->get_var(SUPERVISOR);
    db.add_cl_node({"root", "root", CloudType::FOLDER, 0, {}, {}, {}}, std::nullopt, SpecialNodeID::MAIN);
    NodeID root = 0;
    db.exec_transaction([&] {
      const auto add = [&](NodeID parent, const std::filesystem::path& path, bool top_item) {
        const auto info = *fs::get_file_info(path);
        const std::string name = top_item ? path.string() : path.filename().string();
        ++items;
        return db.add_synced_item(parent, FSItem::build(name, info),
                                  {"id" + std::to_string(items), path.filename().string(),
                                   info.is_dir() ? CloudType::FOLDER : CloudType::BLOB, info.mtime, info.size, {}, {}},
                                  std::nullopt, {.fs_flags = top_item ? FSFlag::TOP : FSFlag::NONE})
            .node_id;
      };
      root = add(SpecialNodeID::MAIN, tree, true);
      for (const auto& a : std::filesystem::directory_iterator(tree)) {
        const NodeID a_id = add(root, a.path(), false);
        for (const auto& b : std::filesystem::directory_iterator(a.path())) {
          const NodeID b_id = add(a_id, b.path(), false);
          for (const auto& f : std::filesystem::directory_iterator(b.path())) add(b_id, f.path(), false);
        }
      }
    });
    supervisor.watch(tree.string());
    for (int run = 0; run < runs; ++run) {
      const bool find_first = run % 2 == 0;
      // find waits on a worker thread, as blocking calls do.
      double find_s = 0;
      if (find_first) {
        auto finding = async::exec(time_find);
        find_s = co_await finding.wait();
      }
      const auto t0 = Steady::now();
      supervisor.get_changer_work(root)->new_op(LocalRefresh{});
      co_await async::sleep(0);
      while (!supervisor.is_idle()) co_await async::sleep(0.5);
      const double scan_s = std::chrono::duration<double>(Steady::now() - t0).count();
      if (!find_first) {
        auto finding = async::exec(time_find);
        find_s = co_await finding.wait();
      }
      ratios.push_back(scan_s / find_s);
      std::printf("run %d (%s first): scan of an unchanged tree of %ld items: %.3f s; find -printf: %.3f s; "
                  "ratio %.2f\n",
                  run + 1, find_first ? "find" : "scan", items, scan_s, find_s, scan_s / find_s);
    }
    co_await system->halt();
    system.reset();
  }).result();
  async::stop();
  std::filesystem::remove_all(dir);
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    std::printf("scan / find over %zu runs: min %.2f / median %.2f / max %.2f\n", ratios.size(), ratios.front(),
                ratios[ratios.size() / 2], ratios.back());
  }
  return 0;
}
