// Giving the heap's free memory back to the system. The C allocator keeps memory freed by a burst
// (a flood of senders, a save backlog) in its arenas for reuse, so a long-running process stays at
// its high-water mark for good unless it asks for the release.
#pragma once

#include <cstddef>

// Free bytes the allocator holds in its arenas (0 where the allocator cannot tell).
size_t heapFreeBytes();
// Returns free arena memory to the system when the allocator holds at least thresholdBytes unused
// and more unused than in use, that is once a burst is over; true when it did. It takes each
// arena's lock for as long as the release runs (near a second for a few hundred megabytes), which
// stalls every thread that allocates: under steady load, with the heap mostly in use, it does
// nothing. Call it now and then, never per packet.
bool releaseFreeHeapMemory(size_t thresholdBytes);
