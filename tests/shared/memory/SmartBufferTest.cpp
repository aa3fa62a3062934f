#include "shared/memory/SmartBuffer.hpp"
#include "shared/memory/ByteArray.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace SmartBufferTests {

namespace {

std::vector<unsigned char> bytesOf(std::size_t n, unsigned char first = 0)
{
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(SmartBuffer, AssignGrowsByTheCapacityRule)
{
    SmartBuffer<unsigned char> b;
    const auto src = bytesOf(100);

    b.assign(src.data(), 10);
    EXPECT_EQ(b.capacity(), 11u); // first block: n + 1
    EXPECT_EQ(b.length(), 10u);
    EXPECT_EQ(b.growths(), 1u);

    b.assign(src.data(), 11);
    EXPECT_EQ(b.capacity(), 11u);
    EXPECT_EQ(b.reuses(), 1u);

    b.assign(src.data() + 1, 20);
    EXPECT_EQ(b.capacity(), 51u); // 20 x 2.5 + 1 once the buffer has had storage
    EXPECT_EQ(b.growths(), 2u);
    EXPECT_EQ(std::vector<unsigned char>(b.data(), b.data() + 20),
              std::vector<unsigned char>(src.begin() + 1, src.begin() + 21));

    b.assign(src.data(), 0); // a source with length 0 only empties
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.capacity(), 51u);

    b.assign(nullptr, 30); // room only
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.capacity(), 51u);
    b.assign(nullptr, 60); // too small: exactly n + 1
    EXPECT_EQ(b.capacity(), 61u);

    b.lock();
    b.assign(nullptr, 0); // locked: nothing, not even freeing
    EXPECT_EQ(b.capacity(), 61u);
    b.unlock();
    b.assign(nullptr, 0);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
}

TEST(SmartBuffer, LockFreezesContentAndLength)
{
    SmartBuffer<short> b;
    const short samples[4] = {1, 2, 3, 4};
    b.append(samples, 4);
    b.lock();
    b.append(samples, 4);
    b.assign(samples, 1);
    b.clear();
    EXPECT_EQ(b.removeFront(2), 0u);
    EXPECT_FALSE(b.setLength(1));
    b.ensureCapacity(1000);
    EXPECT_EQ(b.length(), 4u);
    EXPECT_EQ(b[3], 4);
    b.freeStorage(); // the one operation that ignores the lock
    EXPECT_FALSE(b.isLocked());
    EXPECT_EQ(b.capacity(), 0u);
}

TEST(SmartBuffer, AppendKeepsContentAcrossGrowth)
{
    SmartBuffer<short> b;
    std::vector<short> expected;
    for (short i = 0; i < 50; ++i) {
        const short chunk[3] = {i, static_cast<short>(i + 1000), static_cast<short>(-i)};
        b.append(chunk, 3);
        expected.insert(expected.end(), chunk, chunk + 3);
    }
    ASSERT_EQ(b.length(), expected.size());
    EXPECT_EQ(std::vector<short>(b.data(), b.data() + b.length()), expected);
    EXPECT_EQ(b.growths() + b.reuses(), 50u);
    EXPECT_LT(b.growths(), 10u); // geometric growth, not one block per append

    EXPECT_EQ(b.removeFront(3), 3u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b.removeFront(1000), expected.size() - 3);
    EXPECT_TRUE(b.empty());

    SmartBuffer<short> first;
    first.append(expected.data(), 4);
    EXPECT_EQ(first.capacity(), 5u); // count + 1 on an empty buffer
    first.append(nullptr, 0);
    EXPECT_EQ(first.data(), nullptr);
}

TEST(SmartBuffer, SourceMayLieInsideItsOwnStorage)
{
    SmartBuffer<unsigned char> b;
    const auto src = bytesOf(20, 1);
    b.assign(src.data(), src.size());
    b.append(b.data(), 20); // grows: the source is the storage being replaced
    std::vector<unsigned char> expected = src;
    expected.insert(expected.end(), src.begin(), src.end());
    ASSERT_EQ(b.length(), 40u);
    EXPECT_EQ(std::vector<unsigned char>(b.data(), b.data() + 40), expected);

    b.assign(b.data() + 4, 30); // drops a 4-byte header in place: overlapping copy
    ASSERT_EQ(b.length(), 30u);
    EXPECT_EQ(std::vector<unsigned char>(b.data(), b.data() + 30),
              std::vector<unsigned char>(expected.begin() + 4, expected.begin() + 34));
}

TEST(SmartBuffer, EnsureCapacityAndReserve)
{
    SmartBuffer<unsigned char> b;
    const auto src = bytesOf(8);
    b.assign(src.data(), 8);
    b.reserve(100); // holds data: reserve never drops it
    EXPECT_EQ(b.length(), 8u);
    EXPECT_EQ(b.capacity(), 9u);
    b.ensureCapacity(100); // drops it
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.capacity(), 101u);
    b.ensureCapacity(50);
    EXPECT_EQ(b.capacity(), 101u);
}

TEST(SmartBuffer, CopyAndMove)
{
    SmartBuffer<float> a;
    const float v[3] = {1.5f, 2.5f, 3.5f};
    a.append(v, 3);
    SmartBuffer<float> copy(a);
    ASSERT_EQ(copy.length(), 3u);
    EXPECT_NE(copy.data(), a.data());
    EXPECT_EQ(copy[2], 3.5f);
    SmartBuffer<float> moved(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(moved.length(), 3u);

    auto* array = new float[2]{7.0f, 8.0f};
    SmartBuffer<float> fixed;
    fixed.adopt(array, 2);
    EXPECT_TRUE(fixed.isLocked());
    EXPECT_EQ(fixed.length(), 2u);
    EXPECT_EQ(fixed[1], 8.0f);
}

TEST(ByteArray, GrowsToExactlyTheNeededSize)
{
    ByteArray a;
    const auto src = bytesOf(10);
    a.append(src.data(), 4);
    EXPECT_EQ(a.capacity(), 4u);
    a.append(src.data() + 4, 6);
    EXPECT_EQ(a.capacity(), 10u);
    EXPECT_EQ(a.size(), 10u);
    EXPECT_EQ(std::vector<unsigned char>(a.data(), a.data() + a.size()), src);
    a.clear();
    a.append(src.data(), 3);
    EXPECT_EQ(a.capacity(), 10u);
    ByteArray b(a);
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(b.capacity(), 3u);

    ByteArray twice(src.data(), src.size());
    twice.append(twice.data(), twice.size()); // its own content, while the block is replaced
    std::vector<unsigned char> expected = src;
    expected.insert(expected.end(), src.begin(), src.end());
    EXPECT_EQ(std::vector<unsigned char>(twice.data(), twice.data() + twice.size()), expected);
}

} // namespace

} // namespace SmartBufferTests
