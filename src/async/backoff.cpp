/*
 * Coroutine waits built on waiter lists and timers: Event and Semaphore park callers in a list and
 * turn an aborted wait into Cancelled, while Backoff sleeps on a Timer it keeps between waits.
 */
#include "async/backoff.h"

#include <algorithm>

namespace ruvela::async {

// ---- Event, Semaphore ----

Awaitable<void> Event::wait() {
  while (!set_) {
    auto [ec] = co_await waiters_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // timed_out comes from another waiter's time limit: wait on.
    if (ec == boost::asio::error::operation_aborted) throw Cancelled{};
  }
}

Awaitable<bool> Event::wait_for(Duration d) {
  if (set_) co_return true;
  // The timer wakes this list's waiters with timed_out; a set() wakes them with success.
  Timer timer;
  // Shared because destroying the timer may leave its handler queued, to run after this
  // coroutine's frame is gone.
  auto timed_out = std::make_shared<bool>(false);
  timer.async_wait(d, [this, timed_out](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    waiters_.wake_all(boost::asio::error::timed_out);
  });
  while (!set_ && !*timed_out) {
    auto [ec] = co_await waiters_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) throw Cancelled{};
  }
  co_return set_;
}

Awaitable<Semaphore::Permit> Semaphore::acquire() {
  // Newcomers queue behind existing waiters instead of overtaking them.
  if (count_ > 0 && waiters_.empty()) {
    --count_;
    co_return Permit(this);
  }
  auto [ec] = co_await waiters_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) throw Cancelled{};
  // release() handed its slot straight to this waiter.
  co_return Permit(this);
}

void Semaphore::release() {
  if (!waiters_.wake_one()) ++count_;
}

// ---- Backoff ----

Awaitable<void> Backoff::wait() {
  // Zero is what interrupt() leaves when nothing sleeps; the wait after this one lasts ratio_
  // again.
  if (wait_time_ <= 0) {
    wait_time_ = ratio_;
    co_return;
  }
  if (!timer_) timer_ = std::make_unique<Timer>();
  sleeping_ = true;
  interrupted_ = false;
  std::exception_ptr error;
  try {
    co_await timer_->wait(seconds(wait_time_));
  } catch (...) {
    error = std::current_exception();
  }
  sleeping_ = false;
  // Also runs after an interruption: with ratio 2, a wait cut short at 16 was reset to 2 and
  // becomes 4 here.
  wait_time_ = std::min(wait_time_ * ratio_, max_wait_);
  if (error && !interrupted_) std::rethrow_exception(error);
}

// The minimum keeps a zero left by interrupt(), so the next wait still returns at once.
void Backoff::reset() { wait_time_ = std::min(wait_time_, ratio_); }

void Backoff::interrupt() {
  if (sleeping_) {
    reset();
    interrupted_ = true;
    timer_->cancel();
  } else {
    wait_time_ = 0;
  }
}

}  // namespace ruvela::async
