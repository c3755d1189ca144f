// Work framework figures, run by hand on an optimised build:
//   build/release/bench/work_bench
// Creating, running and completing works whose body returns at once.

#include <chrono>
#include <cstdio>
#include <vector>

#include "async/bridge.h"
#include "work/work.h"

using namespace ruvela;

namespace {

struct NoParams {
  work::Param<int> n;
};
BOOST_DESCRIBE_STRUCT(NoParams, (), (n))

// Waits until the gate opens: a pending work.
async::Event* gate = nullptr;
class Waiting : public work::WorkOf<Waiting, NoParams> {
 public:
  static constexpr std::string_view kName = "Waiting";
  using WorkOf::WorkOf;

 protected:
  async::Awaitable<void> _do() override { co_await gate->wait(); }
};

long resident_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

class Quick : public work::WorkOf<Quick, NoParams> {
 public:
  static constexpr std::string_view kName = "Quick";
  using WorkOf::WorkOf;

 protected:
  async::Awaitable<void> _do() override { co_return; }
};

}  // namespace

int main() {
  async::start(async::LoopOptions{.debug = false});
  constexpr int kWorks = 100'000;
  for (int round = 0; round < 3; ++round) {
    double s = async::blocking([]() -> async::Awaitable<double> {
      work::WorkGroup group;
      auto t0 = std::chrono::steady_clock::now();
      std::vector<async::Task<bool>> tasks;
      tasks.reserve(kWorks);
      for (int i = 0; i < kWorks; ++i) tasks.push_back(group.start<Quick>({.n = i}));
      for (auto& t : tasks) co_await t.wait();
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    std::printf("%d works created, run and completed in %.3f s = %.0f works/s\n", kWorks, s, kWorks / s);
  }
  const auto [kib, secs] = async::blocking([]() -> async::Awaitable<std::pair<long, double>> {
    work::WorkGroup group;
    async::Event open;
    gate = &open;
    const long before = resident_kib();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<async::Task<bool>> tasks;
    tasks.reserve(kWorks);
    for (int i = 0; i < kWorks; ++i) tasks.push_back(group.start<Waiting>({.n = i}));
    co_await async::sleep(0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long grown = resident_kib() - before;
    open.set();
    for (auto& t : tasks) co_await t.wait();
    co_return std::make_pair(grown, s);
  });
  std::printf("%d pending works (each waiting on an event): created in %.3f s, %.0f bytes resident each\n", kWorks,
              secs, kib * 1024.0 / kWorks);
  async::stop();
}
