#pragma once
// Error kinds that several layers need to recognise.

#include <exception>
#include <stdexcept>
#include <string>

namespace ruvela::utils {

// A network operation ran out of time. The HTTP client's time-out error derives
// from it; works with NETWORK resiliency retry exactly these.
// std::runtime_error is a virtual base so that a kind deriving from this and
// from another error of its own layer is still a single std::exception.
struct NetworkTimeoutError : virtual std::runtime_error {
  explicit NetworkTimeoutError(const std::string& what) : std::runtime_error(what) {}
};

// The error held by `error` as kind E, or null. The object lives as long as
// `error` holds it.
template <class E>
const E* error_as(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace ruvela::utils
