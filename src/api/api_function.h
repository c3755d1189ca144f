#pragma once
// APIFunction: a late-bound internal API function. Its owner provides the
// implementation once during start-up (any thread, also before the core loop
// exists); callers anywhere call it and wait, without a time limit, until it
// is provided. An asynchronous implementation runs on the loop; a plain one on
// the worker pool. Later provide() calls are ignored. Errors reach the caller
// unchanged.
//
//   inline api::APIFunction<int(std::string)> get_answer{"get_answer"};
//   get_answer.provide([](std::string q) -> Awaitable<int> { co_return 42; });
//   int a = co_await get_answer("q");           // on the loop
//   int b = get_answer.blocking("q");           // on another thread

#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "async/bridge.h"
#include "async/primitives.h"

namespace ruvela::api {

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

  void provide(Async impl) { install(Impl{std::move(impl), nullptr}); }
  void provide_plain(Plain impl) { install(Impl{nullptr, std::move(impl)}); }

  // Loop thread: waits for the implementation, then runs it.
  async::Awaitable<R> operator()(A... args) {
    while (!impl_) co_await provided_.wait();
    if (impl_->async_fn) co_return co_await impl_->async_fn(std::move(args)...);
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
  // Loop thread: forgets the implementation (its provider is going away);
  // later calls wait until another one is provided.
  void withdraw() {
    impl_.reset();
    provided_.clear();
  }

 private:
  struct Impl {
    Async async_fn;
    Plain plain_fn;
  };

  void install(Impl impl) {
    async::detail::send_job([this, impl = std::move(impl)]() mutable {
      if (impl_) return;  // the first implementation counts
      impl_ = std::move(impl);
      provided_.set();
    });
  }

  const char* name_;
  std::optional<Impl> impl_;  // loop thread only
  async::Event provided_;     // loop thread only
};

}  // namespace ruvela::api
