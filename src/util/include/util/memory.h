// Gives the allocator's free memory back to the system. glibc keeps freed pages in its heaps for
// the next allocation; after one large request head or answer body a service that runs for
// months would otherwise stay at the size of its worst moment.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace speakd::util {

// Cheap enough after freeing a large buffer, too slow for every small one.
inline void ReturnFreedMemory() {
#if defined(__GLIBC__)
  // Freeing a large buffer raises glibc's mmap threshold to its size, and its trim threshold to
  // twice that: the next buffers of that size then come from the heaps, and the heap of a thread
  // other than the first keeps its freed top, which malloc_trim does not reach (one such heap per
  // thread that held a large buffer). Held at glibc's starting values, the thresholds keep every
  // large buffer in a mapping of its own, given back the moment it is freed, and each heap's top
  // trimmed as it is freed.
  constexpr int kThreshold = 128 * 1024;
  (void)::mallopt(M_MMAP_THRESHOLD, kThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kThreshold);
  // Its result only says whether any memory could be given back.
  (void)::malloc_trim(0);
#endif
}

}  // namespace speakd::util
