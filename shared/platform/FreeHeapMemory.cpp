/*
 * Judges from glibc's own heap figures whether a trim is worth the stall; elsewhere it reports 0
 * and false.
 */
#include "shared/platform/FreeHeapMemory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

size_t heapFreeBytes()
{
#if defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return info.fordblks;
#else
    return 0;
#endif
}

bool releaseFreeHeapMemory(size_t thresholdBytes)
{
#if defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    // With 300 MB in use, 250 MB free never trims.
    if (info.fordblks < thresholdBytes || info.fordblks <= info.uordblks)
        return false;
    return malloc_trim(0) != 0;
#else
    (void)thresholdBytes;
    return false;
#endif
}
