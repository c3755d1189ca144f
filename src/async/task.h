#pragma once
// Task<T>: our handle over a coroutine spawned on the core loop. It starts at
// once, may be awaited by any number of coroutines, can be cancelled from
// outside (terminal cancellation through a bound cancellation signal, so the
// awaited operation inside ends and the coroutine unwinds), keeps its result or
// error, runs done-callbacks, and reports an error nobody retrieved within
// kLogDelay seconds through the loop's error handler, exactly once.
// Everything here runs on the loop thread.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>
#include <vector>

#include "async/cancelled.h"
#include "async/loop.h"
#include "async/wait_list.h"

namespace ruvela::async {

// The shared part of every task and pool future, independent of the result type.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore(const char* kind, std::source_location where, bool external);
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  bool done() const { return state_ != State::pending; }
  bool cancelled() const { return state_ == State::cancelled; }
  bool failed() const { return state_ == State::failed; }
  // Requests cancellation; false when already done.
  bool cancel();
  // Runs `fn` once the task is done (at once when it already is).
  void add_done_callback(std::function<void()> fn);
  // The error (Cancelled for a cancelled task), null on success; marks it retrieved.
  std::exception_ptr exception();
  // Suspends until done; throws Cancelled when the waiting coroutine is cancelled.
  Awaitable<void> wait_done();
  // Waits at most `d` seconds of loop time; true when the task is done.
  Awaitable<bool> wait_done_for(double d);

  // Completion (loop thread, once; later calls are ignored).
  void finish(std::exception_ptr e);
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  WaitList& waiters() { return waiters_; }
  std::string origin() const;

  // Registry of pending tasks, used when the loop stops.
  static std::size_t pending_count();
  static void cancel_all();

 private:
  enum class State { pending, succeeded, failed, cancelled };
  void schedule_report();

  const char* kind_;
  std::source_location where_;
  bool external_;
  State state_ = State::pending;
  bool retrieved_ = false;
  std::exception_ptr error_;
  boost::asio::cancellation_signal signal_;
  WaitList waiters_;
  std::vector<std::function<void()>> callbacks_;
  TaskCore* prev_ = nullptr;
  TaskCore* next_ = nullptr;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<T> value;
};
template <>
class TaskState<void> final : public TaskCore {
 public:
  using TaskCore::TaskCore;
};

template <class T = void>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<TaskState<T>> s) : s_(std::move(s)) {}

  bool valid() const { return s_ != nullptr; }
  bool done() const { return s_->done(); }
  bool cancelled() const { return s_->cancelled(); }
  bool cancel() const { return s_->cancel(); }
  void add_done_callback(std::function<void()> fn) const { s_->add_done_callback(std::move(fn)); }
  std::exception_ptr exception() const { return s_->exception(); }

  // Waits for the task's end and returns its value or rethrows its error
  // (Cancelled when it was cancelled). Cancelling the waiter ends only the
  // wait; the task goes on.
  Awaitable<T> wait() const {
    auto s = s_;
    while (!s->done()) {
      auto [ec] = co_await s->waiters().async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      // timed_out comes from another waiter's time limit: wait on.
      if (ec == boost::asio::error::operation_aborted) throw Cancelled{};
    }
    co_return result_of(*s);
  }

  // The result of a task that is done; rethrows its error.
  T result() const {
    assert(s_->done());
    return result_of(*s_);
  }

  // Waits at most `d` seconds for the end; true when done (the task goes on otherwise).
  Awaitable<bool> wait_for(double d) const { return s_->wait_done_for(d); }

  TaskCore& core() const { return *s_; }

 private:
  static T result_of(TaskState<T>& s) {
    if (auto e = s.exception()) std::rethrow_exception(e);
    if constexpr (std::is_void_v<T>) return;
    else if constexpr (std::is_copy_constructible_v<T>) return *s.value;
    else return std::move(*s.value);
  }

  std::shared_ptr<TaskState<T>> s_;
};

namespace detail {
template <class A>
struct awaitable_value;
template <class T, class E>
struct awaitable_value<boost::asio::awaitable<T, E>> {
  using type = T;
};

template <class T>
auto completion(std::shared_ptr<TaskState<T>> s) {
  if constexpr (std::is_void_v<T>) {
    return [s](std::exception_ptr e) { s->finish(e); };
  } else {
    return [s](std::exception_ptr e, T v) {
      if (!e) s->value.emplace(std::move(v));
      s->finish(e);
    };
  }
}
}  // namespace detail

// Spawns a coroutine as a task (loop thread only). The coroutine is given
// either as an awaitable or as a function returning one; a function is kept
// alive (with its captures) until the coroutine ends.
template <class T>
Task<T> spawn(Awaitable<T> aw, std::source_location where = std::source_location::current()) {
  assert(is_inside());
  auto s = std::make_shared<TaskState<T>>("Task", where, false);
  auto slot = s->slot();
  boost::asio::co_spawn(executor(), std::move(aw), boost::asio::bind_cancellation_slot(slot, detail::completion<T>(s)));
  return Task<T>(std::move(s));
}

template <class F>
  requires std::is_invocable_v<F>
auto spawn(F f, std::source_location where = std::source_location::current()) {
  using T = typename detail::awaitable_value<std::invoke_result_t<F>>::type;
  assert(is_inside());
  auto s = std::make_shared<TaskState<T>>("Task", where, false);
  auto slot = s->slot();
  boost::asio::co_spawn(executor(), std::move(f), boost::asio::bind_cancellation_slot(slot, detail::completion<T>(s)));
  return Task<T>(std::move(s));
}

}  // namespace ruvela::async
