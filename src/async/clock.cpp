/*
 * Supplies loop time and timers from the installed TestClock or, without one, from the monotonic
 * clock, optionally sped up by a rate. A Timer hands its wait to whichever source is active. Under
 * a test clock the idle loop calls fire_next() to jump to the earliest deadline, then settle()
 * once nothing is due, which releases threads blocked in advance(). The mutex guards the times and
 * tickets; the timer maps belong to the loop thread.
 */
#include "async/clock.h"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "async/cancelled.h"
#include "async/future.h"

namespace ruvela::async {
namespace {
std::atomic<TestClock*> g_test_clock{nullptr};

// RUVELA_CLOCK_RATE=N (1 to 1000) runs loop time N times faster than real
// time: every delay of the engine shrinks by N. Only for runs of the real
// program under test, which cannot have a TestClock (a process killed and
// started again); unset, or any other value, is real time.
double clock_rate() {
  // Evaluated once, at first use, so later changes to the environment have no effect. Text after
  // the number, as in 10x, gives real time.
  static const double rate = [] {
    const char* text = std::getenv("RUVELA_CLOCK_RATE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    const double r = std::strtod(text, &end);
    return (end && *end == '\0' && r >= 1.0 && r <= 1000.0) ? r : 1.0;
  }();
  return rate;
}
// Scaled time grows from this point: at rate 10, two real seconds after it read as twenty.
const Clock::time_point g_rate_origin = Clock::now();
}  // namespace

Clock::time_point now() {
  if (auto* c = g_test_clock.load(std::memory_order_acquire)) return c->now();
  const double rate = clock_rate();
  if (rate == 1.0) return Clock::now();
  return g_rate_origin + seconds(to_seconds(Clock::now() - g_rate_origin) * rate);
}

Timer::Timer() : real_(executor()) {}

Timer::~Timer() { cancel(); }

void Timer::start_erased(Duration d, Handler handler, boost::asio::cancellation_slot slot) {
  if (auto* c = TestClock::current()) {
    c->add(this, d, std::move(handler), slot);
  } else {
    const double rate = clock_rate();
    // The real delay shrinks by the rate at which now() speeds up: 30 seconds at rate 10 sleep for
    // 3.
    real_.expires_after(rate == 1.0 ? d : seconds(to_seconds(d) / rate));
    real_.async_wait(std::move(handler));
  }
}

void Timer::cancel() {
  if (auto* c = TestClock::current()) c->cancel_owner(this);
  real_.cancel();
}

Awaitable<void> Timer::wait(Duration d) {
  auto [ec] = co_await async_wait(d, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) throw Cancelled{};
}

Awaitable<void> sleep(Duration d) {
  Timer t;
  co_await t.wait(d);
}

// ---- TestClock ----

TestClock::TestClock(bool auto_advance)
    : auto_(auto_advance), origin_(Clock::now()), now_(origin_), limit_(auto_advance ? Clock::time_point::max() : origin_) {
  TestClock* expected = nullptr;
  if (!g_test_clock.compare_exchange_strong(expected, this)) std::abort();
}

TestClock::~TestClock() { g_test_clock.store(nullptr); }

TestClock* TestClock::current() { return g_test_clock.load(std::memory_order_acquire); }

Clock::time_point TestClock::now() const {
  std::lock_guard lk(m_);
  return now_;
}

double TestClock::elapsed() const { return to_seconds(now() - origin_); }

void TestClock::add(Timer* owner, Duration d, boost::asio::any_completion_handler<void(boost::system::error_code)> h,
                    boost::asio::cancellation_slot slot) {
  // A negative delay counts as zero, so no deadline lies before the current time. Equal deadlines
  // keep their insertion order in the multimap.
  auto at = now() + (d.count() > 0 ? d : Duration::zero());
  auto it = timers_.emplace(at, Entry{owner, std::move(h), slot});
  // Multimap iterators stay valid until their own element is erased, so owners_ and the slot
  // handler can both hold one.
  owners_.emplace(owner, it);
  if (slot.is_connected()) {
    slot.emplace<std::function<void(boost::asio::cancellation_type)>>(
        [this, it](boost::asio::cancellation_type) { fire(it, boost::asio::error::operation_aborted); });
  }
}

void TestClock::fire(Timers::iterator it, boost::system::error_code ec) {
  auto [first, last] = owners_.equal_range(it->second.owner);
  for (auto o = first; o != last; ++o) {
    if (o->second == it) {
      owners_.erase(o);
      break;
    }
  }
  Entry e = std::move(it->second);
  timers_.erase(it);
  if (e.slot.is_connected()) e.slot.clear();
  // Queued, not called inline, so a handler cannot change the maps while a caller is still walking
  // them.
  boost::asio::post(executor(), boost::asio::append(std::move(e.handler), ec));
}

void TestClock::cancel_owner(Timer* owner) {
  // Fired in deadline order, as they would come due.
  std::vector<Timers::iterator> pending;
  // Iterators are collected first because fire() erases from the owners_ range walked here.
  auto [first, last] = owners_.equal_range(owner);
  for (auto o = first; o != last; ++o) pending.push_back(o->second);
  std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a->first < b->first; });
  for (auto it : pending) fire(it, boost::asio::error::operation_aborted);
}

bool TestClock::fire_next() {
  if (timers_.empty()) return false;
  auto at = timers_.begin()->first;
  {
    std::lock_guard lk(m_);
    if (at > limit_) return false;
    if (at > now_) now_ = at;
  }
  while (!timers_.empty() && timers_.begin()->first <= at) fire(timers_.begin(), {});
  return true;
}

void TestClock::settle() {
  {
    std::lock_guard lk(m_);
    // With the limit at 5 seconds and the last timer at 3, fire_next() stops at 3 and this covers
    // the rest. Auto mode is left out because its limit is the largest time point.
    if (!auto_ && now_ < limit_) now_ = limit_;
    settled_ = requested_;
  }
  cv_.notify_all();
}

void TestClock::drop_all() {
  // Moved out first: destroying a handler may destroy a Timer, which looks here.
  Timers dropped = std::move(timers_);
  // A moved-from map has no guaranteed content, so it is emptied explicitly.
  timers_.clear();
  owners_.clear();
  for (auto& [at, e] : dropped) {
    if (e.slot.is_connected()) e.slot.clear();
  }
  dropped.clear();
}

void TestClock::advance(Duration d) {
  detail::assert_outside_loop("TestClock::advance");
  std::uint64_t ticket;
  {
    std::lock_guard lk(m_);
    limit_ += d;
    ticket = ++requested_;
  }
  // Wake the loop so that it looks at the new limit.
  if (!post_to_loop([] {})) {
    // No loop took the job, so no settle() would answer the ticket; time moves here instead.
    std::lock_guard lk(m_);
    now_ = limit_;
    return;
  }
  std::unique_lock lk(m_);
  // One settle() can answer several advance() calls, so settled_ may already be past this ticket.
  cv_.wait(lk, [&] { return settled_ >= ticket; });
}

}  // namespace ruvela::async
