#pragma once
// Backoff: the shared back-off timer. With inc_ratio 2 and a maximum of 42 the
// waits are 2, 4, 8, 16, 32, 42, 42, … seconds. interrupt() ends a running wait
// at once (the next is then inc_ratio², capped) or, when none runs, makes the
// next wait() return at once.
//
// BatchingQueue<T>: a FIFO whose get_batch() returns the first item together
// with everything that arrived until an unbatched put or window_time passed.
// Loop thread only.

#include <vector>

#include "async/primitives.h"

namespace ruvela::async {

class Backoff {
 public:
  explicit Backoff(double max_wait_time, double inc_ratio = 2.0)
      : max_wait_(max_wait_time), ratio_(inc_ratio), wait_time_(inc_ratio) {}

  // Sleeps the current wait time and grows it; throws Cancelled when the
  // waiting coroutine is cancelled (not when interrupted).
  Awaitable<void> wait();
  void reset();
  void interrupt();
  bool is_waiting() const { return sleeping_; }
  bool will_wait() const { return wait_time_ > 0; }
  double wait_time() const { return wait_time_; }

 private:
  double max_wait_;
  double ratio_;
  double wait_time_;
  bool sleeping_ = false;
  bool interrupted_ = false;
  std::unique_ptr<Timer> timer_;
};

template <class T>
class BatchingQueue {
 public:
  explicit BatchingQueue(double window_time) : window_(window_time) {}

  // Appends; unless `batch`, the waiting get_batch() returns at once.
  void put_nowait(T item, bool batch = false) {
    queue_.put_nowait(std::move(item));
    if (!batch) event_.set();
  }

  std::vector<T> drain() {
    std::vector<T> out;
    while (auto item = queue_.get_nowait()) out.push_back(std::move(*item));
    return out;
  }

  Awaitable<std::vector<T>> get_batch() {
    T first = co_await queue_.get();
    co_await event_.wait_for(seconds(window_));
    event_.clear();
    std::vector<T> out;
    out.push_back(std::move(first));
    for (auto& item : drain()) out.push_back(std::move(item));
    co_return out;
  }

  bool empty() const { return queue_.empty(); }

 private:
  double window_;
  Queue<T> queue_;
  Event event_;
};

}  // namespace ruvela::async
