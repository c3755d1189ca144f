#pragma once
// Bridges between the core loop and other threads.
//
//   run(f)      any thread: runs the coroutine f() as a task on the loop; returns a Future.
//   call(f, a…) any thread: runs the plain function on the loop; returns a Future.
//   send(f)     any thread, also before the loop exists: fire and forget; failures are
//               reported like those of any task.
//   exec(f)     loop thread: runs the blocking function on a pool worker; returns a Task
//               (kind "Future") to await.
//
// A managed operation is a coroutine function with two forms: loop code awaits it,
// other threads call blocking(f), which waits until the deadline of the current
// AutoResult scope (forever outside one) and returns the result itself. Calling
// the blocking form on the loop thread is a programming error and aborts.

#include <optional>
#include <source_location>
#include <type_traits>

#include "async/future.h"
#include "async/task.h"

namespace ruvela::async {

template <class F>
auto run(F f) {
  using T = typename detail::awaitable_value<std::invoke_result_t<F>>::type;
  Promise<T> p;
  auto fut = p.future();
  post_to_loop([p, f = std::move(f)]() mutable {
    auto t = spawn(std::move(f));
    t.add_done_callback([p, t] {
      if (auto e = t.exception()) p.set_exception(e);
      else if constexpr (std::is_void_v<T>) p.set_value();
      else p.set_value(t.result());
    });
  });
  return fut;
}

template <class F, class... A>
auto call(F f, A... args) {
  using R = std::invoke_result_t<F, A...>;
  Promise<R> p;
  auto fut = p.future();
  post_to_loop([p, f = std::move(f), ... args = std::move(args)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f(std::move(args)...);
        p.set_value();
      } else {
        p.set_value(f(std::move(args)...));
      }
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  });
  return fut;
}

template <class F>
void send(F f) {
  auto shared = std::make_shared<F>(std::move(f));
  detail::send_job([shared] { (void)spawn([shared] { return (*shared)(); }); });
}

template <class F>
auto exec(F f, std::source_location where = std::source_location::current()) {
  using R = std::invoke_result_t<F>;
  assert(is_inside());
  auto s = std::make_shared<TaskState<R>>("Future", where, true);
  detail::external_begin();
  boost::asio::post(pool(), [s, f = std::move(f)]() mutable {
    std::exception_ptr e;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> v;
    try {
      if constexpr (std::is_void_v<R>) f();
      else v.emplace(f());
    } catch (...) {
      e = std::current_exception();
    }
    bool posted = post_to_loop([s, e, v = std::move(v)]() mutable {
      detail::external_end();
      if constexpr (!std::is_void_v<R>) {
        if (!e) s->value.emplace(std::move(*v));
      }
      s->finish(e);
    });
    if (!posted) detail::external_end();
  });
  return Task<R>(std::move(s));
}

// Scope (per thread) in which blocking() waits at most until now + timeout.
class AutoResult {
 public:
  explicit AutoResult(double timeout = 10000.0);
  ~AutoResult();
  AutoResult(const AutoResult&) = delete;
  AutoResult& operator=(const AutoResult&) = delete;

  // Seconds left in the innermost scope of this thread; absent outside any scope.
  static std::optional<double> remaining();

 private:
  bool prev_active_;
  std::chrono::steady_clock::time_point prev_deadline_;
};

template <class F>
auto blocking(F f) {
  detail::assert_outside_loop("blocking");
  auto remaining = AutoResult::remaining();
  if (remaining && *remaining < 0) *remaining = 0;
  return run(std::move(f)).result(remaining);
}

}  // namespace ruvela::async
