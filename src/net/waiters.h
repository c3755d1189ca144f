#pragma once
// Back-off waiters shared by all requests of their owner (loop thread only).
//
// backoff_period = base_time ^ min(max_exp, retries) seconds, where max_exp is
// the logarithm of the maximum wait to base `base_time`: 1 s at zero retries,
// then 1.8, 3.24, 5.832, … with the default base, never above the maximum.
// Every wait goes through the loop's clock, so tests step through it.
//
//   RetryWaiter::wait   clears the event, counts a retry, waits until the
//                       event is set or the period passed, then a random 0-2 s.
//   RetryWaiter::ok     after retries: sets the event (every waiter wakes at
//                       once), resets the count, answers true; else false.
//   RateLimitWaiter::wait  counts a retry, sleeps the period plus 0-2 s.
//   RateLimitWaiter::ok    resets the count.

#include <functional>

#include "async/primitives.h"

namespace ruvela::net {

class BaseWaiter {
 public:
  explicit BaseWaiter(double max_wait, double base_time = 1.8);
  virtual ~BaseWaiter() = default;

  double backoff_period() const;
  // Uniformly random 0 to 2 seconds (replaceable for tests).
  double random_interval() const { return random_(); }
  void set_random(std::function<double()> random) { random_ = std::move(random); }
  int retries() const { return retries_; }

 protected:
  double base_time_;
  double max_exp_;
  int retries_ = 0;
  std::function<double()> random_;
};

class RetryWaiter : public BaseWaiter {
 public:
  using BaseWaiter::BaseWaiter;
  async::Awaitable<void> wait();
  bool ok();

 private:
  async::Event event_;
};

class RateLimitWaiter : public BaseWaiter {
 public:
  using BaseWaiter::BaseWaiter;
  async::Awaitable<void> wait();
  void ok() { retries_ = 0; }
};

}  // namespace ruvela::net
