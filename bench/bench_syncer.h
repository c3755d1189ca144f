#pragma once
// A booted syncer of the benchmark provider "bench", for benchmarks that drive
// the sync engine. Loop thread.

#include <filesystem>
#include <memory>

#include "fs/watcher.h"
#include "sync/syncer_system.h"

namespace ruvela::bench {

// A watcher that reports nothing by itself; a benchmark may feed its listener.
class StubWatcher : public fs::FSWatcher {
 public:
  using FSWatcher::FSWatcher;
  void watch(const std::string&) override {}
  void unwatch(const std::string&) override {}
  bool exists(const std::string&) const override { return false; }
  fs::FSWatcherListener& sink() { return listener(); }

 protected:
  void _start() override {}
  void _stop() override {}
};

// Starts `system` (data under `app_data`) with the provider "bench" and boots
// the syncer of its one account (arguments by value: a coroutine keeps them).
// `templates`: the concrete works (null: none);
// `watcher_factory`: empty for the Linux watcher.
inline async::Awaitable<std::shared_ptr<sync::Syncer>> boot_bench_syncer(
    std::unique_ptr<sync::SyncerSystem>& system, std::filesystem::path app_data,
    const work::TemplateMap* templates,
    std::function<std::unique_ptr<fs::FSWatcher>(fs::FSWatcherListener&)> watcher_factory) {
  sync::SyncerSystemConfig config;
  config.app_data_path = app_data.string();
  config.watcher_factory = std::move(watcher_factory);
  system = std::make_unique<sync::SyncerSystem>(config);
  system->register_provider("bench",
                            [templates](sync::SyncerSystem& s, const sync::Account& a) -> std::shared_ptr<sync::Syncer> {
                              return std::make_shared<sync::Syncer>(s, a, templates);
                            });
  system->start();
  sync::Account account;
  account.cloud = "bench";
  account.id = "a";
  auto syncer = system->build_syncer(account);
  co_await syncer->boot();
  co_return syncer;
}

}  // namespace ruvela::bench
