#include "fakecloud/faults.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace ruvela::fakecloud {

using nlohmann::json;

namespace {

const std::pair<FaultAction, const char*> kActionTexts[] = {
    {FaultAction::kError, "error"},
    {FaultAction::kStall, "stall"},
    {FaultAction::kStallBody, "stall_body"},
    {FaultAction::kDrop, "drop"},
    {FaultAction::kTruncate, "truncate"},
    {FaultAction::kApplyThenDrop, "apply_then_drop"},
    {FaultAction::kForgetUpload, "forget_upload"},
    {FaultAction::kResetChanges, "reset_changes"},
    {FaultAction::kRevokeToken, "revoke_token"},
    {FaultAction::kIgnoreRange, "ignore_range"},
    {FaultAction::kCorrupt, "corrupt"},
};

const std::pair<FaultTrigger, const char*> kTriggerTexts[] = {
    {FaultTrigger::kOnce, "once"}, {FaultTrigger::kNth, "nth"}, {FaultTrigger::kEvery, "every"}};

template <typename E, std::size_t N>
E from_text(const std::pair<E, const char*> (&table)[N], const std::string& text, const char* what) {
  for (const auto& [value, name] : table) {
    if (text == name) return value;
  }
  throw std::invalid_argument(std::string("unknown ") + what + ": " + text);
}

template <typename E, std::size_t N>
const char* text_of(const std::pair<E, const char*> (&table)[N], E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return "?";
}

}  // namespace

const char* to_text(FaultAction action) { return text_of(kActionTexts, action); }

FaultRule FaultRule::from_json(const json& j) {
  FaultRule r;
  r.method = j.value("method", r.method);
  r.path = j.value("path", r.path);
  r.query = j.value("query", r.query);
  r.trigger = from_text(kTriggerTexts, j.value("when", std::string("once")), "trigger");
  r.n = j.value("n", 1);
  if (r.n < 1) throw std::invalid_argument("n must be at least 1");
  r.action = from_text(kActionTexts, j.value("action", std::string("error")), "action");
  r.status = j.value("status", r.status);
  r.reason = j.value("reason", r.reason);
  r.message = j.value("message", r.message);
  if (j.contains("retry_after")) r.retry_after = j["retry_after"].get<int>();
  r.stall = std::chrono::milliseconds(j.value("stall_ms", static_cast<std::int64_t>(r.stall.count())));
  return r;
}

json FaultRule::to_json() const {
  json j = {{"id", id},
            {"method", method},
            {"path", path},
            {"query", query},
            {"when", text_of(kTriggerTexts, trigger)},
            {"n", n},
            {"action", to_text(action)},
            {"status", status},
            {"reason", reason},
            {"message", message},
            {"stall_ms", stall.count()},
            {"matched", matched},
            {"fired", fired}};
  if (retry_after) j["retry_after"] = *retry_after;
  return j;
}

bool glob_match(const std::string& pattern, const std::string& text) {
  // Iterative glob with backtracking to the last '*'.
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int FaultPlan::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  rule.id = next_id_++;
  rule.matched = rule.fired = 0;
  rules_.push_back(std::move(rule));
  return rules_.back().id;
}

void FaultPlan::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::vector<FaultRule> FaultPlan::rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

std::optional<FaultRule> FaultPlan::on_request(const std::string& method, const std::string& path,
                                               const std::string& query) {
  std::lock_guard lock(mutex_);
  std::optional<FaultRule> chosen;
  for (auto& rule : rules_) {
    if (rule.method != "*" && rule.method != method) continue;
    if (!glob_match(rule.path, path) || !glob_match(rule.query, query)) continue;
    int count = ++rule.matched;
    bool fires = false;
    switch (rule.trigger) {
      case FaultTrigger::kOnce: fires = count == 1; break;
      case FaultTrigger::kNth: fires = count == rule.n; break;
      case FaultTrigger::kEvery: fires = count % rule.n == 0; break;
    }
    if (fires && !chosen) {
      ++rule.fired;
      chosen = rule;
    }
  }
  return chosen;
}

std::size_t Journal::add(JournalEntry entry) {
  if (entry.time == 0) {
    entry.time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  return offset_ + entries_.size() - 1;
}

void Journal::set_outcome(std::size_t index, int status, const std::string& fault) {
  std::lock_guard lock(mutex_);
  if (index < offset_ || index - offset_ >= entries_.size()) return;
  entries_[index - offset_].status = status;
  entries_[index - offset_].fault = fault;
}

std::vector<JournalEntry> Journal::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t Journal::in_flight() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const JournalEntry& e) {
    return e.status == 0 && e.fault.empty();
  }));
}

void Journal::clear() {
  std::lock_guard lock(mutex_);
  offset_ += entries_.size();
  entries_.clear();
}

json Journal::to_json() const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& e : entries_) {
    out.push_back({{"method", e.method}, {"path", e.path}, {"query", e.query}, {"status", e.status},
                   {"fault", e.fault}, {"time", e.time}});
  }
  return out;
}

}  // namespace ruvela::fakecloud
