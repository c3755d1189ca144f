// Core loop figures, run by hand on an optimised build:
//   build/release/bench/loop_bench
// 1. spawning and awaiting trivial tasks on the loop (tasks per second);
// 2. a cross-thread call round trip, other thread -> loop -> answer (median µs).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "async/bridge.h"

using namespace ruvela::async;
using Clock = std::chrono::steady_clock;

namespace {

Awaitable<int> trivial(int i) { co_return i; }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  start(LoopOptions{.debug = false});

  constexpr int kTasks = 1'000'000;
  // One at a time: spawn, then await.
  double one_by_one = blocking([]() -> Awaitable<double> {
    auto t0 = Clock::now();
    long sum = 0;
    for (int i = 0; i < kTasks; ++i) sum += co_await spawn(trivial(i)).wait();
    double s = seconds_since(t0);
    if (sum == 42) std::puts("");
    co_return s;
  });
  std::printf("spawn+await, one at a time: %d tasks in %.3f s = %.0f tasks/s\n", kTasks, one_by_one, kTasks / one_by_one);

  // In batches of 1000 spawned together, then awaited.
  double batched = blocking([]() -> Awaitable<double> {
    auto t0 = Clock::now();
    std::vector<Task<int>> batch;
    batch.reserve(1000);
    for (int i = 0; i < kTasks; i += 1000) {
      batch.clear();
      for (int j = 0; j < 1000; ++j) batch.push_back(spawn(trivial(i + j)));
      for (auto& t : batch) co_await t.wait();
    }
    co_return seconds_since(t0);
  });
  std::printf("spawn+await, batches of 1000: %d tasks in %.3f s = %.0f tasks/s\n", kTasks, batched, kTasks / batched);

  constexpr int kCalls = 100'000;
  std::vector<double> us;
  us.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    call([i] { return i; }).result();
    us.push_back(seconds_since(t0) * 1e6);
  }
  std::sort(us.begin(), us.end());
  std::printf("cross-thread call round trip over %d calls: median %.1f us, p90 %.1f us, p99 %.1f us\n", kCalls,
              us[us.size() / 2], us[us.size() * 9 / 10], us[us.size() * 99 / 100]);
  stop();
}
