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
  // Its result only says whether any memory could be given back.
  (void)::malloc_trim(0);
#endif
}

}  // namespace speakd::util
