#pragma once
// Cancellation as a mark: it does not derive from std::exception, so a
// `catch (const std::exception&)` never swallows it. Asio may still report a
// cancelled operation as system_error(operation_aborted); is_cancellation
// recognises both forms.

#include <exception>

namespace ruvela::async {

struct Cancelled {};

// True when `e` is Cancelled or Asio's operation_aborted error.
bool is_cancellation(const std::exception_ptr& e);

}  // namespace ruvela::async
