/*
 * Pins down the edge cases of the text helpers in Utils, mostly with tables of input and expected
 * result: number parsing, splitting, trimming and replacing, key lookup, file names, durations,
 * timestamps and UTF-8. Where a helper writes through a pointer, the test often fills the target
 * with a recognisable value first, so that untouched memory can be told from written memory. Two
 * rules recur: a failed parse leaves the caller's variable as it was, and a cut in UTF-8 text
 * falls between characters.
 */
#include "shared/text/TextUtils.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace TextUtilsTests {

namespace {

struct IntCase {
    const char* text;
    bool ok;
    // Counts only when ok is true; the failing rows hold a placeholder 0.
    int value;
};

TEST(TextUtils, ParseIntIsStrict)
{
    // White space is accepted before the number but not after it, and one sign at most. The
    // smallest int is spelled -2147483647 - 1 because the literal 2147483648 does not fit an int
    // before the minus is applied.
    const IntCase cases[] = {
        {"42", true, 42},
        {"   42", true, 42},
        {"\t\n-17", true, -17},
        {"+5", true, 5},
        {"0", true, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999999", false, 0},
        {"12abc", false, 0},
        {"42 ", false, 0},
        {"0x10", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"+-1", false, 0},
        {"1 2", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        int out = 12345;
        EXPECT_EQ(Utils::parseInt(c.text, &out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : 12345); // unchanged on failure
        // The fallback -7 is not the value of any row, so it cannot be mistaken for a parsed
        // number.
        EXPECT_EQ(Utils::toInt(c.text, -7), c.ok ? c.value : -7);
    }
    int out = 1;
    EXPECT_FALSE(Utils::parseInt(nullptr, &out));
    // A null target makes even valid text fail.
    EXPECT_FALSE(Utils::parseInt("1", nullptr));
    EXPECT_EQ(Utils::toInt(nullptr, 3), 3);
}

struct UnsignedCase {
    const char* text;
    bool ok;
    unsigned value;
};

TEST(TextUtils, ParseUnsignedRefusesNegativeNumbers)
{
    // A minus sign is refused as such, even in "-0", so negative text cannot wrap round to a large
    // unsigned number. All six C white-space characters may lead.
    const UnsignedCase cases[] = {
        {"0", true, 0},           {"+7", true, 7},   {" \t\n\v\f\r8", true, 8}, {"4294967295", true, 4294967295u},
        {"4294967296", false, 0}, {" -3", false, 0}, {"-0", false, 0},          {"3x", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        unsigned out = 999;
        EXPECT_EQ(Utils::parseUnsigned(c.text, &out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : 999u);
        EXPECT_EQ(Utils::toUnsigned(c.text, 9), c.ok ? c.value : 9u);
    }
    EXPECT_EQ(Utils::toUnsigned(nullptr, 4), 4u);
}

// The one decimal reader the parsers above and the URL, HTTP, discovery, codec-name and device
// readers share: digits only, so each caller decides about white space and signs itself.
TEST(TextUtils, DecimalNumbersAreDigitsOnly)
{
    struct Case {
        const char* text;
        // The limit is inclusive: 65535 passes with a max of 65535, and 65536 does not.
        uint64_t max;
        bool whole; // parseDecimal accepts it
        uint64_t value; // parseDecimal's value when accepted
        uint64_t leading; // leadingDecimal
    };
    // Over the limit the two readers part: for 65536 with max 65535 parseDecimal gives nothing,
    // while leadingDecimal settles at 65535. 18446744073709551616 is one above UINT64_MAX and
    // would wrap to 0 in plain 64-bit arithmetic. Text that does not begin with a digit gives
    // leadingDecimal 0, the same as a real zero.
    const Case cases[] = {
        {"0", 10, true, 0, 0},
        {"65535", 65535, true, 65535, 65535},
        {"65536", 65535, false, 0, 65535},
        {"007", 65535, true, 7, 7},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0, UINT64_MAX},
        {"99999999999999999999999x", 5, false, 0, 5},
        {"12abc", 100, false, 0, 12},
        {"", 100, false, 0, 0},
        {" 1", 100, false, 0, 0},
        {"1 ", 100, false, 0, 1},
        {"+1", 100, false, 0, 0},
        {"-1", 100, false, 0, 0},
        {"0x10", 100, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        const std::optional<uint64_t> whole = Utils::parseDecimal(c.text, c.max);
        EXPECT_EQ(whole.has_value(), c.whole);
        // The check above does not stop the test, and reading an empty optional is undefined, so
        // the value is compared only when there is one.
        if (whole) {
            EXPECT_EQ(*whole, c.value);
        }
        EXPECT_EQ(Utils::leadingDecimal(c.text, c.max), c.leading);
    }
    // Only the given length is read: a number may sit inside a larger buffer.
    EXPECT_EQ(Utils::parseDecimal(std::string_view("200 OK", 3)), 200u);
}

TEST(TextUtils, SplitDropsEmptyPiecesAndCanReverse)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(Utils::split("/a//b/", "/\\", false), (V{"a", "b"}));
    // Only the order of the pieces is reversed, not their characters.
    EXPECT_EQ(Utils::split("/a//b/", "/\\", true), (V{"b", "a"}));
    // The second argument is a set in which each character separates by itself. The colon is not
    // in it, so it stays in "c:".
    EXPECT_EQ(Utils::split("c:\\x/y\\z", "/\\", false), (V{"c:", "x", "y", "z"}));
    EXPECT_EQ(Utils::split("whole", "/", false), (V{"whole"}));
    EXPECT_EQ(Utils::split("", "/", false), V{});
    EXPECT_EQ(Utils::split("///", "/", true), V{});
}

TEST(TextUtils, TrimRemovesTheSetFromBothEnds)
{
    // Characters of the set inside the text stay, text made only of them becomes empty, and an
    // empty set removes nothing.
    const struct {
        const char* text;
        const char* set;
        const char* expected;
    } cases[] = {
        {"  a b  ", " ", "a b"}, {"\r\n\tvalue\r\n", " \t\r\n", "value"},
        {"xxyxx", "x", "y"},     {"    ", " ", ""},
        {"", " ", ""},           {"abc", "", "abc"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        Utils::trim(text, c.set);
        EXPECT_EQ(text, c.expected) << "text '" << c.text << "'";
    }
}

TEST(TextUtils, ReplaceAllDoesNotRescanInsertedText)
{
    EXPECT_EQ(Utils::replaceAll("/n/${id}/x/${id}", "${id}", "42"), "/n/42/x/42");
    // Rescanning the inserted "aa" would find new matches without end.
    EXPECT_EQ(Utils::replaceAll("aa", "a", "aa"), "aaaa");
    // Matches are taken from the left without overlap: the first two letters become b and the
    // third is left over.
    EXPECT_EQ(Utils::replaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(Utils::replaceAll("abc", "x", "y"), "abc");
    // An empty search text leaves the input as it is; it could otherwise match at every position.
    EXPECT_EQ(Utils::replaceAll("abc", "", "y"), "abc");
    EXPECT_EQ(Utils::replaceAll("abc", "b", ""), "ac");
}

TEST(TextUtils, NormalizeLineEndingsIsOnePass)
{
    // In "\r\r\n" only the last two characters form a pair, and the "\r\n" that results is not
    // reduced again. A second call would therefore change the text once more. A lone "\r" is kept.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a\r\nb\r\n", "a\nb\n"}, {"\r\r\n", "\r\n"}, {"\r", "\r"}, {"\n\r", "\n\r"}, {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        Utils::normalizeLineEndings(text);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(TextUtils, FindKeyValue)
{
    // The key is matched without regard to case, even inside a longer word such as x-max-age, and
    // spaces around '=' are skipped. An unquoted value ends at a comma or semicolon; a quoted one
    // may contain them and runs to the closing quote or the end of the text. A quote in the
    // middle, as in it's, is an ordinary character. found reports the key, not the value, so
    // "max-age 1800" gives true with an empty value.
    const struct {
        const char* text;
        const char* key;
        size_t outSize;
        const char* value; // the bytes expected in out
        bool found;
    } cases[] = {
        {"Cache-Control: public, MAX-AGE = 1800, must-revalidate", "max-age", 16, "1800", true},
        {"max-age 1800", "max-age", 16, "", true},
        {"x-max-age='a b;c' rest", "max-age", 16, "a b;c", true},
        {"k=\"a, b\";next", "k", 16, "a, b", true},
        {"k=\"never closed", "k", 32, "never closed", true},
        {"k=it's;x", "k", 16, "it's", true},
        {"k=  ", "k", 16, "", true},
        {"k=", "k", 16, "", true},
        {"no such thing", "max-age", 16, "", false},
        {"k x, k=5", "k", 16, "", true}, // only the first occurrence counts
        {"=v", "", 16, "v", true}, // the empty key occurs at the start
        {"k=abcdef", "k", 3, "abc", true}, // cut to the buffer, no NUL
        {"k=abcdef", "k", 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "' key '" + c.key + "'");
        char out[40];
        std::memset(out, '#', sizeof(out));
        // Starting from the opposite of the expected result proves that the call sets the flag.
        bool found = !c.found;
        const size_t n = Utils::findKeyValue(c.text, c.key, out, c.outSize, &found);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(std::string(out, n), c.value);
        // out has 40 bytes and the largest size passed is 32, so this index stays inside the
        // array.
        EXPECT_EQ(out[n], '#'); // nothing written after the value
    }
    bool found = true;
    EXPECT_EQ(Utils::findKeyValue(nullptr, "k", nullptr, 0, &found), 0u);
    EXPECT_FALSE(found);
    // A null output yields no bytes whatever size is claimed, and the found pointer may be null
    // too.
    EXPECT_EQ(Utils::findKeyValue("k=1", "k", nullptr, 5, nullptr), 0u);
}

TEST(TextUtils, SanitizeFileName)
{
    // Replacement goes byte by byte: 0x7F gives one underscore and the two bytes of the accented e
    // give two, hence the three before h.
    EXPECT_EQ(Utils::sanitizeFileName("a b/c\\d;e,f\tg\x7f\xc3\xa9h.wav"), "a_b_c_d_e_f_g___h.wav");
    EXPECT_EQ(Utils::sanitizeFileName("node-1_(x).json"), "node-1_(x).json");
    EXPECT_EQ(Utils::sanitizeFileName(nullptr), "");
}

TEST(TextUtils, DurationToText)
{
    // A year counts as 365 days, 31536000 seconds, and there are no months. Units that come to
    // zero are left out, so a year plus 172800 seconds reads "1 year, 2 days" with no weeks, and
    // zero seconds gives empty text. The last row is the largest 64-bit value, whose minutes
    // happen to be zero.
    const struct {
        unsigned long long seconds;
        const char* text;
    } cases[] = {
        {0, ""},
        {1, "1 second"},
        {59, "59 seconds"},
        {60, "1 minute"},
        {3661, "1 hour, 1 minute, 1 second"},
        {31536000ULL + 172800ULL, "1 year, 2 days"},
        {2 * 604800ULL + 1, "2 weeks, 1 second"},
        {2 * 31536000ULL + 604800 + 86400 + 7200 + 120 + 2, "2 years, 1 week, 1 day, 2 hours, 2 minutes, 2 seconds"},
        {18446744073709551615ULL, "584942417355 years, 3 weeks, 5 days, 7 hours, 15 seconds"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::durationToText(c.seconds), c.text) << c.seconds;
}

TEST(TextUtils, ToIso8601AlwaysPrintsWholeSeconds)
{
    EXPECT_EQ(Utils::toIso8601(0), "1970-01-01T00:00:00.000Z");
    // The input counts units of 100 nanoseconds since 1970, ten million to the second. This one is
    // a single unit short of the next second and still prints 20.000, so the fraction is dropped,
    // not rounded.
    EXPECT_EQ(Utils::toIso8601(1700000000LL * 10000000 + 9999999), "2023-11-14T22:13:20.000Z");
    // 2000 is a leap year although it is a century, because it divides by 400.
    EXPECT_EQ(Utils::toIso8601(951782400LL * 10000000), "2000-02-29T00:00:00.000Z");
}

TEST(TextUtils, WideToUtf8)
{
    EXPECT_EQ(Utils::wideToUtf8(u"abc"), "abc");
    EXPECT_EQ(Utils::wideToUtf8(u"\u00e9\u20ac"), "\xC3\xA9\xE2\x82\xAC");
    // This character takes two UTF-16 units, which must be joined into one four-byte sequence and
    // not encoded separately.
    EXPECT_EQ(Utils::wideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    // A high surrogate with no low one after it and a low one on its own each become U+FFFD, bytes
    // EF BF BD. The b after the first must survive.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xBD escape.
    EXPECT_EQ(Utils::wideToUtf8(lone), "a\xEF\xBF\xBD"
                                       "b\xEF\xBF\xBD");
    EXPECT_EQ(Utils::wideToUtf8(u""), "");
    EXPECT_EQ(Utils::wideToUtf8(nullptr), "");
}

TEST(TextUtils, CopyUtf8TruncatedStaysOnBoundariesAndInsideTheBuffer)
{
    // One byte of size is held back for the terminator, so size 4 leaves three: "ab" fits, but the
    // accented e needs two more and is dropped whole. With terminate false the same byte is held
    // back and simply not written, so "abcd" with size 3 gives "ab".
    const struct {
        const char* source;
        size_t size;
        bool terminate;
        const char* expected;
    } cases[] = {
        {"ab\xC3\xA9", 4, true, "ab"},
        {"ab\xC3\xA9", 5, true, "ab\xC3\xA9"},
        {"abc", 4, true, "abc"},
        {"abcd", 4, true, "abc"},
        {"abcdef", 1, true, ""},
        {"\xE2\x82\xAC"
         "x",
         4, true, "\xE2\x82\xAC"},
        {"\xE2\x82\xAC"
         "x",
         3, true, ""},
        {"\x80\x80\x80\x80", 3, true, ""}, // no boundary to cut at
        {"abcd", 3, false, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("source '") + c.source + "' size " + std::to_string(c.size));
        char buffer[16];
        std::memset(buffer, '#', sizeof(buffer));
        // The return value is the destination pointer itself.
        EXPECT_EQ(Utils::copyUtf8Truncated(buffer, c.source, c.size, c.terminate), buffer);
        const size_t n = std::strlen(c.expected);
        EXPECT_EQ(std::string(buffer, n), c.expected);
        EXPECT_EQ(buffer[n], c.terminate ? '\0' : '#');
        // The rest of the buffer must stay untouched, unlike with strncpy, which pads with zeros.
        for (size_t i = n + 1; i < sizeof(buffer); ++i)
            ASSERT_EQ(buffer[i], '#') << "byte " << i;
    }
    char one = '#';
    Utils::copyUtf8Truncated(&one, "abc", 0, true); // no room: nothing at all is written
    EXPECT_EQ(one, '#');
}

TEST(TextUtils, LogExcerptKeepsShortTextsAndCutsLongOnesWithTheirLength)
{
    // The limit applies to the kept bytes only, and the marker comes on top, so a result may be
    // longer than the limit. Text of exactly the limit is returned unchanged. The number in the
    // marker is the full original length.
    const struct {
        std::string text;
        size_t limit;
        std::string expected;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd... (5 bytes)"},
        {"ab\xC3\xA9z", 3, "ab... (5 bytes)"}, // never half a character
        {"\x80\x80\x80\x80", 2, "... (4 bytes)"},
        {std::string(1 << 20, 'x'), 200, std::string(200, 'x') + "... (1048576 bytes)"},
    };
    // The label is cut to 16 bytes because one row is a megabyte long.
    for (const auto& c : cases)
        EXPECT_EQ(Utils::logExcerpt(c.text, c.limit), c.expected) << c.text.substr(0, 16);
    EXPECT_EQ(Utils::logExcerpt(static_cast<const char*>(nullptr)), "");
    // With no limit given, 200 bytes are kept.
    EXPECT_EQ(Utils::logExcerpt(std::string(300, 'y').c_str()).size(), 200u + std::strlen("... (300 bytes)"));
}

TEST(TextUtils, Utf8ValidLengthStopsAtTheFirstMalformedSequence)
{
    // The result is the length in bytes of the valid start of the text, so whatever follows the
    // first bad sequence does not count, not even a plain z. An embedded NUL is valid and does not
    // end the text.
    const struct {
        std::string text;
        size_t valid;
    } cases[] = {
        {"", 0},
        {"plain {\"a\":1}", 13},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", 9}, // e acute, euro sign, a note: 2, 3, 4 bytes
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 7}, // U+FFFF and U+10FFFF
        {"ab\xFF", 2},
        {"ab\x80", 2}, // a continuation byte alone
        {"a\xC0\xAF", 1}, // '/' overlong in two bytes
        {"a\xE0\x80\xAF", 1}, // and in three
        {"a\xF0\x80\x80\xAF", 1}, // and in four
        {"a\xED\xA0\x80", 1}, // a surrogate
        {"a\xF4\x90\x80\x80", 1}, // above U+10FFFF
        {"a\xF5\x80\x80\x80", 1},
        {"a\xE2\x82", 1}, // cut short at the end
        {"a\xE2\x82z", 1}, // cut short by a byte that does not continue it
        {std::string("a\0b", 3), 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.valid, Utils::utf8ValidLength(c.text)) << c.text;
}

TEST(TextUtils, InvertBytes)
{
    unsigned char bytes[] = {0x00, 0xFF, 0x5A};
    Utils::invertBytes(bytes, sizeof(bytes));
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(bytes[2], 0xA5);
    // Inverting twice restores a byte. The length of 2 leaves the third byte at 0xA5, which shows
    // that the count is respected.
    Utils::invertBytes(bytes, 2);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[2], 0xA5);
}

TEST(TextUtils, TransportKindFromName)
{
    // Names must match exactly, including case and trailing spaces; anything else, null included,
    // gives -1.
    const struct {
        const char* name;
        int kind;
    } cases[] = {{"tcp", 0}, {"wss", 1}, {"quic", 2}, {"TCP", -1}, {"udp", -1}, {"tcp ", -1}, {"", -1}, {nullptr, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(transportKindFromName(c.name), c.kind) << (c.name ? c.name : "(null)");
}

} // namespace

} // namespace TextUtilsTests
