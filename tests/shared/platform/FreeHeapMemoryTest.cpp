#include "shared/platform/FreeHeapMemory.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace FreeHeapMemoryTests {

// These check glibc's allocator; a sanitized tree builds them into a plain executable of their own.
namespace {

long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

} // namespace

// A burst of small blocks, all freed but the newest, which keeps the arena from shrinking at its top
// by itself: that is how a flood of one-packet recordings leaves the heap.
TEST(FreeHeapMemory, GivesBackWhatABurstLeftAndNothingBelowTheThreshold)
{
    constexpr size_t mb = 1024 * 1024;
    std::vector<void*> blocks(200000);
    for (void*& block : blocks) {
        block = std::malloc(512);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5a, 512);
    }
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        std::free(blocks[i]);
    EXPECT_GE(heapFreeBytes(), 64 * mb) << "the freed blocks are free heap";

    EXPECT_FALSE(releaseFreeHeapMemory(SIZE_MAX));
    const long before = residentBytes();
    EXPECT_TRUE(releaseFreeHeapMemory(32 * mb));
    EXPECT_LT(residentBytes(), before - static_cast<long>(48 * mb));
    std::free(blocks.back());
}

// While more of the heap is in use than free, as under steady load, the release would stall every
// allocating thread for little gain: it is left alone, however much is free.
TEST(FreeHeapMemory, LeavesAHeapMostlyInUseAlone)
{
    constexpr size_t mb = 1024 * 1024;
    std::vector<void*> held(300000);
    std::vector<void*> freed(200000);
    for (size_t i = 0; i < held.size(); ++i) {
        held[i] = std::malloc(512);
        if (i < freed.size())
            freed[i] = std::malloc(512);
        ASSERT_NE(held[i], nullptr);
    }
    void* top = std::malloc(512); // keeps the arena from shrinking at its top by itself
    for (void* block : freed)
        std::free(block);
    EXPECT_GE(heapFreeBytes(), 64 * mb) << "the freed blocks are free heap";
    EXPECT_FALSE(releaseFreeHeapMemory(32 * mb));
    for (void* block : held)
        std::free(block);
    std::free(top);
}

} // namespace FreeHeapMemoryTests
