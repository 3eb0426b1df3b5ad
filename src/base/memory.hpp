// Giving memory that the program has freed back to the system.
#pragma once

namespace base {

// Returns the allocator's free memory to the system where it can. It costs
// a walk over the allocator's arenas: call it after a rare large release
// (a connection that read a huge head), not after every request.
void releaseFreeMemory();

}  // namespace base
