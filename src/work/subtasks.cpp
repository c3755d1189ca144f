#include "work/subtasks.h"

#include <algorithm>
#include <set>

#include "work/work.h"

namespace ruvela::work {

struct SubTasks::State {
  struct Entry {
    TaskPtr task;
    Assoc assoc;
    std::weak_ptr<Work> work;
    std::uint64_t order;
  };
  std::map<const async::TaskCore*, Entry> entries;
  std::map<std::string, std::map<AssocValue, std::set<const async::TaskCore*>>> index;
  std::uint64_t next_order = 0;

  void unindex(const async::TaskCore* t, const Assoc& assoc) {
    for (const auto& [key, value] : assoc) {
      auto k = index.find(key);
      if (k == index.end()) continue;
      auto v = k->second.find(value);
      if (v == k->second.end()) continue;
      v->second.erase(t);
      if (v->second.empty()) k->second.erase(v);
      if (k->second.empty()) index.erase(k);
    }
  }

  void discard(const async::TaskCore* t) {
    auto it = entries.find(t);
    if (it == entries.end()) return;
    unindex(t, it->second.assoc);
    entries.erase(it);
  }

  std::vector<const Entry*> ordered() const {
    std::vector<const Entry*> out;
    for (const auto& [t, e] : entries) out.push_back(&e);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->order < b->order; });
    return out;
  }
};

SubTasks::SubTasks() : state_(std::make_shared<State>()) {}

void SubTasks::add(TaskPtr task, Assoc assoc, SubTaskCallbacks callbacks, std::weak_ptr<Work> work) {
  auto* key = task.get();
  if (auto it = state_->entries.find(key); it != state_->entries.end()) {
    // Re-added: merge, new values win.
    Assoc merged = it->second.assoc;
    for (auto& [k, v] : assoc) merged[k] = v;
    if (work.expired()) work = it->second.work;
    state_->discard(key);
    assoc = std::move(merged);
  }
  for (const auto& [k, v] : assoc) state_->index[k][v].insert(key);
  state_->entries[key] = State::Entry{task, std::move(assoc), std::move(work), state_->next_order++};

  std::weak_ptr<State> weak = state_;
  task->add_done_callback([weak, key, wtask = std::weak_ptr<async::TaskCore>(task), cb = std::move(callbacks)] {
    if (auto s = weak.lock()) s->discard(key);
    auto t = wtask.lock();
    if (!t) return;
    if (t->cancelled()) {
      if (cb.on_cancel) cb.on_cancel();
    } else if (t->failed()) {
      if (cb.on_error) cb.on_error(t->exception());
    } else if (cb.on_result) {
      cb.on_result();
    }
  });
}

void SubTasks::discard(const async::TaskCore* task) { state_->discard(task); }

std::optional<SubTasks::TaskPtr> SubTasks::get_by(const std::string& key, const AssocValue& value) const {
  auto k = state_->index.find(key);
  if (k == state_->index.end()) return std::nullopt;
  auto v = k->second.find(value);
  if (v == k->second.end() || v->second.empty()) return std::nullopt;
  return state_->entries.at(*v->second.begin()).task;
}

std::vector<SubTasks::TaskPtr> SubTasks::get_all() const {
  std::vector<TaskPtr> out;
  for (auto* e : state_->ordered()) out.push_back(e->task);
  return out;
}

std::vector<std::pair<SubTasks::TaskPtr, Assoc>> SubTasks::get_all_with_assoc() const {
  std::vector<std::pair<TaskPtr, Assoc>> out;
  for (auto* e : state_->ordered()) out.emplace_back(e->task, e->assoc);
  return out;
}

std::vector<SubTasks::TaskPtr> SubTasks::get_all_per(const std::string& key) const {
  std::vector<TaskPtr> out;
  for (auto* e : state_->ordered()) {
    if (e->assoc.count(key)) out.push_back(e->task);
  }
  return out;
}

std::vector<SubTasks::TaskPtr> SubTasks::get_all_by(const std::string& key, const AssocValue& value) const {
  std::vector<TaskPtr> out;
  auto k = state_->index.find(key);
  if (k == state_->index.end()) return out;
  auto v = k->second.find(value);
  if (v == k->second.end()) return out;
  for (const auto* t : v->second) {
    const auto& e = state_->entries.at(t);
    out.push_back(e.task);
    if (auto w = e.work.lock()) {
      auto nested = w->subtasks().get_all_by(key, value);
      out.insert(out.end(), nested.begin(), nested.end());
    }
  }
  return out;
}

bool SubTasks::has_assoc(const std::string& key) const { return state_->index.count(key) > 0; }

std::optional<AssocValue> SubTasks::get_assoc(const async::TaskCore* task, const std::string& key) const {
  auto it = state_->entries.find(task);
  if (it == state_->entries.end()) return std::nullopt;
  auto a = it->second.assoc.find(key);
  if (a == it->second.assoc.end()) return std::nullopt;
  return a->second;
}

std::vector<std::shared_ptr<Work>> SubTasks::works() const {
  std::vector<std::shared_ptr<Work>> out;
  for (auto* e : state_->ordered()) {
    if (auto w = e->work.lock()) out.push_back(std::move(w));
  }
  return out;
}

std::shared_ptr<Work> SubTasks::first_pending_work(const std::string& key, const AssocValue& value,
                                                  const std::function<bool(const Work&)>& accept) const {
  for (auto& w : works_by(key, value)) {
    if (!w->task().done() && (!accept || accept(*w))) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Work>> SubTasks::works_by(const std::string& key, const AssocValue& value) const {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Work>>> found;
  auto k = state_->index.find(key);
  if (k == state_->index.end()) return {};
  auto v = k->second.find(value);
  if (v == k->second.end()) return {};
  for (const auto* t : v->second) {
    const auto& entry = state_->entries.at(t);
    if (auto w = entry.work.lock()) found.emplace_back(entry.order, std::move(w));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::shared_ptr<Work>> out;
  out.reserve(found.size());
  for (auto& [order, w] : found) out.push_back(std::move(w));
  return out;
}

bool SubTasks::empty() const { return state_->entries.empty(); }
std::size_t SubTasks::size() const { return state_->entries.size(); }

async::Awaitable<void> SubTasks::join() {
  auto state = state_;
  while (!state->entries.empty()) {
    auto task = state->entries.begin()->second.task;
    if (task->done()) {
      state->discard(task.get());  // its own discard is still queued
      continue;
    }
    co_await task->wait_done();
  }
}

}  // namespace ruvela::work
