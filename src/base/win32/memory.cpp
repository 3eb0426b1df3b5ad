#include "base/memory.hpp"

#include <malloc.h>

namespace base {

void releaseFreeMemory() {
  // The C runtime's heap keeps freed blocks committed; this hands back the
  // ones it can.
  _heapmin();
}

}  // namespace base
