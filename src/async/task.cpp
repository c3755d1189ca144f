#include "async/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "async/clock.h"

namespace ruvela::async {

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Cancelled&) {
    return true;
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace {
// Pending tasks, as an intrusive list; touched on the loop thread only.
TaskCore* g_head = nullptr;
std::size_t g_pending = 0;
}  // namespace

TaskCore::TaskCore(const char* kind, std::source_location where, bool external)
    : kind_(kind), where_(where), external_(external) {
  next_ = g_head;
  if (g_head) g_head->prev_ = this;
  g_head = this;
  ++g_pending;
}

TaskCore::~TaskCore() {
  if (state_ == State::pending) {
    // Only possible when the loop is destroyed with the coroutine still suspended.
    if (prev_) prev_->next_ = next_;
    else if (g_head == this) g_head = next_;
    if (next_) next_->prev_ = prev_;
    --g_pending;
    if (log_destroy_pending()) report_error({fmt::format("{} was destroyed but it is pending!", kind_), nullptr, origin()});
  }
}

std::string TaskCore::origin() const {
  return fmt::format("{}:{} in {}", where_.file_name(), where_.line(), where_.function_name());
}

bool TaskCore::cancel() {
  if (done()) return false;
  if (external_) {
    // A pool call cannot be interrupted: the future is cancelled at once and the
    // worker's result, when it comes, is dropped.
    finish(std::make_exception_ptr(Cancelled{}));
  } else {
    signal_.emit(boost::asio::cancellation_type::terminal);
  }
  return true;
}

void TaskCore::add_done_callback(std::function<void()> fn) {
  if (done()) {
    boost::asio::post(executor(), std::move(fn));
    return;
  }
  callbacks_.push_back(std::move(fn));
}

std::exception_ptr TaskCore::exception() {
  retrieved_ = true;
  return error_;
}

Awaitable<void> TaskCore::wait_done() {
  auto self = shared_from_this();
  while (!done()) {
    auto [ec] = co_await waiters_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // timed_out comes from another waiter's time limit: wait on.
    if (ec == boost::asio::error::operation_aborted) throw Cancelled{};
  }
}

Awaitable<bool> TaskCore::wait_done_for(double d) {
  auto self = shared_from_this();
  if (done()) co_return true;
  Timer timer;
  auto timed_out = std::make_shared<bool>(false);
  timer.async_wait(seconds(d), [self, timed_out](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    self->waiters_.wake_all(boost::asio::error::timed_out);
  });
  while (!done() && !*timed_out) {
    auto [ec] = co_await waiters_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) throw Cancelled{};
  }
  co_return done();
}

void TaskCore::finish(std::exception_ptr e) {
  if (done()) return;
  if (is_cancellation(e)) {
    state_ = State::cancelled;
    error_ = std::make_exception_ptr(Cancelled{});
  } else if (e) {
    state_ = State::failed;
    error_ = e;
  } else {
    state_ = State::succeeded;
  }
  if (prev_) prev_->next_ = next_;
  else if (g_head == this) g_head = next_;
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  --g_pending;

  waiters_.wake_all();
  auto callbacks = std::move(callbacks_);
  for (auto& cb : callbacks) cb();
  if (state_ == State::failed) schedule_report();
}

void TaskCore::schedule_report() {
  auto timer = std::make_shared<Timer>();
  timer->async_wait(seconds(kLogDelay), [timer, self = shared_from_this()](boost::system::error_code ec) {
    if (self->retrieved_) return;
    self->retrieved_ = true;
    auto message = ec ? fmt::format("{} exception was never retrieved", self->kind_)
                      : fmt::format("{} exception was never retrieved after {:.1f} seconds", self->kind_, kLogDelay);
    report_error({std::move(message), self->error_, self->origin()});
  });
}

std::size_t TaskCore::pending_count() { return g_pending; }

void TaskCore::cancel_all() {
  std::vector<std::shared_ptr<TaskCore>> all;
  for (auto* t = g_head; t; t = t->next_) {
    if (auto sp = t->weak_from_this().lock()) all.push_back(std::move(sp));
  }
  for (auto& t : all) t->cancel();
}

}  // namespace ruvela::async
