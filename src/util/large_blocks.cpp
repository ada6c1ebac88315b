#include "util/large_blocks.hpp"

#include <malloc.h>

namespace gravlin {

void map_large_blocks_apart() {
  // 0 when the allocator did not take it: nothing to do about that (see the
  // header).
  static const int taken = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
  (void)taken;
}

}  // namespace gravlin
