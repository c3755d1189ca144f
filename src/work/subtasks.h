#pragma once
// SubTasks: a work's child tasks and their associations (key -> value), with an
// index from key and value to tasks. A task leaves by itself when it ends.
// Loop thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/task.h"

namespace ruvela::work {

class Work;

using AssocValue = std::variant<std::int64_t, std::string>;
using Assoc = std::map<std::string, AssocValue>;

// Called (on the loop) when a task ends; only the one matching how it ended.
struct SubTaskCallbacks {
  std::function<void()> on_cancel;
  std::function<void(std::exception_ptr)> on_error;
  std::function<void()> on_result;
};

class SubTasks {
 public:
  using TaskPtr = std::shared_ptr<async::TaskCore>;

  SubTasks();
  SubTasks(const SubTasks&) = delete;
  SubTasks& operator=(const SubTasks&) = delete;

  // Adds (or re-adds, merging associations, new values winning) a task. `work`
  // is the task's work, when it runs one.
  void add(TaskPtr task, Assoc assoc = {}, SubTaskCallbacks callbacks = {}, std::weak_ptr<Work> work = {});
  template <class T>
  void add(const async::Task<T>& task, Assoc assoc = {}, SubTaskCallbacks callbacks = {}, std::weak_ptr<Work> work = {}) {
    add(core_ptr(task), std::move(assoc), std::move(callbacks), std::move(work));
  }
  void discard(const async::TaskCore* task);

  std::optional<TaskPtr> get_by(const std::string& key, const AssocValue& value) const;
  std::vector<TaskPtr> get_all() const;
  std::vector<std::pair<TaskPtr, Assoc>> get_all_with_assoc() const;
  std::vector<TaskPtr> get_all_per(const std::string& key) const;
  // Tasks under key=value, and for each that runs a work, the same query on its sub-tasks.
  std::vector<TaskPtr> get_all_by(const std::string& key, const AssocValue& value) const;
  bool has_assoc(const std::string& key) const;
  std::optional<AssocValue> get_assoc(const async::TaskCore* task, const std::string& key) const;
  std::vector<std::shared_ptr<Work>> works() const;
  // The works of the tasks under key=value (this set only), oldest first;
  // costs the size of the answer, not of the set.
  std::vector<std::shared_ptr<Work>> works_by(const std::string& key, const AssocValue& value) const;
  // The oldest work under key=value whose task has not ended and that
  // `accept` takes (every one without it), or null.
  std::shared_ptr<Work> first_pending_work(const std::string& key, const AssocValue& value,
                                           const std::function<bool(const Work&)>& accept = {}) const;
  bool empty() const;
  std::size_t size() const;

  // Waits until no task is left, including tasks added meanwhile.
  async::Awaitable<void> join();

 private:
  template <class T>
  static TaskPtr core_ptr(const async::Task<T>& t) {
    return t.core().shared_from_this();
  }
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ruvela::work
