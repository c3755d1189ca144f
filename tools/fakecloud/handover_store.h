#pragma once
// The real-time hand-over store of the sign-in relay: values under login ids,
// and waiting for one to appear. Thread-safe; close() wakes every waiter for
// good (the server is stopping).

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ruvela::fakecloud {

class HandoverStore {
 public:
  // Stores (replaces) the value of a login and wakes its waiters.
  void put(const std::string& login_id, nlohmann::json value);
  void remove(const std::string& login_id);
  std::optional<nlohmann::json> get(const std::string& login_id) const;

  // Waits at most `limit` for the login's value; absent on time-out or after close().
  std::optional<nlohmann::json> wait(const std::string& login_id, std::chrono::milliseconds limit);

  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, nlohmann::json> values_;
  bool closed_ = false;
};

}  // namespace ruvela::fakecloud
