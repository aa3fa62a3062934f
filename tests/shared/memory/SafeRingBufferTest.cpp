#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <numeric>
#include <vector>

#include "shared/memory/SafeRingBuffer.hpp"

namespace SafeRingBufferTests {

namespace {

// Samples counting up from first, so what comes out shows which samples were kept.
std::vector<int16_t> ramp(size_t n, int first)
{
    std::vector<int16_t> samples(n);
    std::iota(samples.begin(), samples.end(), static_cast<int16_t>(first));
    return samples;
}

} // namespace

// Each row fills the ring in writes, then reads everything back: a write past the free room drops
// the oldest samples, one larger than the ring keeps its newest 8000, and reads wrap at the end.
TEST(SafeRingBuffer, KeepsTheNewestSamplesInOrder)
{
    struct Row {
        std::vector<size_t> writes;
        size_t readFirst; // read before the last write (0: none)
        size_t held; // what the ring holds at the end
        int16_t oldest; // the first sample read back at the end
    };
    const Row rows[] = {
        {{6000, 3000}, 0, 8000, 1000}, // 3000 into 2000 free: the oldest 1000 go
        {{9000}, 0, 8000, 1000}, // one write beyond the ring: its newest 8000
        {{7000, 2000}, 5000, 4000, 5000}, // the write wraps past the end after a read
        {{8000, 8000}, 0, 8000, 8000}, // a full overwrite
    };
    for (const Row& row : rows) {
        SafeRingBuffer ring;
        std::lock_guard<std::mutex> hold(ring.lock());
        int next = 0;
        std::vector<int16_t> out(SafeRingBuffer::capacity);
        for (size_t i = 0; i < row.writes.size(); ++i) {
            if (i + 1 == row.writes.size() && row.readFirst != 0) {
                ASSERT_TRUE(ring.read(out.data(), row.readFirst));
            }
            const std::vector<int16_t> block = ramp(row.writes[i], next);
            ring.write(block.data(), block.size());
            next += static_cast<int>(row.writes[i]);
        }
        ASSERT_EQ(ring.size(), row.held) << row.oldest;
        ASSERT_TRUE(ring.read(out.data(), row.held));
        out.resize(row.held);
        EXPECT_EQ(out, ramp(row.held, row.oldest));
        EXPECT_EQ(ring.size(), 0u);
    }
}

TEST(SafeRingBuffer, ReadOfMoreThanHeldFailsAndChangesNothing)
{
    SafeRingBuffer ring;
    std::lock_guard<std::mutex> hold(ring.lock());
    const std::vector<int16_t> block = ramp(799, 1);
    ring.write(block.data(), block.size());
    std::vector<int16_t> out(800, -1);
    EXPECT_FALSE(ring.read(out.data(), 800));
    EXPECT_FALSE(ring.read(nullptr, 10));
    EXPECT_FALSE(ring.read(out.data(), 0));
    EXPECT_EQ(out, std::vector<int16_t>(800, -1));
    ASSERT_EQ(ring.size(), 799u);
    ASSERT_TRUE(ring.read(out.data(), 799));
    out.resize(799);
    EXPECT_EQ(out, block);
}

} // namespace SafeRingBufferTests
