#include "utils/memory.h"

#include <malloc.h>

namespace ruvela::utils {

void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace ruvela::utils
