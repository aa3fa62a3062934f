#include "shared/text/Uuid.hpp"

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace UuidTests {

namespace {

const char* const canonical = "{00112233-4455-6677-8899-aabbccddeeff}";
const uint8_t canonicalBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST(Uuid, GeneratedIdsAreLowerCaseBracedAndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = Utils::generateUuid();
        ASSERT_EQ(id.size(), 38u) << id;
        EXPECT_EQ(id.front(), '{');
        EXPECT_EQ(id.back(), '}');
        for (size_t k = 1; k < 37; ++k) {
            if (k == 9 || k == 14 || k == 19 || k == 24)
                EXPECT_EQ(id[k], '-') << id;
            else
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[k])) || (id[k] >= 'a' && id[k] <= 'f')) << id;
        }
        EXPECT_EQ(id[15], '4') << id; // version 4
        EXPECT_NE(std::strchr("89ab", id[20]), nullptr) << id; // RFC 4122 variant
        uint8_t bytes[16];
        ASSERT_TRUE(Utils::uuidFromString(id.c_str(), bytes)) << id;
        EXPECT_FALSE(Utils::uuidIsNull(bytes));
        std::string back;
        Utils::uuidToString(bytes, back);
        EXPECT_EQ(back, id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, TextAndBytesConvertInStorageOrder)
{
    uint8_t bytes[16];
    ASSERT_TRUE(Utils::uuidFromString(canonical, bytes));
    EXPECT_EQ(std::memcmp(bytes, canonicalBytes, 16), 0);
    std::string text;
    EXPECT_TRUE(Utils::uuidToString(canonicalBytes, text));
    EXPECT_EQ(text, canonical);
    std::string formatted;
    EXPECT_TRUE(Utils::formatUuid(canonicalBytes, formatted));
    EXPECT_EQ(formatted, canonical);
}

TEST(Uuid, ParseAcceptsBareBracedAndUpperCase)
{
    const char* const accepted[] = {
        "00112233-4455-6677-8899-aabbccddeeff", "{00112233-4455-6677-8899-AABBCCDDEEFF}",
        "00112233x4455y6677z8899_aabbccddeeff", // separators are not examined
    };
    for (const char* text : accepted) {
        uint8_t bytes[16];
        ASSERT_TRUE(Utils::uuidFromString(text, bytes)) << text;
        EXPECT_EQ(std::memcmp(bytes, canonicalBytes, 16), 0) << text;
        std::string back;
        Utils::uuidToString(bytes, back);
        EXPECT_EQ(back, canonical);
    }
}

TEST(Uuid, ParseFailuresLeaveZeroBytes)
{
    const char* const refused[] = {
        "",
        "00112233-4455-6677-8899-aabbccddeef", // 35
        "00112233-4455-6677-8899-aabbccddeeff0", // 37
        "{00112233-4455-6677-8899-aabbccddeeff", // 37 with brace
        "{00112233-4455-6677-8899-aabbccddeeff)", // brace not closed
        "x00112233-4455-6677-8899-aabbccddeeffx", // 38 without braces
        "{0112233-4455-6677-8899-aabbccddeeff}", // 37
        "{00112233-4455-6677-8899-aabbccddeeff}}", // 39
        "g0112233-4455-6677-8899-aabbccddeeff",
        "00112233-44g5-6677-8899-aabbccddeeff",
        "00112233-4455-667g-8899-aabbccddeeff",
        "00112233-4455-6677-889z-aabbccddeeff",
        "00112233-4455-6677-8899-aabbccddeefz",
        "00112233-4455-6677-8899-aabbccdd eef",
    };
    for (const char* text : refused) {
        uint8_t bytes[16];
        std::memset(bytes, 0xEE, sizeof(bytes));
        EXPECT_FALSE(Utils::uuidFromString(text, bytes)) << text;
        EXPECT_TRUE(Utils::uuidIsNull(bytes)) << text;
    }
    uint8_t bytes[16];
    std::memset(bytes, 0xEE, sizeof(bytes));
    EXPECT_FALSE(Utils::uuidFromString(nullptr, bytes));
    EXPECT_TRUE(Utils::uuidIsNull(bytes));
}

TEST(Uuid, EqualsUsesMemoryComparisonSign)
{
    uint8_t a[16];
    uint8_t b[16];
    std::memcpy(a, canonicalBytes, 16);
    std::memcpy(b, canonicalBytes, 16);
    EXPECT_EQ(Utils::uuidEquals(a, b), 0);
    b[15] = 0x00;
    EXPECT_GT(Utils::uuidEquals(a, b), 0);
    EXPECT_LT(Utils::uuidEquals(b, a), 0);
    const uint8_t zero[16] = {};
    EXPECT_TRUE(Utils::uuidIsNull(zero));
    EXPECT_FALSE(Utils::uuidIsNull(a));
}

} // namespace

} // namespace UuidTests
