/*
 * Checks the waiting primitives of the async layer against the fixture's clock, so waits of many
 * seconds compare as exact numbers. Each test but the last runs a coroutine through on_loop,
 * collects elapsed times or results there, and compares the returned value outside the loop. The
 * last test builds the fixture with false and moves the clock itself with advance().
 */
#include "async/primitives.h"

#include <gtest/gtest.h>

#include "async/backoff.h"
#include "loop_fixture.h"

namespace ruvela::async {
namespace {

using testing::LoopTest;

TEST_F(LoopTest, BackoffWaitsDoubleUpToTheMaximum) {
  auto waits = on_loop([&]() -> Awaitable<std::vector<double>> {
    Backoff b(42);
    std::vector<double> out;
    for (int i = 0; i < 7; ++i) {
      double t0 = clock_.elapsed();
      co_await b.wait();
      out.push_back(clock_.elapsed() - t0);
    }
    co_return out;
  });
  // Doubling gives 2, 4, 8, 16, 32; the next step would be 64, so the limit of 42 takes its place
  // and then repeats.
  EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 16, 32, 42, 42}));
}

TEST_F(LoopTest, BackoffInterruptEndsTheWaitOrSkipsTheNext) {
  auto waits = on_loop([&]() -> Awaitable<std::vector<double>> {
    Backoff b(42);
    std::vector<double> out;
    auto timed = [&]() -> Awaitable<void> {
      double t0 = clock_.elapsed();
      co_await b.wait();
      out.push_back(clock_.elapsed() - t0);
    };
    co_await timed();  // 2
    co_await timed();  // 4
    // Interrupted 3 s into the 8-second wait.
    auto waiter = spawn(timed());
    co_await sleep(3.0);
    EXPECT_TRUE(b.is_waiting());
    b.interrupt();
    // Joining the waiter first makes it push its 3 before the next timed() starts, which fixes the
    // order of out.
    co_await waiter.wait();
    co_await timed();  // 4 after an interrupted wait
    // Interrupt while not waiting: the next wait returns at once, the one after waits 2.
    b.interrupt();
    EXPECT_FALSE(b.will_wait());
    co_await timed();
    co_await timed();
    co_return out;
  });
  EXPECT_EQ(waits, (std::vector<double>{2, 4, 3, 4, 0, 2}));
}

TEST_F(LoopTest, BackoffWaitCancelledFromOutsideThrows) {
  bool cancelled = on_loop([&]() -> Awaitable<bool> {
    Backoff b(42);
    auto t = spawn(b.wait());
    co_await sleep(1.0);
    // Unlike interrupt(), which lets the wait return normally, cancelling the task surfaces as
    // Cancelled where the task is awaited.
    t.cancel();
    try {
      co_await t.wait();
    } catch (const Cancelled&) {
      co_return true;
    }
    co_return false;
  });
  EXPECT_TRUE(cancelled);
}

TEST_F(LoopTest, BatchingQueueGathersBatchedItemsForOneWindow) {
  using Batch = std::pair<std::vector<int>, double>;
  auto batches = on_loop([&]() -> Awaitable<std::vector<Batch>> {
    BatchingQueue<int> q(1.0);
    std::vector<Batch> out;
    auto reader = spawn([&]() -> Awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto batch = co_await q.get_batch();
        out.push_back({batch, clock_.elapsed()});
      }
    });
    double t0 = clock_.elapsed();
    // Three batched items within 0.2 s: one batch, 1 s after the first.
    q.put_nowait(1, true);
    co_await sleep(0.1);
    q.put_nowait(2, true);
    co_await sleep(0.1);
    q.put_nowait(3, true);
    co_await sleep(5.0);
    // Batched items, then an unbatched one: all at once.
    q.put_nowait(4, true);
    q.put_nowait(5, true);
    q.put_nowait(6);
    co_await reader.wait();
    for (auto& b : out) b.second -= t0;
    co_return out;
  });
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].first, (std::vector<int>{1, 2, 3}));
  // The window runs from the first item and later ones do not extend it: 1.0, not 0.2 + 1.0.
  EXPECT_DOUBLE_EQ(batches[0].second, 1.0);
  EXPECT_EQ(batches[1].first, (std::vector<int>{4, 5, 6}));
  // The second round starts at 0.1 + 0.1 + 5.0 = 5.2. The unbatched 6 closes the window at once;
  // otherwise the batch would come at 6.2.
  EXPECT_DOUBLE_EQ(batches[1].second, 5.2);
}

TEST_F(LoopTest, SemaphoreSlotsGoToLiveWaitersOnly) {
  auto result = on_loop([]() -> Awaitable<std::vector<int>> {
    Semaphore sem(1);
    std::vector<int> got;
    auto first = co_await sem.acquire();
    auto cancelled = spawn([&]() -> Awaitable<void> {
      auto p = co_await sem.acquire();
      got.push_back(-1);
    });
    auto second = spawn([&]() -> Awaitable<void> {
      auto p = co_await sem.acquire();
      got.push_back(2);
      co_await sleep(1.0);
    });
    // Gives both tasks time to queue in acquire(), the one to be cancelled ahead of the other.
    // Cancelling before the release means the slot must pass over the dead waiter.
    co_await sleep(0.5);
    cancelled.cancel();
    first.release();
    co_await second.wait();
    got.push_back(sem.available());
    co_return got;
  });
  // A -1 would mean the cancelled task got the slot. The final 1 shows that second gave its permit
  // back on ending.
  EXPECT_EQ(result, (std::vector<int>{2, 1}));
}

TEST_F(LoopTest, EventWaitForTimesOutOrSeesTheSet) {
  auto result = on_loop([&]() -> Awaitable<std::vector<double>> {
    Event e;
    double t0 = clock_.elapsed();
    bool first = co_await e.wait_for(seconds(2.0));
    double timed_out_at = clock_.elapsed() - t0;
    auto setter = spawn([&]() -> Awaitable<void> {
      co_await sleep(0.5);
      e.set();
    });
    bool second = co_await e.wait_for(seconds(2.0));
    co_return std::vector<double>{double(first), timed_out_at, double(second), clock_.elapsed() - t0};
  });
  // The bools are stored as 0 and 1. The second wait ends at 2.0 + 0.5 = 2.5, when the event is
  // set, not at its own limit of 4.0.
  EXPECT_EQ(result, (std::vector<double>{0, 2.0, 1, 2.5}));
}

class ManualClockTest : public LoopTest {
 protected:
  ManualClockTest() : LoopTest(false) {}
};

TEST_F(ManualClockTest, TimeMovesOnlyWhenAdvanced) {
  auto fired = std::make_shared<std::atomic<int>>(0);
  call([fired] {
    spawn([fired]() -> Awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        co_await sleep(10.0);
        ++*fired;
      }
    });
  }).result(10);
  clock_.advance(9.9);
  EXPECT_EQ(*fired, 0);
  clock_.advance(0.1);
  EXPECT_EQ(*fired, 1);
  // Goes from 10 to 35 s past the timers due at 20 and 30. The third sleep is armed only when the
  // second ends, so the task has to run between them within one advance.
  clock_.advance(25.0);
  EXPECT_EQ(*fired, 3);
  EXPECT_DOUBLE_EQ(clock_.elapsed(), 35.0);
}

}  // namespace
}  // namespace ruvela::async
