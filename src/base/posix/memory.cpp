#include "base/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed blocks in its arenas, and a burst of small ones (the
  // fields of huge heads) stays resident without this.
  malloc_trim(0);
#endif
}

}  // namespace base
