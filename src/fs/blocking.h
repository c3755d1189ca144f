#pragma once
// Every blocking call of this layer counts itself when it runs on the core
// loop thread. The engine must leave the disk to the worker pool (a hung
// network mount must never freeze the loop); tests read the count around the
// code they prove.

#include <cstdint>

namespace ruvela::fs {

// Counts the call when the calling thread runs the core loop. Cheap elsewhere.
void note_blocking_call();

// Blocking calls made on the loop thread since the process started.
std::uint64_t blocking_calls_on_loop();

}  // namespace ruvela::fs
