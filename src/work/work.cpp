#include "work/work.h"

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include "async/clock.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/log_context.h"

namespace ruvela::work {

const GroupVar<std::shared_ptr<spdlog::logger>> WORK_LOGGER{"WORK_LOGGER"};

namespace {

constexpr double kMaxBackoff = 42.0;
constexpr double kBackoffResetAfter = 100.0;
constexpr double kForeverStep = 1000.0;

bool is_network_timeout(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const utils::NetworkTimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// How one run of the body (or of the recovery) ended.
enum class Outcome { returned, retry, drop, complete, cancelled, error };

struct Ended {
  Outcome outcome;
  std::string reason;
  std::exception_ptr error;
};

Ended classify(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Retry& m) {
    return {Outcome::retry, m.reason, nullptr};
  } catch (const Drop& m) {
    return {Outcome::drop, m.reason, nullptr};
  } catch (const Complete& m) {
    return {Outcome::complete, m.reason, nullptr};
  } catch (...) {
    return {async::is_cancellation(e) ? Outcome::cancelled : Outcome::error, {}, e};
  }
}

std::string with_reason(const char* what, const std::string& repr, const std::string& reason) {
  return reason.empty() ? fmt::format("{} {}", what, repr) : fmt::format("{} {} -- {}", what, repr, reason);
}

}  // namespace

// ---- TemplateMap ----

const TemplateMap::Factory* TemplateMap::find(std::type_index kind) const {
  for (const TemplateMap* m = this; m; m = m->base_) {
    if (auto it = m->own_.find(kind); it != m->own_.end()) return &it->second;
  }
  return nullptr;
}

// ---- WorkGroup ----

WorkGroup::WorkGroup(const TemplateMap* templates) : templates_(templates) {
  // A logger that shares the process logger's sinks and level.
  set_var(WORK_LOGGER, std::shared_ptr<spdlog::logger>(&log::logger(), [](spdlog::logger*) {}));
}

WorkGroup::~WorkGroup() = default;

spdlog::logger& WorkGroup::logger() const { return *get_var(WORK_LOGGER); }

WorkGroup::CallbackId WorkGroup::add_callback(const GroupVarBase& key, std::function<void(const std::any&)> cb) {
  auto id = next_callback_++;
  callbacks_[&key].emplace_back(id, std::move(cb));
  return id;
}

void WorkGroup::remove_var_callback(const GroupVarBase& key, CallbackId id) {
  auto it = callbacks_.find(&key);
  if (it == callbacks_.end()) return;
  std::erase_if(it->second, [id](const auto& entry) { return entry.first == id; });
}

void WorkGroup::run_callbacks(const GroupVarBase& key) {
  auto it = callbacks_.find(&key);
  if (it == callbacks_.end()) return;
  // A copy: a callback may add or remove callbacks.
  auto callbacks = it->second;
  const std::any& value = vars_.at(&key);
  for (auto& [id, cb] : callbacks) cb(value);
}

void WorkGroup::throw_unset(const GroupVarBase& key) {
  throw std::logic_error(fmt::format("group variable {} is not set", key.name()));
}

void WorkGroup::throw_no_concrete(std::type_index kind) {
  throw std::logic_error(fmt::format("no concrete work kind for {}", boost::core::demangle(kind.name())));
}

async::Task<bool> WorkGroup::launch(std::shared_ptr<Work> work, Work* parent, std::source_location where) {
  work->group_ = this;
  if (parent) work->parent_ = parent->weak_from_this();
  auto& log = logger();
  if (log.should_log(spdlog::level::debug)) SPDLOG_LOGGER_DEBUG(&log, "INIT {}", work->repr());
  auto task = async::spawn([work] { return work->run_loop(); }, where);
  work->task_ = task;
  task.add_done_callback([work, task] {
    // The second report of a failure, as the task's own completion.
    if (task.cancelled()) return;
    auto e = task.exception();
    if (e) RLOG_LOGGER_ERROR_TRACE(&work->logger(), async::describe(e), "While running {}", work->repr());
  });
  return task;
}

void WorkGroup::add_cancelled_task(std::shared_ptr<async::TaskCore> task) {
  if (task->done()) return;
  auto raw = task;
  cancelled_.insert(task);
  // Ended tasks leave the set as they end.
  raw->add_done_callback([this, weak = std::weak_ptr<async::TaskCore>(raw)] {
    if (auto t = weak.lock()) cancelled_.erase(t);
  });
}

async::Awaitable<void> WorkGroup::wait_cancelled_tasks(double timeout) {
  const auto deadline = async::now() + async::seconds(timeout);
  for (;;) {
    std::vector<std::shared_ptr<async::TaskCore>> pending;
    for (const auto& t : cancelled_) {
      if (!t->done()) pending.push_back(t);
    }
    if (pending.empty()) co_return;
    if (async::now() >= deadline) {
      SPDLOG_LOGGER_INFO(&logger(), "Cancellations of {} tasks wasn't awaited.", pending.size());
      co_return;
    }
    SPDLOG_LOGGER_DEBUG(&logger(), "Waiting for the cancellations of {} tasks", pending.size());
    for (auto& t : pending) {
      double left = async::to_seconds(deadline - async::now());
      if (left <= 0) break;
      co_await t->wait_done_for(left);
    }
  }
}

// ---- Work ----

Work::~Work() = default;

std::string Work::repr() const {
  std::string out(kind_name());
  out += '(';
  append_params(out);
  out += ')';
  return out;
}

void Work::interrupt() {
  interrupted_.set();
  for (auto& w : subtasks_.works()) w->interrupt();
}

async::Awaitable<void> Work::_wait(double delay) { (void)co_await interrupted_.wait_for(async::seconds(delay)); }

async::Awaitable<void> Work::_wait_forever() {
  for (;;) co_await async::sleep(kForeverStep);
}

async::Awaitable<void> Work::_recover_on_error(std::exception_ptr) {
  if (!backoff_) backoff_ = std::make_unique<async::Backoff>(kMaxBackoff);
  if (last_retry_ && async::now() - *last_retry_ > async::seconds(kBackoffResetAfter)) backoff_->reset();
  co_await backoff_->wait();
  last_retry_ = async::now();
}

async::Awaitable<bool> Work::run_loop() {
  auto self = shared_from_this();
  // Held: the group may be given another logger while this work runs.
  const auto logger_hold = group_->get_var(WORK_LOGGER);
  auto& log = *logger_hold;
  const bool debug = log.should_log(spdlog::level::debug);
  Ended end{};
  for (;;) {
    if (debug) SPDLOG_LOGGER_DEBUG(&log, "RUN {}", repr());
    std::exception_ptr raised;
    try {
      co_await _do();
    } catch (...) {
      raised = std::current_exception();
    }
    end = raised ? classify(raised) : Ended{Outcome::returned, {}, nullptr};

    if (end.outcome == Outcome::retry) {
      if (debug) SPDLOG_LOGGER_DEBUG(&log, "{}", with_reason("RETRY", repr(), end.reason));
      continue;
    }
    if (end.outcome != Outcome::error) break;

    RLOG_LOGGER_ERROR_TRACE(&log, async::describe(end.error), "While running {}", repr());
    if (resiliency() == Resiliency::NONE) break;
    if (resiliency() == Resiliency::NETWORK && !is_network_timeout(end.error)) break;

    std::exception_ptr recovery_error;
    try {
      co_await _recover_on_error(end.error);
    } catch (...) {
      recovery_error = std::current_exception();
    }
    if (recovery_error) {
      end = classify(recovery_error);
      if (end.outcome == Outcome::retry) continue;
      break;
    }
  }

  finish();
  switch (end.outcome) {
    case Outcome::returned:
      completed_ = true;
      if (debug) SPDLOG_LOGGER_DEBUG(&log, "COMPLETE {}", repr());
      co_return true;
    case Outcome::complete:
      completed_ = true;
      if (debug) SPDLOG_LOGGER_DEBUG(&log, "{}", with_reason("COMPLETE", repr(), end.reason));
      co_return true;
    case Outcome::drop:
      if (debug) SPDLOG_LOGGER_DEBUG(&log, "{}", with_reason("DROP", repr(), end.reason));
      co_return false;
    case Outcome::cancelled:
      if (debug) SPDLOG_LOGGER_DEBUG(&log, "CANCEL {}", repr());
      throw async::Cancelled{};
    default:
      std::rethrow_exception(end.error);
  }
}

void Work::finish() {
  for (auto& [key, id] : own_callbacks_) group_->remove_var_callback(*key, id);
  own_callbacks_.clear();
  if (!async::is_inside()) return;  // the loop is closing
  // Sub-tasks never outlive the work: cancelled now, awaited by the group.
  for (auto& t : subtasks_.get_all()) {
    t->cancel();
    group_->add_cancelled_task(t);
  }
}

}  // namespace ruvela::work
