/*
 * Checks the base64, hex and CRC-16 helpers in Utils against tables of known results, then feeds
 * the hex encoder's output back through the decoder. The decoder tests fill the output with a
 * marker byte first, so they notice a write past the reported count as well as a wrong value.
 * Malformed or null hex text must give a count of zero, not a partial result.
 */
#include "shared/text/Encoding.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace EncodingTests {

namespace {

TEST(Encoding, Base64MatchesRfc4648Vectors)
{
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::base64Encode(c.bytes, std::strlen(c.bytes)), c.text) << c.bytes;
    // These 24 bits split into 62, 63, 62, 63, the two symbols of the alphabet that are not
    // letters or digits. With two bytes the last group is 1111 padded to 111100, which is 60 or
    // '8'.
    const unsigned char high[] = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(Utils::base64Encode(high, 3), "+/+/");
    EXPECT_EQ(Utils::base64Encode(high, 2), "+/8=");
    EXPECT_EQ(Utils::base64Encode(nullptr, 0), "");
}

TEST(Encoding, HexEncode)
{
    const unsigned char bytes[] = {0x01, 0xAB, 0x00, 0xFF};
    EXPECT_EQ(Utils::hexEncode(bytes, 4), "01AB00FF");
    EXPECT_EQ(Utils::hexEncodeWithSeparator(bytes, 2, ':'), "01:AB");
    // A separator of 0 means none at all; no NUL is put between the pairs.
    EXPECT_EQ(Utils::hexEncodeWithSeparator(bytes, 2, 0), "01AB");
    EXPECT_EQ(Utils::hexEncodeWithSeparator(bytes + 3, 1, ':'), "FF");
    EXPECT_EQ(Utils::hexEncode(bytes, 0), "");
}

TEST(Encoding, IsHexString)
{
    // Valid text is made of whole digit pairs with at most one colon between two pairs, in either
    // letter case. The length is a limit on what is read and must not run past the end of the
    // text.
    const struct {
        const char* text;
        size_t length;
        bool valid;
    } cases[] = {
        {"01AB", 4, true},
        {"01:AB", 5, true},
        {"ab:cd:EF", 8, true},
        {"01AB", 2, true}, // only the first length
                           // characters count
        {"01:AB", 3, false}, // a colon with nothing after it within length
        {"01:", 3, false},
        {":01", 3, false},
        {"ABC", 3, false},
        {"01AB", 3, false},
        {"01::AB", 6, false},
        {"0G", 2, false},
        {"01", 5, false}, // the text ends before length
        {"", 0, false},
        {"01", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::isHexString(c.text, c.length), c.valid) << "'" << c.text << "' length " << c.length;
    EXPECT_FALSE(Utils::isHexString(nullptr, 2));
}

TEST(Encoding, HexDecode)
{
    const struct {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"01:ab", {0x01, 0xAB}}, {"DEADbeef", {0xDE, 0xAD, 0xBE, 0xEF}}, {"0G", {}}, {"abc", {}}, {"ab:", {}}, {"", {}},
    };
    for (const auto& c : cases) {
        // The longest case decodes to four bytes, so out[n] below stays inside the array.
        uint8_t out[8];
        std::memset(out, 0x5A, sizeof(out));
        const size_t n = Utils::hexDecode(c.text, out);
        ASSERT_EQ(n, c.bytes.size()) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.text;
        EXPECT_EQ(out[n], 0x5A) << c.text; // nothing written beyond the decoded bytes
    }
    uint8_t out[2] = {0x5A, 0x5A};
    EXPECT_EQ(Utils::hexDecode(nullptr, out), 0u);
    // A caller that states its buffer size never gets more than that.
    EXPECT_EQ(Utils::hexDecode("010203", out, 2), 0u);
    // Text that needs three bytes is refused as a whole, not cut to the two that would fit.
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(Utils::hexDecode("0102", out, 2), 2u);
}

TEST(Encoding, HexRoundTrip)
{
    std::vector<uint8_t> bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    // The same 256 bytes become 512 characters without a separator and 512 + 255 = 767 with
    // colons; the decoder must take both.
    for (char separator : {'\0', ':'}) {
        const std::string text = Utils::hexEncodeWithSeparator(bytes.data(), bytes.size(), separator);
        std::vector<uint8_t> back(bytes.size());
        ASSERT_EQ(Utils::hexDecode(text.c_str(), back.data(), back.size()), bytes.size());
        EXPECT_EQ(back, bytes);
    }
}

TEST(Encoding, Crc16CcittFalse)
{
    // The count is stored because strlen would give 0 for the single NUL byte. Empty input returns
    // the starting value 0xFFFF.
    const struct {
        const char* bytes;
        size_t count;
        uint16_t crc;
    } cases[] = {
        {"123456789", 9, 0x29B1}, // the catalogue check value
        {"", 0, 0xFFFF},
        {"A", 1, 0xB915},
        {"\0", 1, 0xE1F0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::crc16Ccitt(c.bytes, c.count), c.crc) << "'" << c.bytes << "'";
}

} // namespace

} // namespace EncodingTests
