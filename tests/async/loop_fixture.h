#pragma once
// A started core loop with an auto-advancing test clock, and a record of what
// reached the loop's error handler.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "async/bridge.h"
#include "async/clock.h"

// ASSERT_* cannot be used in a coroutine.
#ifndef CO_ASSERT_EQ
#define CO_ASSERT_EQ(a, b)         \
  do {                             \
    EXPECT_EQ(a, b);               \
    if (!((a) == (b))) co_return;  \
  } while (0)
#endif
#ifndef CO_ASSERT_TRUE
#define CO_ASSERT_TRUE(a)          \
  do {                             \
    EXPECT_TRUE(a);                \
    if (!(a)) co_return;           \
  } while (0)
#endif

namespace ruvela::async::testing {

class LoopTest : public ::testing::Test {
 protected:
  explicit LoopTest(bool auto_advance = true) : clock_(auto_advance) {}

  void SetUp() override {
    set_error_handler([this](const ErrorReport& r) {
      std::lock_guard lk(m_);
      reports_.push_back({r.message, clock_.elapsed()});
    });
    start();
  }
  void TearDown() override {
    stop();
    set_error_handler(nullptr);
  }

  // Runs the coroutine made by `f` on the loop and waits for its result.
  template <class F>
  auto on_loop(F f) {
    return run(std::move(f)).result(30.0);
  }

  struct Report {
    std::string message;
    double at;  // test-clock seconds
  };
  std::vector<Report> reports() {
    std::lock_guard lk(m_);
    return reports_;
  }

  TestClock clock_;
  std::mutex m_;
  std::vector<Report> reports_;
};

}  // namespace ruvela::async::testing
