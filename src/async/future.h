#pragma once
// Cross-thread results: a Promise is fulfilled on the core loop, its Future is
// waited on by another thread with a blocking `result(timeout)`. A promise that
// is dropped unfulfilled (its work never ran because the loop closed) breaks
// its future with LoopClosed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace ruvela::async {

// A blocking wait on a cross-thread future ran out of time; the work goes on.
struct TimeoutError : std::runtime_error {
  TimeoutError() : std::runtime_error("timed out waiting for the core loop") {}
};

// The work could not run or finish because the core loop does not exist or closed.
struct LoopClosed : std::runtime_error {
  LoopClosed() : std::runtime_error("the core loop is not running") {}
};

namespace detail {
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
// Aborts with a clear message when a blocking wait is attempted on the loop thread.
void assert_outside_loop(const char* what);

template <class T>
struct FutureState {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> ready{false};  // mirrors `done` for the lock-free spin in result()
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;

  template <class... V>
  void set(std::exception_ptr e, V&&... v) {
    {
      std::lock_guard lk(m);
      if (done) return;
      done = true;
      ready.store(true, std::memory_order_release);
      error = e;
      if (!e) {
        if constexpr (std::is_void_v<T>) value.emplace(true);
        else value.emplace(std::forward<V>(v)...);
      }
    }
    cv.notify_all();
  }
};
}  // namespace detail

template <class T>
class Future {
 public:
  Future() = default;
  explicit Future(std::shared_ptr<detail::FutureState<T>> s) : s_(std::move(s)) {}

  bool valid() const { return s_ != nullptr; }

  bool ready() const {
    std::lock_guard lk(s_->m);
    return s_->done;
  }

  // Blocks until the result is there (or `timeout` seconds passed: TimeoutError).
  // Returns the value or rethrows the work's error. Never call it on the loop thread.
  T result(std::optional<double> timeout = std::nullopt) {
    detail::assert_outside_loop("Future::result");
    // Most loop round trips take a few microseconds: spin briefly before sleeping,
    // which saves the waiting thread a wake-up.
    for (int i = 0; i < 2000 && !s_->ready.load(std::memory_order_acquire); ++i) detail::spin_pause();
    std::unique_lock lk(s_->m);
    if (timeout) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(*timeout));
      if (!s_->cv.wait_until(lk, deadline, [&] { return s_->done; })) throw TimeoutError();
    } else {
      s_->cv.wait(lk, [&] { return s_->done; });
    }
    if (s_->error) std::rethrow_exception(s_->error);
    if constexpr (!std::is_void_v<T>) return *s_->value;
  }

 private:
  std::shared_ptr<detail::FutureState<T>> s_;
};

// Copyable handle; the last copy dropped unfulfilled breaks the future.
template <class T>
class Promise {
  struct Breaker {
    explicit Breaker(std::shared_ptr<detail::FutureState<T>> st) : s(std::move(st)) {}
    Breaker(const Breaker&) = delete;
    std::shared_ptr<detail::FutureState<T>> s;
    ~Breaker() { s->set(std::make_exception_ptr(LoopClosed())); }
  };

 public:
  Promise() : s_(std::make_shared<detail::FutureState<T>>()), breaker_(std::make_shared<Breaker>(s_)) {}

  Future<T> future() const { return Future<T>(s_); }

  template <class... V>
  void set_value(V&&... v) const { s_->set(nullptr, std::forward<V>(v)...); }
  void set_exception(std::exception_ptr e) const { s_->set(e); }

 private:
  std::shared_ptr<detail::FutureState<T>> s_;
  std::shared_ptr<Breaker> breaker_;
};

}  // namespace ruvela::async
