#include "fakecloud/handover_store.h"

namespace ruvela::fakecloud {

void HandoverStore::put(const std::string& login_id, nlohmann::json value) {
  {
    std::lock_guard lock(mutex_);
    values_[login_id] = std::move(value);
  }
  changed_.notify_all();
}

void HandoverStore::remove(const std::string& login_id) {
  std::lock_guard lock(mutex_);
  values_.erase(login_id);
}

std::optional<nlohmann::json> HandoverStore::get(const std::string& login_id) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(login_id);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<nlohmann::json> HandoverStore::wait(const std::string& login_id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return closed_ || values_.count(login_id) > 0; });
  if (closed_) return std::nullopt;
  auto it = values_.find(login_id);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void HandoverStore::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool HandoverStore::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace ruvela::fakecloud
