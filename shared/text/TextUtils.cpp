/*
 * Parses numbers strictly, edits and cuts strings, and converts or checks UTF-8. parseInt and
 * parseUnsigned strip blanks and a sign themselves, then hand the rest to parseDigits and
 * parseDecimal, so the range and trailing-text checks sit in one place; toInt and toUnsigned only
 * add a fallback value. The functions that shorten text step back over UTF-8 continuation bytes
 * (10xxxxxx) to avoid splitting a character. Character classes are plain ASCII comparisons, so
 * results do not depend on the locale.
 */
#include "shared/text/TextUtils.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace Utils {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Decimal digits up to the end of the text, nothing after them; false above limit.
bool parseDigits(const char* p, uint64_t limit, uint64_t& value)
{
    const std::optional<uint64_t> parsed = parseDecimal(p, limit);
    if (!parsed)
        return false;
    value = *parsed;
    return true;
}

// Picks the shortest form by range, then puts six bits in each continuation byte: 0x20AC takes the
// three-byte branch and gives E2 82 AC. It does not check cp; wideToUtf8 passes neither surrogates
// nor values above 0x10FFFF.
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

bool parseInt(const char* text, int* out)
{
    if (text == nullptr || out == nullptr)
        return false;
    const char* p = text;
    while (isBlank(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // The negative limit is one larger because -2147483648 is a valid int while +2147483648 is
    // not. The sign is applied in 64 bits, since that magnitude does not fit an int. A second
    // sign, as in "+-5", is refused by parseDigits.
    uint64_t magnitude = 0;
    if (!parseDigits(p, negative ? 2147483648ULL : 2147483647ULL, magnitude))
        return false;
    *out = negative ? static_cast<int>(-static_cast<int64_t>(magnitude)) : static_cast<int>(magnitude);
    return true;
}

int toInt(const char* text, int defaultValue)
{
    int value = defaultValue;
    return parseInt(text, &value) ? value : defaultValue;
}

bool parseUnsigned(const char* text, unsigned* out)
{
    if (text == nullptr || out == nullptr)
        return false;
    const char* p = text;
    while (isBlank(*p))
        ++p;
    if (*p == '-')
        return false;
    if (*p == '+')
        ++p;
    uint64_t value = 0;
    if (!parseDigits(p, 4294967295ULL, value))
        return false;
    *out = static_cast<unsigned>(value);
    return true;
}

unsigned toUnsigned(const char* text, unsigned defaultValue)
{
    unsigned value = defaultValue;
    return parseUnsigned(text, &value) ? value : defaultValue;
}

// std::from_chars reads no white space and, into an unsigned type, no sign at all: exactly the
// digits-only form both of these promise.
std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max)
{
    const char* const end = text.data() + text.size();
    uint64_t value = 0;
    const std::from_chars_result result = std::from_chars(text.data(), end, value);
    // The three tests refuse different input: the error code catches empty text, a non-digit start
    // and 64-bit overflow; the end pointer catches "12a"; the last enforces the caller's range.
    if (result.ec != std::errc() || result.ptr != end || value > max)
        return std::nullopt;
    return value;
}

uint64_t leadingDecimal(std::string_view text, uint64_t max)
{
    uint64_t value = 0;
    const std::from_chars_result result = std::from_chars(text.data(), text.data() + text.size(), value);
    // On overflow from_chars leaves value at 0, so this case must be told apart from "no digits"
    // or a huge number would come back as 0.
    if (result.ec == std::errc::result_out_of_range)
        return max;
    if (result.ec != std::errc())
        return 0;
    return std::min(value, max);
}

std::vector<std::string> split(const std::string& text, const std::string& delimiters, bool atFront)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    // The last round may start at text.size(), where the piece is empty and dropped. For "a,,b"
    // cut at ",", start runs 0, 2, 3, 5 and the pieces are "a" and "b".
    while (start <= text.size()) {
        size_t end = text.find_first_of(delimiters, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start) {
            // Inserting at the front moves every earlier piece, so the cost grows with the square
            // of the piece count.
            if (atFront)
                pieces.insert(pieces.begin(), text.substr(start, end - start));
            else
                pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

void trim(std::string& text, const std::string& characters)
{
    // The tail goes first because last is an index into the untouched text. Once a character
    // outside the set is known to exist, find_first_not_of below cannot return npos.
    const size_t last = text.find_last_not_of(characters);
    if (last == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(characters));
}

std::string replaceAll(const std::string& text, const std::string& from, const std::string& to)
{
    // An empty from would match at pos without advancing it, and the loop would never end.
    if (from.empty())
        return text;
    std::string result;
    result.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        const size_t hit = text.find(from, pos);
        if (hit == std::string::npos)
            break;
        result.append(text, pos, hit - pos);
        result += to;
        // Searching resumes behind the match in the source text, so matches never overlap: "aaa"
        // with "aa" replaced by "b" gives "ba".
        pos = hit + from.size();
    }
    result.append(text, pos, std::string::npos);
    return result;
}

void normalizeLineEndings(std::string& text)
{
    // Compacts in place: write never passes read, so no unread character is overwritten. A CR not
    // directly followed by LF stays, and CR CR LF therefore becomes CR LF.
    size_t write = 0;
    for (size_t read = 0; read < text.size(); ++read) {
        if (text[read] == '\r' && read + 1 < text.size() && text[read + 1] == '\n')
            continue;
        text[write++] = text[read];
    }
    text.resize(write);
}

size_t findKeyValue(const char* text, const char* key, char* out, size_t outSize, bool* found)
{
    if (found != nullptr)
        *found = false;
    if (text == nullptr || key == nullptr)
        return 0;
    const size_t textLength = std::strlen(text);
    const size_t keyLength = std::strlen(key);
    size_t at = std::string::npos;
    // Adding keyLength to i, not subtracting it from textLength, keeps the unsigned arithmetic
    // from wrapping when the key is longer than the text.
    for (size_t i = 0; i + keyLength <= textLength; ++i) {
        size_t k = 0;
        while (k < keyLength && lowerAscii(text[i + k]) == lowerAscii(key[k]))
            ++k;
        if (k == keyLength) {
            at = i;
            break;
        }
    }
    if (at == std::string::npos)
        return 0;
    // Set before the value is looked for, so a return of 0 with found true means the key is there
    // but has no '=', has an empty value, or out is null or outSize is 0.
    if (found != nullptr)
        *found = true;

    const char* p = text + at + keyLength;
    while (isBlank(*p))
        ++p;
    if (*p != '=')
        return 0;
    ++p;
    while (isBlank(*p))
        ++p;
    if (*p == '\0')
        return 0;

    const char* value = p;
    const char* end = p;
    // A quoted value runs to the same kind of quote, or to the end of the text if none follows,
    // and is copied without its quotes: name = "a, b"; yields the four bytes a, b.
    if (*p == '\'' || *p == '"') {
        const char quote = *p;
        value = p + 1;
        end = value;
        while (*end != '\0' && *end != quote)
            ++end;
    } else {
        while (*end != '\0' && !isBlank(*end) && *end != ',' && *end != ';')
            ++end;
    }
    if (out == nullptr)
        return 0;
    size_t count = static_cast<size_t>(end - value);
    if (count > outSize)
        count = outSize;
    std::memcpy(out, value, count);
    return count;
}

std::string sanitizeFileName(const char* text)
{
    if (text == nullptr)
        return {};
    std::string result = text;
    for (char& c : result) {
        // The unsigned cast puts bytes from 0x80 up in the replaced range even where char is
        // signed. Each byte of a multi-byte character becomes its own '_', so the length stays the
        // same.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == ',' || c == '/' || c == ';' || c == '\\')
            c = '_';
    }
    return result;
}

std::string durationToText(uint64_t seconds)
{
    struct Unit {
        uint64_t seconds;
        const char* format;
    };
    // Must stay ordered from largest to smallest, as each unit takes its share and passes the
    // remainder on. 90061 gives "1 day, 1 hour, 1 minute, 1 second"; 0 gives the empty text. A
    // year counts as 365 days.
    static constexpr Unit units[] = {
        {31536000, "%llu year%s"}, {604800, "%llu week%s"}, {86400, "%llu day%s"},
        {3600, "%llu hour%s"},     {60, "%llu minute%s"},   {1, "%llu second%s"},
    };
    std::string result;
    uint64_t rest = seconds;
    for (const auto& unit : units) {
        const uint64_t count = rest / unit.seconds;
        rest %= unit.seconds;
        if (count == 0)
            continue;
        char part[64];
        std::snprintf(part, sizeof(part), unit.format, static_cast<unsigned long long>(count), count == 1 ? "" : "s");
        if (!result.empty())
            result += ", ";
        result += part;
    }
    return result;
}

std::string toIso8601(int64_t time)
{
    const time_t seconds = static_cast<time_t>(time / 10000000);
    tm broken{};
    // A negative year would turn into a huge number in the unsigned conversion below, so it is
    // refused together with a failed breakdown.
    if (gmtime_r(&seconds, &broken) == nullptr || broken.tm_year + 1900 < 0)
        return {};
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.000Z",
                  static_cast<unsigned>(broken.tm_year + 1900), static_cast<unsigned>(broken.tm_mon + 1),
                  static_cast<unsigned>(broken.tm_mday), static_cast<unsigned>(broken.tm_hour),
                  static_cast<unsigned>(broken.tm_min), static_cast<unsigned>(broken.tm_sec));
    return text;
}

std::string wideToUtf8(const char16_t* wide)
{
    std::string out;
    if (wide == nullptr)
        return out;
    for (const char16_t* p = wide; *p != 0; ++p) {
        const uint32_t unit = *p;
        // Looking at p[1] stays within the text, since *p is not the terminator and p[1] is at
        // worst the NUL, which is no low surrogate. D83D DE00 combines to 0x10000 + 0xF400 + 0x200
        // = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(p[1]) - 0xDC00));
            ++p;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

char* copyUtf8Truncated(char* destination, const char* source, size_t size, bool terminate)
{
    // With size 0 the destination has no room even for the NUL.
    if (destination == nullptr || size == 0)
        return destination;
    if (source == nullptr)
        source = "";
    // Reads at most size bytes of source. A result equal to size means the text is too long, and
    // source[size - 1] is still readable for the boundary check.
    size_t length = strnlen(source, size);
    if (length >= size) {
        // Step back to the start of the character that would cross the limit; when only
        // continuation bytes precede it there is no boundary and nothing is copied.
        length = size - 1;
        // source[length] is the first byte left out. For 61 C3 A9 and size 3, length goes from 2
        // to 1, because A9 continues a character and C3 starts one, so only 61 is copied.
        while (length > 0 && (static_cast<unsigned char>(source[length]) & 0xC0) == 0x80)
            --length;
    }
    // memmove, not memcpy, allows source and destination to overlap.
    std::memmove(destination, source, length);
    if (terminate)
        destination[length] = '\0';
    return destination;
}

size_t utf8ValidLength(std::string_view text)
{
    size_t at = 0;
    while (at < text.size()) {
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned lead = byte(at);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        size_t length = 0;
        // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
        unsigned low = 0x80;
        unsigned high = 0xBF;
        // Leads 80 to BF are stray continuation bytes, C0 and C1 could only start overlong forms,
        // and F5 upward would exceed U+10FFFF; all fall through to the final else.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return at;
        }
        // The length test comes first so that byte(at + 1) and the loop below never read past the
        // end.
        if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high)
            return at;
        for (size_t i = 2; i < length; ++i)
            if ((byte(at + i) & 0xC0) != 0x80)
                return at;
        at += length;
    }
    return at;
}

std::string logExcerpt(std::string_view text, size_t limit)
{
    if (text.size() <= limit)
        return std::string(text);
    size_t cut = limit;
    // text[cut] exists because the text is longer than limit here. If a two-byte character
    // occupies offsets 199 and 200, a limit of 200 cuts at 199.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    std::string out(text.substr(0, cut));
    out += "... (";
    out += std::to_string(text.size());
    out += " bytes)";
    return out;
}

std::string logExcerpt(const char* text, size_t limit)
{
    return logExcerpt(std::string_view(text != nullptr ? text : ""), limit);
}

void invertBytes(void* bytes, size_t count)
{
    auto* p = static_cast<unsigned char*>(bytes);
    // Null bytes are left alone whatever the count. Applying the function twice restores the
    // original.
    for (size_t i = 0; p != nullptr && i < count; ++i)
        p[i] = static_cast<unsigned char>(~p[i]);
}

} // namespace Utils

int transportKindFromName(const char* name)
{
    if (name == nullptr)
        return -1;
    if (std::strcmp(name, "tcp") == 0)
        return 0;
    if (std::strcmp(name, "wss") == 0)
        return 1;
    if (std::strcmp(name, "quic") == 0)
        return 2;
    return -1;
}
