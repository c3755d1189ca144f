#pragma once
// The marks that end or restart a work's body. They are not errors: they do
// not derive from std::exception, so error handling never catches them as such.
//   throw Drop{"reason"}      end the work, result false
//   throw Complete{}          end the work, result true
//   throw Retry{"reason"}     run the body again at once

#include <string>

namespace ruvela::work {

struct Mark {
  std::string reason;
};
struct Drop : Mark {
  explicit Drop(std::string r = {}) : Mark{std::move(r)} {}
};
struct Complete : Mark {
  explicit Complete(std::string r = {}) : Mark{std::move(r)} {}
};
struct Retry : Mark {
  explicit Retry(std::string r = {}) : Mark{std::move(r)} {}
};

// How a work reacts to an error in its body.
enum class Resiliency {
  NONE = 0,     // the work fails
  NETWORK = 1,  // only network time-outs are retried
  FULL = 2,     // every error is retried, with back-off
};

// A work parameter that must be given: it has no default, so creating a work's
// parameters without it does not compile.
template <class T>
class Param {
 public:
  template <class U>
    requires std::constructible_from<T, U&&>
  Param(U&& v) : v_(std::forward<U>(v)) {}  // NOLINT: implicit on purpose
  const T& operator*() const { return v_; }
  const T* operator->() const { return &v_; }
  const T& get() const { return v_; }

 private:
  T v_;
};

}  // namespace ruvela::work
