#pragma once
// Process-wide allocator settings, applied once at the start of a program.

namespace ruvela::utils {

// Bulk transfers queue and free body chunks of about 128 KiB on the core
// loop's thread all the time. With the C library's defaults, chunks of that
// size are mapped and unmapped one by one, and the loop thread's arena is
// trimmed each time the queue drains, so every byte received is faulted in
// anew (a loopback download ran at a tenth of curl's speed). Allocations up
// to 4 MiB come from the arenas, and up to 16 MiB of free memory stays at an
// arena's top before it is given back.
void tune_allocator();

}  // namespace ruvela::utils
