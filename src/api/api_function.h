#pragma once
// APIFunction: a late-bound internal API function. Its owner provides the
// implementation during start-up (any thread, also before the core loop
// exists) and keeps the Provision handle it gets back; destroying the handle
// withdraws the implementation, so an owner that goes away takes its
// implementation (and whatever it points to) with it, and a later owner can
// provide anew. Callers anywhere call the function and wait, without a time
// limit, until it is provided. An asynchronous implementation runs on the
// loop; a plain one on the worker pool. While one is provided, further
// provide() calls are ignored (their handles withdraw nothing). Errors reach
// the caller unchanged.
//
//   inline api::APIFunction<int(std::string)> get_answer{"get_answer"};
//   api::Provision p = get_answer.provide([](std::string q) -> Awaitable<int> { co_return 42; });
//   int a = co_await get_answer("q");           // on the loop
//   int b = get_answer.blocking("q");           // on another thread

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "async/bridge.h"
#include "async/primitives.h"

namespace ruvela::api {

// The hold of one provided implementation: destroying it (or reset()) withdraws
// the implementation when it is still the one in place. Move-only; any thread
// (the withdrawal runs on the loop: at once there, sent there otherwise).
class [[nodiscard]] Provision {
 public:
  Provision() = default;
  explicit Provision(std::function<void()> withdraw) : withdraw_(std::move(withdraw)) {}
  Provision(Provision&& other) noexcept : withdraw_(std::exchange(other.withdraw_, nullptr)) {}
  Provision& operator=(Provision&& other) noexcept {
    if (this != &other) {
      reset();
      withdraw_ = std::exchange(other.withdraw_, nullptr);
    }
    return *this;
  }
  Provision(const Provision&) = delete;
  Provision& operator=(const Provision&) = delete;
  ~Provision() { reset(); }

  void reset() {
    if (auto withdraw = std::exchange(withdraw_, nullptr)) withdraw();
  }

 private:
  std::function<void()> withdraw_;
};

template <class Sig>
class APIFunction;

template <class R, class... A>
class APIFunction<R(A...)> {
 public:
  using Async = std::function<async::Awaitable<R>(A...)>;
  using Plain = std::function<R(A...)>;

  explicit APIFunction(const char* name) : name_(name) {}
  APIFunction(const APIFunction&) = delete;
  APIFunction& operator=(const APIFunction&) = delete;

  const char* name() const { return name_; }

  Provision provide(Async impl) { return install(Impl{std::move(impl), nullptr, 0}); }
  Provision provide_plain(Plain impl) { return install(Impl{nullptr, std::move(impl), 0}); }

  // Loop thread: waits for the implementation, then runs it. A call that
  // started keeps its implementation alive even if it is withdrawn meanwhile.
  async::Awaitable<R> operator()(A... args) {
    while (!impl_) co_await provided_.wait();
    if (impl_->async_fn) {
      auto fn = impl_->async_fn;
      co_return co_await fn(std::move(args)...);
    }
    // Named before awaiting: g++ 12 mishandles capturing temporaries inside co_await.
    auto job = [fn = impl_->plain_fn, packed = std::make_tuple(std::move(args)...)]() mutable {
      return std::apply(fn, std::move(packed));
    };
    auto task = async::exec(std::move(job));
    co_return co_await task.wait();
  }

  // Other threads: the blocking form (bounded by the current AutoResult scope).
  R blocking(A... args) {
    auto call = [this, packed = std::make_tuple(std::move(args)...)]() mutable {
      return std::apply([this](auto&&... a) { return (*this)(std::move(a)...); }, std::move(packed));
    };
    return async::blocking(std::move(call));
  }

  // Loop thread: whether an implementation is there.
  bool is_provided() const { return impl_.has_value(); }

 private:
  struct Impl {
    Async async_fn;
    Plain plain_fn;
    std::uint64_t id;
  };

  Provision install(Impl impl) {
    const std::uint64_t id = next_id_.fetch_add(1) + 1;
    impl.id = id;
    async::detail::send_job([this, impl = std::move(impl)]() mutable {
      if (impl_) return;  // one is in place: it counts
      impl_ = std::move(impl);
      provided_.set();
    });
    return Provision([this, id] {
      auto withdraw = [this, id] {
        if (!impl_ || impl_->id != id) return;  // ignored, or withdrawn already
        // Later calls wait until another implementation is provided.
        impl_.reset();
        provided_.clear();
      };
      // On the loop, or without a loop (nothing else touches the slot then):
      // withdrawn at once, so that the next loop does not find it. From
      // another thread: withdrawn on the loop, and waited for, since the
      // function may go right after its provision (a test's local one).
      if (!async::detail::context() || async::is_inside()) {
        withdraw();
      } else {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        async::detail::send_job([withdraw = std::move(withdraw), done] {
          withdraw();
          done->set_value();
        });
        finished.wait_for(std::chrono::seconds(10));
      }
    });
  }

  const char* name_;
  std::atomic<std::uint64_t> next_id_{0};
  std::optional<Impl> impl_;  // loop thread only
  async::Event provided_;     // loop thread only
};

}  // namespace ruvela::api
