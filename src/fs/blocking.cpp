#include "fs/blocking.h"

#include <atomic>

#include "async/loop.h"

namespace ruvela::fs {

namespace {
std::atomic<std::uint64_t> on_loop_calls{0};
}  // namespace

void note_blocking_call() {
  if (async::is_inside()) on_loop_calls.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t blocking_calls_on_loop() { return on_loop_calls.load(std::memory_order_relaxed); }

}  // namespace ruvela::fs
