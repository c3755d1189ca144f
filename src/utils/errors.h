#pragma once
// Error kinds that several layers need to recognise.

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

}  // namespace ruvela::utils
