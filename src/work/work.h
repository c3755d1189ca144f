#pragma once
// Works and work groups: the task model of the engine.
//
// A Work is a task on the core loop with declared parameters (a described
// `Params` struct whose fields are Param<T>, so none can be left out), a body
// `_do` that may run again after an error, and the marks Drop, Complete and
// Retry. A work is owned by its running coroutine; its group is passed
// explicitly: `group.start<Kind>({.a = 1})`, or `start<Kind>(…)` from inside a
// work, which makes the new work its child. Awaiting the returned task gives
// true (completed) or false (dropped), rethrows its error, or Cancelled.
// Keep the parameters out of a co_await expression (g++ 12 destroys such
// temporaries twice): `auto t = start<Kind>({…}); co_await t.wait();`.
//
// A WorkGroup holds shared objects under typed GroupVar keys (callbacks fire on
// every set), maps abstract work kinds to a provider's concrete kinds
// (TemplateMap), collects cancelled sub-tasks for shutdown, and carries a Hub.
// Everything here runs on the loop thread.

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <spdlog/logger.h>

#include <any>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "async/backoff.h"
#include "async/task.h"
#include "utils/records.h"
#include "work/hub.h"
#include "work/marks.h"
#include "work/subtasks.h"

namespace ruvela::work {

class Work;
class WorkGroup;

// A typed key of a group's variables; its identity is its only property.
class GroupVarBase {
 public:
  explicit GroupVarBase(const char* name) : name_(name) {}
  GroupVarBase(const GroupVarBase&) = delete;
  GroupVarBase& operator=(const GroupVarBase&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

template <class T>
class GroupVar : public GroupVarBase {
 public:
  using value_type = T;
  using GroupVarBase::GroupVarBase;
};

// The group's logger (the process logger unless replaced; a syncer's adds
// its account to every record).
extern const GroupVar<std::shared_ptr<spdlog::logger>> WORK_LOGGER;

// Logging through a work's or a group's logger, so that the record carries
// the group's context: WLOG_INFO(*this, "Pausing tree: {}", path).
#define WLOG_TRACE(owner, ...) SPDLOG_LOGGER_TRACE(&(owner).logger(), __VA_ARGS__)
#define WLOG_DEBUG(owner, ...) SPDLOG_LOGGER_DEBUG(&(owner).logger(), __VA_ARGS__)
#define WLOG_INFO(owner, ...) SPDLOG_LOGGER_INFO(&(owner).logger(), __VA_ARGS__)
#define WLOG_WARNING(owner, ...) SPDLOG_LOGGER_WARN(&(owner).logger(), __VA_ARGS__)
#define WLOG_ERROR(owner, ...) SPDLOG_LOGGER_ERROR(&(owner).logger(), __VA_ARGS__)

// Template kind -> factory of the concrete kind. Each group class has its own
// layer over its base class's: look-ups see the own layer first.
class TemplateMap {
 public:
  using Factory = std::function<std::shared_ptr<Work>(const void* params)>;
  explicit TemplateMap(const TemplateMap* base = nullptr) : base_(base) {}

  // Creating `Template` in a group of this class creates `Concrete` (built from
  // the template's parameters).
  template <class Template, class Concrete>
  void concrete_class() {
    static_assert(std::is_base_of_v<Template, Concrete>);
    own_[typeid(Template)] = [](const void* p) -> std::shared_ptr<Work> {
      return std::make_shared<Concrete>(*static_cast<const typename Template::Params*>(p));
    };
  }
  const Factory* find(std::type_index kind) const;

 private:
  const TemplateMap* base_;
  std::unordered_map<std::type_index, Factory> own_;
};

class WorkGroup {
 public:
  using CallbackId = std::uint64_t;

  explicit WorkGroup(const TemplateMap* templates = nullptr);
  virtual ~WorkGroup();
  WorkGroup(const WorkGroup&) = delete;
  WorkGroup& operator=(const WorkGroup&) = delete;

  spdlog::logger& logger() const;

  bool has_var(const GroupVarBase& key) const { return vars_.count(&key) > 0; }

  // The value; a key never set is a programming error (std::logic_error).
  template <class T>
  const T& get_var(const GroupVar<T>& key) const {
    auto it = vars_.find(&key);
    if (it == vars_.end()) throw_unset(key);
    return *std::any_cast<T>(&it->second);
  }

  // Stores the value, then calls the key's callbacks with it, in order, at once.
  template <class T>
  void set_var(const GroupVar<T>& key, T value) {
    vars_[&key] = std::move(value);
    run_callbacks(key);
  }

  template <class T>
  CallbackId add_var_callback(const GroupVar<T>& key, std::function<void(const T&)> callback) {
    return add_callback(key, [callback = std::move(callback)](const std::any& v) { callback(*std::any_cast<T>(&v)); });
  }
  // Removing a callback that is not registered does nothing.
  void remove_var_callback(const GroupVarBase& key, CallbackId id);

  // Creates the work (the concrete kind when W is a mapped template) and
  // schedules it at once.
  template <class W>
  async::Task<bool> start(typename W::Params params, std::source_location where = std::source_location::current()) {
    return launch(create<W>(std::move(params)), nullptr, where);
  }

  // The same, handing back the work itself (its task() is the one to await).
  template <class W>
  std::shared_ptr<Work> start_work(typename W::Params params,
                                   std::source_location where = std::source_location::current()) {
    auto w = create<W>(std::move(params));
    launch(w, nullptr, where);
    return w;
  }

  // Whether this group's templates give a concrete kind for the template W.
  template <class W>
  bool provides() const {
    return templates_ && templates_->find(typeid(W)) != nullptr;
  }

  void add_cancelled_task(std::shared_ptr<async::TaskCore> task);
  std::size_t cancelled_task_count() const { return cancelled_.size(); }
  // Waits (at most `timeout` seconds) for the cancelled tasks to end.
  async::Awaitable<void> wait_cancelled_tasks(double timeout);

  Hub& hub() { return hub_; }

 private:
  friend class Work;
  template <class W>
  std::shared_ptr<Work> create(typename W::Params params) {
    if (templates_) {
      if (const auto* factory = templates_->find(typeid(W))) return (*factory)(&params);
    }
    if constexpr (std::is_abstract_v<W>) {
      throw_no_concrete(typeid(W));
    } else {
      return std::make_shared<W>(std::move(params));
    }
  }
  async::Task<bool> launch(std::shared_ptr<Work> work, Work* parent, std::source_location where);
  CallbackId add_callback(const GroupVarBase& key, std::function<void(const std::any&)> cb);
  void run_callbacks(const GroupVarBase& key);
  [[noreturn]] static void throw_unset(const GroupVarBase& key);
  [[noreturn]] static void throw_no_concrete(std::type_index kind);

  const TemplateMap* templates_;
  std::unordered_map<const GroupVarBase*, std::any> vars_;
  std::unordered_map<const GroupVarBase*, std::vector<std::pair<CallbackId, std::function<void(const std::any&)>>>>
      callbacks_;
  CallbackId next_callback_ = 1;
  std::set<std::shared_ptr<async::TaskCore>> cancelled_;
  Hub hub_;
};

class Work : public std::enable_shared_from_this<Work> {
 public:
  virtual ~Work();
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  virtual std::string_view kind_name() const = 0;
  virtual Resiliency resiliency() const { return Resiliency::FULL; }
  // "Kind(a=1, b='x')": the parameters in declaration order, in debug form
  // (concealed texts as '***').
  std::string repr() const;

  WorkGroup& group() const { return *group_; }
  spdlog::logger& logger() const { return group_->logger(); }
  std::shared_ptr<Work> parent() const { return parent_.lock(); }
  SubTasks& subtasks() { return subtasks_; }
  const async::Task<bool>& task() const { return task_; }
  bool completed() const { return completed_; }

  // Sets the interrupted flag (never cleared) and interrupts sub-works, recursively.
  void interrupt();
  bool is_interrupted() const { return interrupted_.is_set(); }

 protected:
  Work() = default;

  virtual async::Awaitable<void> _do() = 0;
  // The wait before a retry: back-off of 2, 4, 8 … 42 s, reset after 100 s
  // without a retry. May throw Drop or Complete.
  virtual async::Awaitable<void> _recover_on_error(std::exception_ptr error);
  // Waits until interrupted or `delay` seconds passed, without error either way.
  async::Awaitable<void> _wait(double delay);
  // Sleeps until cancelled.
  async::Awaitable<void> _wait_forever();
  // Registers a group-variable callback that goes away when the work ends.
  template <class T>
  void add_var_callback(const GroupVar<T>& key, std::function<void(const T&)> callback) {
    own_callbacks_.emplace_back(&key, group_->add_var_callback(key, std::move(callback)));
  }
  // Starts a work in this work's group with this work as its parent.
  template <class W>
  async::Task<bool> start(typename W::Params params, std::source_location where = std::source_location::current()) {
    return group_->launch(group_->create<W>(std::move(params)), this, where);
  }

  // Starts a child work and keeps it among this work's sub-tasks.
  template <class W>
  async::Task<bool> start_sub(typename W::Params params, Assoc assoc = {}, SubTaskCallbacks callbacks = {},
                              std::source_location where = std::source_location::current()) {
    return start_sub_work<W>(std::move(params), std::move(assoc), std::move(callbacks), where)->task();
  }

 public:
  // The same, handing back the work (its task() is the one to await). Node
  // works start their sub-works through it on behalf of the work they serve.
  template <class W>
  std::shared_ptr<Work> start_sub_work(typename W::Params params, Assoc assoc = {}, SubTaskCallbacks callbacks = {},
                                       std::source_location where = std::source_location::current()) {
    auto w = group_->create<W>(std::move(params));
    auto t = group_->launch(w, this, where);
    subtasks_.add(t, std::move(assoc), std::move(callbacks), w);
    return w;
  }

 protected:
  virtual void append_params(std::string& out) const = 0;

 private:
  friend class WorkGroup;
  async::Awaitable<bool> run_loop();
  void finish();

  WorkGroup* group_ = nullptr;
  std::weak_ptr<Work> parent_;
  async::Task<bool> task_;
  SubTasks subtasks_;
  async::Event interrupted_;
  bool completed_ = false;
  std::unique_ptr<async::Backoff> backoff_;
  std::optional<async::Clock::time_point> last_retry_;
  std::vector<std::pair<const GroupVarBase*, WorkGroup::CallbackId>> own_callbacks_;
};

// The base of a concrete work kind: `class Scan : public WorkOf<Scan, ScanParams>`
// with `static constexpr std::string_view kName = "Scan";` and a described
// ScanParams (BOOST_DESCRIBE_STRUCT) whose fields are Param<T>.
template <class Self, class P>
class WorkOf : public Work {
 public:
  using Params = P;
  explicit WorkOf(P params) : params_(std::move(params)) {}
  std::string_view kind_name() const override { return Self::kName; }
  const P& params() const { return params_; }

 protected:
  void append_params(std::string& out) const override {
    bool first = true;
    boost::mp11::mp_for_each<boost::describe::describe_members<P, boost::describe::mod_public>>([&](auto d) {
      if (!first) out += ", ";
      first = false;
      out += d.name;
      out += '=';
      out += utils::repr(*(params_.*d.pointer));
    });
  }

  P params_;
};

}  // namespace ruvela::work
