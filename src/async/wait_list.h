#pragma once
// Coroutines suspended on the loop until something wakes them. Each waiter
// completes with success when woken and with operation_aborted when its own
// operation is cancelled (per-operation cancellation slot). Loop thread only.
// The building block of Event, Queue, Semaphore and Task.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <list>

#include "async/loop.h"

namespace ruvela::async {

class WaitList {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() {
    // With the loop gone (objects destroyed at process exit) there is nobody to
    // resume: the handlers are simply dropped.
    if (!detail::context()) return;
    wake_all(boost::asio::error::operation_aborted);
  }

  template <class Token>
  auto async_wait(Token&& token) {
    auto init = [this](auto handler) { this->add(std::move(handler)); };
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(init, token);
  }

  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }

  // Wakes the oldest waiter; false when there is none.
  bool wake_one(boost::system::error_code ec = {}) {
    if (waiters_.empty()) return false;
    complete(waiters_.begin(), ec);
    return true;
  }

  void wake_all(boost::system::error_code ec = {}) {
    while (!waiters_.empty()) complete(waiters_.begin(), ec);
  }

 private:
  struct Waiter {
    Handler handler;
    boost::asio::cancellation_slot slot;
  };
  using Iter = std::list<Waiter>::iterator;

  struct Canceller {
    WaitList* list;
    Iter it;
    void operator()(boost::asio::cancellation_type) { list->complete(it, boost::asio::error::operation_aborted); }
  };

  template <class H>
  void add(H&& handler) {
    // The slot comes from the handler itself, before it is type-erased.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    waiters_.push_back(Waiter{Handler(std::forward<H>(handler)), slot});
    auto it = std::prev(waiters_.end());
    if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{this, it});
  }

  void complete(Iter it, boost::system::error_code ec) {
    Waiter w = std::move(*it);
    waiters_.erase(it);
    if (w.slot.is_connected()) w.slot.clear();
    boost::asio::post(executor(), boost::asio::append(std::move(w.handler), ec));
  }

  std::list<Waiter> waiters_;
};

}  // namespace ruvela::async
