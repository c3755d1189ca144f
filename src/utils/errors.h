#pragma once
// Error kinds that several layers need to recognise.

#include <stdexcept>

namespace ruvela::utils {

// A network operation ran out of time. The HTTP client's time-out error derives
// from it; works with NETWORK resiliency retry exactly these.
struct NetworkTimeoutError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace ruvela::utils
