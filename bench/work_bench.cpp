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
  async::stop();
}
