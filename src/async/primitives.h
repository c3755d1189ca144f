#pragma once
// Asynchronous primitives of the loop: Event, Queue<T>, Semaphore. Each wait
// is an Asio operation that honours per-operation cancellation (throwing
// Cancelled), so cancellation and time-outs compose. Loop thread only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <optional>
#include <memory>

#include "async/cancelled.h"
#include "async/clock.h"
#include "async/wait_list.h"

namespace ruvela::async {

class Event {
 public:
  bool is_set() const { return set_; }
  void set() {
    set_ = true;
    waiters_.wake_all();
  }
  void clear() { set_ = false; }

  Awaitable<void> wait();
  // Waits at most `d`; true when the event was set.
  Awaitable<bool> wait_for(Duration d);

 private:
  bool set_ = false;
  WaitList waiters_;
};

template <class T>
class Queue {
 public:
  void put_nowait(T item) {
    items_.push_back(std::move(item));
    getters_.wake_one();
  }

  // Waits for an item and takes the oldest.
  Awaitable<T> get() {
    while (items_.empty()) {
      auto [ec] = co_await getters_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) throw Cancelled{};
    }
    T item = std::move(items_.front());
    items_.pop_front();
    // Another item may be waiting for the next getter.
    if (!items_.empty()) getters_.wake_one();
    co_return item;
  }

  std::optional<T> get_nowait() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

 private:
  std::deque<T> items_;
  WaitList getters_;
};

// A counting semaphore. A slot is handed straight to the oldest waiter; a
// waiter cancelled before it got a slot takes none, and a slot granted to a
// waiter that unwinds because of cancellation returns through its Permit.
class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Semaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->release();
    }

   private:
    Semaphore* s_ = nullptr;
  };

  explicit Semaphore(int count) : count_(count) {}

  Awaitable<Permit> acquire();
  void release();
  int available() const { return count_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  int count_;
  WaitList waiters_;
};

}  // namespace ruvela::async
