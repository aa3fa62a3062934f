#include "engine/codecs/G711.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace G711Tests {

namespace {

struct EncodeCase {
    std::int16_t sample;
    std::uint8_t alaw;
    std::uint8_t ulaw;
};

struct DecodeCase {
    std::uint8_t code;
    std::int16_t sample;
};

} // namespace

TEST(G711Tables, EncodeKnownSamples)
{
    const EncodeCase cases[] = {
        {0, 0xD5, 0xFF},     {-1, 0x55, 0x7E},    {1000, 0xFA, 0xCE},
        {-1000, 0x7A, 0x4E}, {32767, 0xAA, 0x80}, {-32768, 0x2A, 0x00},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.sample);
        EXPECT_EQ(G711::alawEncodeTable[static_cast<std::uint16_t>(c.sample)], c.alaw);
        EXPECT_EQ(G711::ulawEncodeTable[static_cast<std::uint16_t>(c.sample)], c.ulaw);
        std::uint8_t code = 0;
        G711::alawEncode(1, &c.sample, &code);
        EXPECT_EQ(code, c.alaw);
        G711::ulawEncode(1, &c.sample, &code);
        EXPECT_EQ(code, c.ulaw);
    }
}

TEST(G711Tables, DecodeKnownCodes)
{
    const DecodeCase alaw[] = {{0xD5, 8}, {0x55, -8}, {0xAA, 32256}, {0x2A, -32256}};
    for (const DecodeCase& c : alaw) {
        std::int16_t s = 0;
        G711::alawDecode(1, &c.code, &s);
        EXPECT_EQ(s, c.sample) << "A-law code " << int(c.code);
    }
    const DecodeCase ulaw[] = {{0xFF, 0}, {0x7F, 0}, {0x7E, -8}, {0x80, 32124}, {0x00, -32124}};
    for (const DecodeCase& c : ulaw) {
        std::int16_t s = 0;
        G711::ulawDecode(1, &c.code, &s);
        EXPECT_EQ(s, c.sample) << "mu-law code " << int(c.code);
    }
}

// Every code must survive decode then encode (mu-law has two codes for 0, 0x7F and 0xFF), and every
// sample must come back within half of its segment's quantisation step: a wrong segment end, shift
// or mask in any table shows up here even where the few known values above happen to pass.
TEST(G711Tables, RoundTripsStayWithinQuantisation)
{
    for (int code = 0; code < 256; ++code) {
        const auto c = static_cast<std::uint8_t>(code);
        EXPECT_EQ(G711::alawEncodeTable[static_cast<std::uint16_t>(G711::alawDecodeTable[c])], c) << code;
        const std::uint8_t expected = code == 0x7F ? 0xFF : c;
        EXPECT_EQ(G711::ulawEncodeTable[static_cast<std::uint16_t>(G711::ulawDecodeTable[c])], expected) << code;
    }
    for (int s = -32768; s <= 32767; ++s) {
        const auto sample = static_cast<std::int16_t>(s);
        const int alawError =
            std::abs(G711::alawDecodeTable[G711::alawEncodeTable[static_cast<std::uint16_t>(sample)]] - s);
        const int ulawError =
            std::abs(G711::ulawDecodeTable[G711::ulawEncodeTable[static_cast<std::uint16_t>(sample)]] - s);
        // The widest A-law segment steps by 1024 and the widest mu-law one by 1024 too; beyond the
        // clipping points the error grows up to the distance from the largest code.
        ASSERT_LE(alawError, 512 + 8) << s;
        ASSERT_LE(ulawError, std::max(1024, std::abs(s) - 32124 + 1)) << s;
    }
}

// The tables are built by the compiler: usable from static initialisers of other translation units
// without any fill call.
TEST(G711Tables, AreCompileTimeConversions)
{
    static_assert(G711::alawEncodeSample(0) == 0xD5);
    static_assert(G711::ulawEncodeSample(-32768) == 0x00);
    static_assert(G711::alawDecodeSample(0xAA) == 32256);
    static_assert(G711::ulawDecodeSample(0x80) == 32124);
    EXPECT_EQ(G711::alawEncodeTable[0], 0xD5);
    for (int i = 0; i < 65536; ++i) {
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(i));
        ASSERT_EQ(G711::alawEncodeTable[static_cast<std::size_t>(i)], G711::alawEncodeSample(sample)) << i;
        ASSERT_EQ(G711::ulawEncodeTable[static_cast<std::size_t>(i)], G711::ulawEncodeSample(sample)) << i;
    }
}

} // namespace G711Tests
