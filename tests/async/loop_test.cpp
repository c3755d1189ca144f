#include "async/bridge.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "async/primitives.h"
#include "loop_fixture.h"

namespace ruvela::async {
namespace {

using testing::LoopTest;

TEST(CoreLoop, EarlyWorkRunsInOrderOnceTheLoopExists) {
  TestClock clock;
  std::vector<int> order;  // written on the loop only
  for (int i = 0; i < 3; ++i) {
    send([&order, i]() -> Awaitable<void> {
      order.push_back(i);
      co_return;
    });
  }
  EXPECT_FALSE(is_inside());
  start();
  EXPECT_FALSE(is_inside());
  EXPECT_TRUE(call([] { return is_inside(); }).result(10));
  // Work sent from another thread once the loop runs comes after the early work.
  send([&order]() -> Awaitable<void> {
    order.push_back(3);
    co_return;
  });
  EXPECT_EQ(call([&] { return order; }).result(10), (std::vector<int>{0, 1, 2, 3}));
  stop();
  EXPECT_FALSE(is_inside());
  stop();  // no loop: returns at once
}

TEST(CoreLoop, SecondStartFailsWhileALoopExists) {
  start();
  EXPECT_THROW(start(), std::logic_error);
  stop();
  start();  // a new loop after the first closed
  stop();
}

TEST_F(LoopTest, ManagedOperationHasAnAwaitableAndABlockingForm) {
  auto op = [](int x) -> Awaitable<int> {
    co_await sleep(5.0);
    co_return x * 2;
  };
  // Loop code awaits it.
  EXPECT_EQ(on_loop([&]() -> Awaitable<int> { co_return co_await op(4); }), 8);
  // Another thread gets the result itself.
  EXPECT_EQ(blocking([&] { return op(21); }), 42);
  // Inside an AutoResult scope the wait is bounded; the work goes on.
  auto gate = std::make_shared<std::optional<Event>>();
  call([gate] { gate->emplace(); }).result(10);
  auto begin = std::chrono::steady_clock::now();
  {
    AutoResult scope(0.05);
    EXPECT_THROW(blocking([gate]() -> Awaitable<int> {
                   co_await (*gate)->wait();
                   co_return 1;
                 }),
                 TimeoutError);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  call([gate] { (*gate)->set(); }).result(10);
}

TEST_F(LoopTest, ErrorsReachTheCaller) {
  EXPECT_THROW(blocking([]() -> Awaitable<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }),
               std::runtime_error);
  EXPECT_THROW(call([] { throw std::invalid_argument("bad"); }).result(10), std::invalid_argument);
  // A blocking call on the worker pool resumes on the loop.
  auto pool_result = on_loop([]() -> Awaitable<std::pair<bool, bool>> {
    bool worker_inside = co_await exec([] { return is_inside(); }).wait();
    co_return std::pair{worker_inside, is_inside()};
  });
  EXPECT_EQ(pool_result, std::pair(false, true));
}

TEST_F(LoopTest, ThreadsCarryTheirOwnNames) {
  const auto thread_name = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  auto names = on_loop([&]() -> Awaitable<std::pair<std::string, std::string>> {
    std::string worker = co_await exec(thread_name).wait();
    co_return std::pair{thread_name(), worker};
  });
  EXPECT_EQ(names.first, "CoreLoopThread");
  EXPECT_TRUE(names.second.starts_with("Worker-")) << names.second;
}

TEST_F(LoopTest, CancellingATaskUnwindsItAndIsNotAnError) {
  auto result = on_loop([]() -> Awaitable<std::tuple<bool, bool, bool>> {
    auto unwound = std::make_shared<bool>(false);
    auto swallowed = std::make_shared<bool>(false);
    auto t = spawn([unwound, swallowed]() -> Awaitable<void> {
      struct Guard {
        std::shared_ptr<bool> flag;
        ~Guard() { *flag = true; }
      } guard{unwound};
      try {
        co_await sleep(1000.0);
      } catch (const std::exception&) {
        *swallowed = true;  // cancellation must not land here
      }
    });
    co_await sleep(1.0);
    t.cancel();
    bool threw_cancelled = false;
    try {
      co_await t.wait();
    } catch (const Cancelled&) {
      threw_cancelled = true;
    }
    co_return std::tuple{threw_cancelled && t.cancelled(), *unwound, *swallowed};
  });
  EXPECT_EQ(result, std::make_tuple(true, true, false));
  EXPECT_TRUE(reports().empty());  // cancellation is never reported
}

TEST_F(LoopTest, WaitersAreCancelledWithoutCancellingTheTask) {
  auto value = on_loop([]() -> Awaitable<int> {
    auto t = spawn([]() -> Awaitable<int> {
      co_await sleep(10.0);
      co_return 7;
    });
    auto waiter = spawn([t]() -> Awaitable<int> { co_return co_await t.wait(); });
    co_await sleep(1.0);
    waiter.cancel();
    co_await sleep(0.0);
    EXPECT_TRUE(waiter.cancelled());
    co_return co_await t.wait();
  });
  EXPECT_EQ(value, 7);
}

// The never-retrieved report: once, after 3 s of loop time, only when nobody looked.
struct ReportCase {
  const char* name;
  bool from_pool;
  double retrieve_after;  // < 0: never
  std::size_t reports;
  const char* message;
};

class NeverRetrievedReport : public LoopTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(NeverRetrievedReport, IsMadeOnceAndOnlyWhenNobodyLooked) {
  const auto& c = GetParam();
  double failed_at = on_loop([&]() -> Awaitable<double> {
    Task<int> t = c.from_pool ? exec([]() -> int { throw std::runtime_error("pool failed"); })
                              : spawn([]() -> Awaitable<int> {
                                  throw std::runtime_error("task failed");
                                  co_return 0;
                                });
    double at = -1;
    while (!t.done()) co_await sleep(0.0);
    at = clock_.elapsed();
    if (c.retrieve_after >= 0) {
      co_await sleep(c.retrieve_after);
      EXPECT_TRUE(t.exception());
    }
    co_await sleep(20.0);
    co_return at;
  });
  auto r = reports();
  ASSERT_EQ(r.size(), c.reports);
  if (c.reports) {
    EXPECT_EQ(r[0].message, c.message);
    EXPECT_DOUBLE_EQ(r[0].at - failed_at, kLogDelay);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NeverRetrievedReport,
    ::testing::Values(ReportCase{"task_awaited", false, 1.0, 0, ""},
                      ReportCase{"task_awaited_at_once", false, 0.0, 0, ""},
                      ReportCase{"task_never", false, -1, 1, "Task exception was never retrieved after 3.0 seconds"},
                      ReportCase{"task_too_late", false, 5.0, 1, "Task exception was never retrieved after 3.0 seconds"},
                      ReportCase{"pool_awaited", true, 2.0, 0, ""},
                      ReportCase{"pool_never", true, -1, 1, "Future exception was never retrieved after 3.0 seconds"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopTest, StopCancelsPendingTasksAndTheirCleanupRuns) {
  auto cleaned = std::make_shared<std::atomic<bool>>(false);
  call([cleaned] {
    spawn([cleaned]() -> Awaitable<void> {
      struct Guard {
        std::shared_ptr<std::atomic<bool>> f;
        ~Guard() { *f = true; }
      } g{cleaned};
      Event never;
      co_await never.wait();
    });
  }).result(10);
  stop();
  EXPECT_TRUE(*cleaned);
  EXPECT_TRUE(reports().empty());
  start();  // for TearDown
}

TEST_F(LoopTest, WorkSubmittedAfterCloseBreaksItsFuture) {
  stop();
  auto f = call([] { return 1; });
  EXPECT_THROW(f.result(1), LoopClosed);
  start();
}

}  // namespace
}  // namespace ruvela::async
