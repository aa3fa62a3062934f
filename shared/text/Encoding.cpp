/*
 * Turns bytes into Base64 or hex text, reads hex back and computes a checksum, keeping no state
 * between calls. Both hex encoders share one loop. Decoding writes only after isHexString has
 * accepted the whole text and the byte count fits the buffer, so its own loop can take digits in
 * pairs without checking them again.
 */
#include "shared/text/Encoding.hpp"

#include <cstring>

namespace Utils {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

} // namespace

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string base64Encode(const void* bytes, size_t count)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    if (bytes == nullptr || count == 0)
        return out;
    const auto* p = static_cast<const unsigned char*>(bytes);
    // Each started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((count + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        out += alphabet[(v >> 6) & 0x3F];
        out += alphabet[v & 0x3F];
    }
    const size_t rest = count - i;
    // One byte left over gives two characters and two '=', two bytes give three and one '='. The
    // missing low bits count as zero, so the single byte 0x4D becomes "TQ==".
    if (rest > 0) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (rest == 2)
            v |= uint32_t(p[i + 1]) << 8;
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        out += rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string hexEncode(const void* bytes, size_t count)
{
    return hexEncodeWithSeparator(bytes, count, 0);
}

std::string hexEncodeWithSeparator(const void* bytes, size_t count, char separator)
{
    std::string out;
    if (bytes == nullptr || count == 0)
        return out;
    const auto* p = static_cast<const unsigned char*>(bytes);
    out.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && separator != 0)
            out += separator;
        out += hexDigits[p[i] >> 4];
        out += hexDigits[p[i] & 0x0F];
    }
    return out;
}

bool isHexString(const char* text, size_t length)
{
    if (text == nullptr || length == 0 || text[0] == '\0')
        return false;
    size_t i = 0;
    size_t digits = 0;
    // Every read below stays within length and stops at the text's NUL.
    for (;;) {
        // A NUL found here lies before length, so the text is refused.
        if (text[i] == '\0')
            return i == length && digits > 0 && digits % 2 == 0;
        // The length test comes first, so an odd last digit is refused without reading beyond
        // length: "ABC" passes "AB", then fails at i = 2.
        if (i + 1 >= length || hexDigitValue(text[i]) < 0 || hexDigitValue(text[i + 1]) < 0)
            return false;
        digits += 2;
        i += 2;
        if (i >= length)
            return i == length && digits > 0 && digits % 2 == 0;
        // A colon may be left out between pairs but must be followed by one: "AB:CDEF" is
        // accepted, "AB:" and "AB::CD" are not.
        if (text[i] == ':') {
            ++i;
            if (i >= length || text[i] == '\0')
                return false;
        }
    }
}

size_t hexDecode(const char* text, uint8_t* out, size_t outSize)
{
    if (text == nullptr || out == nullptr)
        return 0;
    const size_t length = std::strlen(text);
    if (!isHexString(text, length))
        return 0;
    size_t pairs = 0;
    // Only digits count: "AB:CD" has four, so two bytes.
    for (size_t i = 0; i < length; ++i)
        pairs += text[i] != ':' ? 1 : 0;
    pairs /= 2;
    if (pairs > outSize)
        return 0;
    size_t n = 0;
    for (size_t i = 0; i < length;) {
        if (text[i] == ':') {
            ++i;
            continue;
        }
        out[n++] = static_cast<uint8_t>((hexDigitValue(text[i]) << 4) | hexDigitValue(text[i + 1]));
        i += 2;
    }
    return n;
}

uint16_t crc16Ccitt(const void* bytes, size_t count)
{
    uint16_t crc = 0xFFFF;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; p != nullptr && i < count; ++i) {
        // The byte enters at the top of the register, since bits are shifted out from the high
        // end. Null or empty input leaves the initial 0xFFFF as the result.
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

} // namespace Utils
