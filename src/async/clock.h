#pragma once
// The one clock of every delay in the system (back-off, settle times, polling,
// stall limits). In production it is the monotonic clock. Tests install a
// TestClock: time then moves only when the loop is idle, jumping straight to
// the next timer (auto mode) or up to a limit the test raises by hand
// (advance), so no test sleeps through a real delay.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

#include "async/loop.h"

namespace ruvela::async {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

inline Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
inline double to_seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Loop time: the test clock's when one is installed, else the monotonic clock.
Clock::time_point now();

class TestClock;

// A one-shot timer of the loop. Loop thread only.
class Timer {
 public:
  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Waits `d`; throws Cancelled when cancel() is called or the awaiting
  // coroutine is cancelled.
  Awaitable<void> wait(Duration d);

  // Ends the pending wait (its handler gets operation_aborted).
  void cancel();

  // Callback form: `token` receives error_code (success when the time passed).
  template <class Token>
  auto async_wait(Duration d, Token&& token) {
    auto init = [this, d](auto handler) { this->start(d, std::move(handler)); };
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(init, token);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  template <class H>
  void start(Duration d, H&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    start_erased(d, Handler(std::forward<H>(handler)), slot);
  }
  void start_erased(Duration d, Handler handler, boost::asio::cancellation_slot slot);

  boost::asio::steady_timer real_;
};

// Sleeps `d` of loop time; throws Cancelled when cancelled.
Awaitable<void> sleep(Duration d);
inline Awaitable<void> sleep(double s) { return sleep(seconds(s)); }

// Installs itself for the loops started while it lives (one at a time).
class TestClock {
 public:
  explicit TestClock(bool auto_advance = true);
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  Clock::time_point now() const;
  // Seconds of test time since the clock was installed.
  double elapsed() const;

  // Manual mode, any thread but the loop's: lets time run `d` further, then
  // waits until the loop is idle with every timer due by then fired.
  void advance(Duration d);
  void advance(double s) { advance(seconds(s)); }

  // The clock installed now, or null.
  static TestClock* current();

  // Used by the loop and Timer (loop thread).
  struct Entry {
    Timer* owner;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    boost::asio::cancellation_slot slot;
  };
  using Timers = std::multimap<Clock::time_point, Entry>;
  void add(Timer* owner, Duration d, boost::asio::any_completion_handler<void(boost::system::error_code)> h,
           boost::asio::cancellation_slot slot);
  void cancel_owner(Timer* owner);
  // Fires the timers due at the earliest deadline within the limit; false when none.
  bool fire_next();
  // The loop found nothing to do: time catches up with the limit.
  void settle();
  // The loop closes: pending timers are dropped without firing.
  void drop_all();

 private:
  void fire(Timers::iterator it, boost::system::error_code ec);

  const bool auto_;
  const Clock::time_point origin_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  Clock::time_point now_;
  Clock::time_point limit_;
  std::uint64_t requested_ = 0;
  std::uint64_t settled_ = 0;
  Timers timers_;  // loop thread only
  // The pending timers of each owner, so that a Timer's end (each sleep's)
  // does not walk every pending timer.
  std::unordered_multimap<const Timer*, Timers::iterator> owners_;  // loop thread only
};

}  // namespace ruvela::async
