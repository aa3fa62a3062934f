/*
 * Checks the byte-order readers and writers of Utils for 2, 3, 4 and 8 byte values. A few reads
 * are proved at compile time; the rest runs from one table that holds each value beside its
 * big-endian bytes. The test reverses those bytes to get the little-endian form, so one row covers
 * both orders, reading and writing. Four small helpers pick the Utils function for a row's width
 * and widen the result to 64 bits, so all widths share one loop.
 */
#include "shared/memory/ByteOrder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace ByteOrderTests {

namespace {

// Usable in constant expressions (table files and headers are checked at compile time elsewhere).
constexpr std::array<unsigned char, 4> kBytes{0x12, 0x34, 0x56, 0x78};
static_assert(Utils::readBigEndian32(kBytes.data()) == 0x12345678u);
static_assert(Utils::readLittleEndian32(kBytes.data()) == 0x78563412u);
// Only the first three bytes count: 0x78 is left out and the result is 0x123456, not 0x12345678.
static_assert(Utils::readBigEndian24(kBytes.data()) == 0x123456u);

struct Row {
    int width; // bytes
    std::uint64_t value;
    std::vector<unsigned char> big; // the value's bytes, most significant first
};

// Rows with the top bit set catch sign extension. If a 4-byte read of 0x80000001 passed through a
// signed int, widening it to 64 bits would give 0xFFFFFFFF80000001 and the comparison would fail.
const Row kRows[] = {
    {2, 0x0000, {0x00, 0x00}},
    {2, 0x1234, {0x12, 0x34}},
    {2, 0xFFFE, {0xFF, 0xFE}},
    {2, 0x8001, {0x80, 0x01}},
    {3, 0x000000, {0x00, 0x00, 0x00}},
    {3, 0x123456, {0x12, 0x34, 0x56}},
    {3, 0xFFFFFF, {0xFF, 0xFF, 0xFF}},
    {3, 0x800001, {0x80, 0x00, 0x01}},
    {4, 0x12345678, {0x12, 0x34, 0x56, 0x78}},
    {4, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    {4, 0x80000001, {0x80, 0x00, 0x00, 0x01}},
    {8, 0x0123456789ABCDEFull, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
    {8, 0xFFFFFFFFFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {8, 0x8000000000000001ull, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
};

// Any width other than 2, 3 or 4 is read as 8 bytes, so a new width in kRows needs its own case in
// all four helpers.
std::uint64_t readBig(int width, const unsigned char* p)
{
    switch (width) {
    case 2:
        return Utils::readBigEndian16(p);
    case 3:
        return Utils::readBigEndian24(p);
    case 4:
        return Utils::readBigEndian32(p);
    default:
        return Utils::readBigEndian64(p);
    }
}

std::uint64_t readLittle(int width, const unsigned char* p)
{
    switch (width) {
    case 2:
        return Utils::readLittleEndian16(p);
    case 3:
        return Utils::readLittleEndian24(p);
    case 4:
        return Utils::readLittleEndian32(p);
    default:
        return Utils::readLittleEndian64(p);
    }
}

// The casts narrow to the writer's parameter type and lose nothing here, since every row's value
// fits its width.
void writeBig(int width, unsigned char* p, std::uint64_t v)
{
    switch (width) {
    case 2:
        Utils::writeBigEndian16(p, static_cast<std::uint16_t>(v));
        break;
    case 3:
        Utils::writeBigEndian24(p, static_cast<std::uint32_t>(v));
        break;
    case 4:
        Utils::writeBigEndian32(p, static_cast<std::uint32_t>(v));
        break;
    default:
        Utils::writeBigEndian64(p, v);
        break;
    }
}

void writeLittle(int width, unsigned char* p, std::uint64_t v)
{
    switch (width) {
    case 2:
        Utils::writeLittleEndian16(p, static_cast<std::uint16_t>(v));
        break;
    case 3:
        Utils::writeLittleEndian24(p, static_cast<std::uint32_t>(v));
        break;
    case 4:
        Utils::writeLittleEndian32(p, static_cast<std::uint32_t>(v));
        break;
    default:
        Utils::writeLittleEndian64(p, v);
        break;
    }
}

// Every width both ways, at an odd offset (packet fields are unaligned), touching no neighbour.
TEST(ByteOrder, ReadsAndWritesEachWidthBothWaysAtAnyOffset)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(testing::Message() << "width " << row.width << " value 0x" << std::hex << row.value);
        std::vector<unsigned char> little(row.big.rbegin(), row.big.rend());

        // One guard byte in front, up to eight bytes of value and at least one guard byte behind:
        // the widest row uses indexes 1 to 8 of 12.
        std::array<unsigned char, 12> buffer{};
        std::copy(row.big.begin(), row.big.end(), buffer.begin() + 1);
        EXPECT_EQ(readBig(row.width, buffer.data() + 1), row.value);
        std::copy(little.begin(), little.end(), buffer.begin() + 1);
        EXPECT_EQ(readLittle(row.width, buffer.data() + 1), row.value);

        for (bool bigEndian : {true, false}) {
            // Refilled before each write, so bytes left from the reads or from the other order
            // cannot make a failed write look right.
            buffer.fill(0xA5);
            if (bigEndian) {
                writeBig(row.width, buffer.data() + 1, row.value);
            } else {
                writeLittle(row.width, buffer.data() + 1, row.value);
            }
            const std::vector<unsigned char>& expected = bigEndian ? row.big : little;
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + 1)) << "big " << bigEndian;
            EXPECT_EQ(buffer[0], 0xA5);
            // The first byte past the value. A 3-byte write that stored four bytes would change
            // index 4 and be caught here.
            EXPECT_EQ(buffer[1 + row.width], 0xA5);
        }
    }
}

// The 24-bit writers keep only the low 24 bits of what they are given.
TEST(ByteOrder, TwentyFourBitWritersDropTheTopByte)
{
    std::array<unsigned char, 4> buffer{};
    buffer.fill(0xA5);
    Utils::writeBigEndian24(buffer.data(), 0xEE123456u);
    EXPECT_EQ(buffer, (std::array<unsigned char, 4>{0x12, 0x34, 0x56, 0xA5}));
    // Writes over the same three bytes without a refill; the fourth must still hold 0xA5 after
    // both calls.
    Utils::writeLittleEndian24(buffer.data(), 0xEE123456u);
    EXPECT_EQ(buffer, (std::array<unsigned char, 4>{0x56, 0x34, 0x12, 0xA5}));
}

} // namespace

} // namespace ByteOrderTests
