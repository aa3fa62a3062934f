/*
 * Creates, prints, parses and compares 16-byte UUIDs. Output goes through uuidToString, and
 * uuidFromString reads the same text back, with or without braces. Callers supply the byte
 * buffers, which must hold uuidSize bytes.
 */
#include "shared/text/Uuid.hpp"

#include <cstdio>
#include <cstring>

#include <openssl/rand.h>

#include "shared/text/Encoding.hpp"

namespace Utils {

std::string generateUuid()
{
    uint8_t bytes[uuidSize] = {};
    if (RAND_bytes(bytes, sizeof(bytes)) == 1) {
        bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4: random
        bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    } else {
        // The version and variant bits are left out here, so the result parses back to bytes that
        // uuidIsNull recognises.
        std::memset(bytes, 0, sizeof(bytes));
    }
    std::string text;
    uuidToString(bytes, text);
    return text;
}

bool uuidToString(const uint8_t* b, std::string& out)
{
    // Two braces, 32 hex digits and four dashes make 38 characters, plus the NUL.
    char text[uuidTextLength + 1];
    std::snprintf(text, sizeof(text), "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    out = text;
    return true;
}

bool formatUuid(const uint8_t* bytes, std::string& out)
{
    return uuidToString(bytes, out);
}

bool uuidFromString(const char* text, uint8_t* bytes)
{
    if (bytes == nullptr)
        return false;
    std::memset(bytes, 0, uuidSize);
    if (text == nullptr)
        return false;
    // Scanning stops at 39 characters, enough to tell that a text is too long.
    const size_t length = strnlen(text, uuidTextLength + 1);
    const char* p = text;
    if (length == uuidTextLength) {
        // 38 characters are only the braced form; anything else would ignore two stray characters.
        if (text[0] != '{' || text[uuidTextLength - 1] != '}')
            return false;
        ++p;
    } else if (length != uuidTextLength - 2 || text[0] == '{') {
        return false;
    }
    struct Group {
        size_t offset;
        size_t bytes;
    };
    // Offsets count from the first digit, after any brace: four bytes fill characters 0 to 7, so
    // the next group starts at 9.
    static constexpr Group groups[] = {{0, 4}, {9, 2}, {14, 2}, {19, 2}, {24, 6}};
    // Digits collect in a local array, so a bad one late in the text leaves the caller's bytes
    // zeroed, not half filled.
    uint8_t parsed[uuidSize];
    size_t n = 0;
    for (const auto& g : groups) {
        for (size_t i = 0; i < g.bytes; ++i) {
            const int hi = hexDigitValue(p[g.offset + 2 * i]);
            const int lo = hexDigitValue(p[g.offset + 2 * i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            parsed[n++] = static_cast<uint8_t>((hi << 4) | lo);
        }
    }
    std::memcpy(bytes, parsed, uuidSize);
    return true;
}

int uuidEquals(const uint8_t* a, const uint8_t* b)
{
    if (a == b)
        return 0;
    // A null pointer sorts before any UUID, and two nulls are equal by the test above.
    if (a == nullptr || b == nullptr)
        return a == nullptr ? -1 : 1;
    return std::memcmp(a, b, uuidSize);
}

bool uuidIsNull(const uint8_t* bytes)
{
    if (bytes == nullptr)
        return true;
    for (size_t i = 0; i < uuidSize; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

} // namespace Utils
