/*
 * Computes growing delays and suspends callers for them. The retry count is shared by all callers
 * of one waiter, so concurrent failures lengthen the delay together until ok() resets it.
 */
#include "net/waiters.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace ruvela::net {
namespace {

double uniform_0_2() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 2.0)(gen);
}

}  // namespace

// With a base of 1.8 and a maximum of 60 the exponent stops at about 6.97, so the sixth retry
// gives 34 s and later ones 60 s. Capping the exponent also keeps std::pow from overflowing.
BaseWaiter::BaseWaiter(double max_wait, double base_time)
    : base_time_(base_time), max_exp_(std::log(max_wait) / std::log(base_time)), random_(uniform_0_2) {}

double BaseWaiter::backoff_period() const {
  return std::pow(base_time_, std::min(max_exp_, static_cast<double>(retries_)));
}

async::Awaitable<void> RetryWaiter::wait() {
  // An event still set by an earlier ok() would end this wait at once.
  event_.clear();
  ++retries_;
  const auto period = async::seconds(backoff_period());
  co_await event_.wait_for(period);
  // Spreads out callers that one ok() woke together.
  const auto extra = async::seconds(random_interval());
  co_await async::sleep(extra);
}

bool RetryWaiter::ok() {
  if (retries_ == 0) return false;
  event_.set();
  retries_ = 0;
  return true;
}

async::Awaitable<void> RateLimitWaiter::wait() {
  ++retries_;
  const auto period = async::seconds(backoff_period() + random_interval());
  co_await async::sleep(period);
}

}  // namespace ruvela::net
