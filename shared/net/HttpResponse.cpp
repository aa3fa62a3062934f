/*
 * Reads HTTP/1.x responses in two separate ways. parseHttpResponse copies one complete text into
 * an HttpResponse and passes over what it cannot read; validateWebSocketUpgrade then looks up
 * headers in that copy and compares the accept value with one it computes from the key.
 * parseHttpResponseHead and parseHttpHeaderBlock instead read a growing buffer in place, hand out
 * pointers into it and answer with a length or a negative code. Nothing is kept between calls: the
 * caller brings the whole buffer again, plus its earlier length, and parsing restarts at the first
 * byte.
 */
#include "shared/net/HttpResponse.hpp"

#include "shared/crypto/Sha1.hpp"
#include "shared/text/Encoding.hpp"
#include "shared/text/TextUtils.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace Utils {

namespace {

// RFC 6455, section 1.3: appended to the client's key before hashing.
const char* const kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A fixed set, independent of the locale. CR belongs to it, so the CR before a line feed drops off
// the reason and the header values when they are trimmed.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Works on text[begin, end). begin may equal text.size(), where substr gives an empty text; beyond
// that substr would throw.
std::string trimmed(const std::string& text, size_t begin, size_t end)
{
    while (begin < end && isSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Changes A to Z only, so bytes of UTF-8 sequences pass through and the locale has no influence.
char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    // Both texts must end at the same place: "upgrade, x" against "upgrade" stops at i = 7 with
    // characters left in a, and is refused.
    return i == a.size() && b[i] == '\0';
}

// The next white-space separated word of text[pos, end); pos moves past it.
std::string nextWord(const std::string& text, size_t& pos, size_t end)
{
    while (pos < end && isSpace(text[pos])) {
        ++pos;
    }
    const size_t start = pos;
    while (pos < end && !isSpace(text[pos])) {
        ++pos;
    }
    // With no word left, start equals pos and the result is empty, which statusCodeFrom turns into
    // 0.
    return text.substr(start, pos - start);
}

// The whole word has to be the number: "101" gives 101, while "101x" stops before last and gives
// 0. A value too large for an int sets result.ec and gives 0 as well.
int statusCodeFrom(const std::string& word)
{
    int value = 0;
    const char* first = word.data();
    const char* last = word.data() + word.size();
    const auto result = std::from_chars(first, last, value);
    if (word.empty() || result.ec != std::errc() || result.ptr != last) {
        return 0;
    }
    return value;
}

} // namespace

// For "HTTP/1.1 101 Switching Protocols" the version is "HTTP/1.1", the code 101 and the reason
// "Switching Protocols". A text that ends before the blank line keeps the headers read so far and
// an empty body.
HttpResponse parseHttpResponse(const std::string& text)
{
    HttpResponse response;
    if (text.empty()) {
        return response;
    }

    // Status line.
    size_t lineEnd = text.find('\n');
    size_t statusEnd = lineEnd == std::string::npos ? text.size() : lineEnd;
    size_t pos = 0;
    // The order counts: each nextWord call moves pos on, and the reason is whatever the two words
    // leave of the line.
    response.version = nextWord(text, pos, statusEnd);
    response.statusCode = statusCodeFrom(nextWord(text, pos, statusEnd));
    response.reason = trimmed(text, pos, statusEnd);
    if (lineEnd == std::string::npos) {
        return response;
    }

    // Header lines up to an empty line (or a lone CR) or the end of the text.
    size_t lineStart = lineEnd + 1;
    // next lies beyond lineStart on every turn, so the loop ends even on a last line without a
    // line feed.
    while (lineStart < text.size()) {
        lineEnd = text.find('\n', lineStart);
        const size_t next = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
        size_t contentEnd = lineEnd == std::string::npos ? text.size() : lineEnd;
        // The length test keeps the look at the last byte inside this line, so contentEnd cannot
        // fall below lineStart.
        if (contentEnd > lineStart && text[contentEnd - 1] == '\r') {
            --contentEnd;
        }
        if (contentEnd == lineStart) {
            // The blank line ends the head; the rest is the body.
            response.body = text.substr(next);
            if (!response.body.empty() && response.body.front() == '\r') {
                response.body.erase(0, 1);
            }
            if (!response.body.empty() && response.body.front() == '\n') {
                response.body.erase(0, 1);
            }
            return response;
        }
        // Searched within the line only: a long head of lines without ':' stays linear.
        const void* found = std::memchr(text.data() + lineStart, ':', contentEnd - lineStart);
        // Turns the pointer back into an index into text. A line without a colon gives npos and is
        // skipped, not treated as an error.
        const size_t colon =
            found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - text.data()) : std::string::npos;
        if (colon != std::string::npos) {
            std::string name = trimmed(text, lineStart, colon);
            for (char& c : name) {
                c = lowerAscii(c);
            }
            // The split is at the first colon, so "Host: a:80" is stored as "host" with the value
            // "a:80".
            response.headers[name] = trimmed(text, colon + 1, contentEnd);
        }
        lineStart = next;
    }
    return response;
}

// A missing header and one with an empty value give the same answer. The lookup uses find, so
// asking for a name never adds an entry.
std::string getHttpHeader(const HttpResponse& response, const std::string& name)
{
    const auto found = response.headers.find(name);
    return found == response.headers.end() ? std::string() : found->second;
}

// The checks run in a fixed order and the first failure decides errorText, which is cleared at the
// start and so is empty on success.
bool validateWebSocketUpgrade(const HttpResponse& response, const std::string& key, std::string& errorText)
{
    errorText.clear();

    if (!equalsIgnoringCase(getHttpHeader(response, "upgrade"), "websocket")) {
        errorText = "missing or invalid Upgrade header";
        return false;
    }
    if (!equalsIgnoringCase(getHttpHeader(response, "connection"), "upgrade")) {
        errorText = "missing or invalid Connection header";
        return false;
    }

    // The key is hashed as the text that was sent, without decoding its Base64 first. The 20-byte
    // digest then becomes 28 Base64 characters.
    const std::string challenge = key + kWebSocketGuid;
    unsigned char digest[20] = {};
    // Without a digest there is nothing to compare with; comparing with the zeroed buffer would
    // accept a server that sends the Base64 text of 20 zero bytes.
    if (Crypto::sha1(reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest) == nullptr) {
        errorText = "cannot compute the expected WebSocket-Accept value";
        return false;
    }
    const std::string expected = base64Encode(digest, sizeof(digest));

    const std::string received = getHttpHeader(response, "sec-websocket-accept");
    // Compared exactly, because letter case carries meaning in Base64. Blanks around the received
    // value are already gone when the response came from parseHttpResponse.
    if (received != expected) {
        errorText = "invalid WebSocket-Accept header\nExpected: " + expected + "\nGot: " + received;
        return false;
    }
    return true;
}

namespace {

// Both codes are negative, so they cannot be mistaken for a head length, which is at least 1.
// Malformed is final; incomplete may change as bytes arrive. The helpers scanLine and findHeadEnd
// use 0 for success.
constexpr int headMalformed = -1;
constexpr int headIncomplete = -2;

// The token characters of a field name (RFC 7230): letters, digits and !#$%&'*+-.^_`|~.
bool isTokenCharacter(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    // A space is no token character, so "Host : x" makes the whole block malformed in parseFields.
    default:
        return false;
    }
}

// The tab is let through because values may contain it. The unsigned parameter makes bytes from
// 0x80 up count as text; as negative chars they would pass for controls.
bool isControl(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// One line from p: the bytes up to the first control byte, which must be a line end (CR LF or a
// lone LF). On success *next is the first byte of the following line.
int scanLine(const char* p, const char* end, const char** token, std::size_t* tokenLength, const char** next)
{
    const char* q = p;
    while (q < end && !isControl(static_cast<unsigned char>(*q))) {
        ++q;
    }
    if (q == end) {
        return headIncomplete;
    }
    if (*q == '\r') {
        // A CR as the last byte cannot be judged yet: its LF may be the next byte to arrive.
        if (q + 1 == end) {
            return headIncomplete;
        }
        if (q[1] != '\n') {
            return headMalformed;
        }
        *next = q + 2;
    } else if (*q == '\n') {
        *next = q + 1;
    } else {
        // Some other control byte, such as NUL, ends the scan as malformed. The outputs are
        // written only on success.
        return headMalformed;
    }
    *token = p;
    *tokenLength = static_cast<std::size_t>(q - p);
    return 0;
}

// Whether the blank line that ends a head lies in the bytes added since lastLength: 0 when it
// does, -2 when not yet, -1 for a CR that is not followed by LF.
int findHeadEnd(const char* buffer, std::size_t length, std::size_t lastLength)
{
    // Goes back three bytes because the blank line may be split between calls: if "\r\n\r" had
    // arrived by length 40, the scan restarts at 37 and sees all four bytes once the "\n" is
    // there. A lastLength beyond length skips the loop and gives incomplete.
    std::size_t i = lastLength > 3 ? lastLength - 3 : 0;
    int lineEnds = 0;
    while (i < length) {
        if (buffer[i] == '\r') {
            if (i + 1 == length) {
                return headIncomplete;
            }
            if (buffer[i + 1] != '\n') {
                return headMalformed;
            }
            i += 2;
            ++lineEnds;
        } else if (buffer[i] == '\n') {
            ++i;
            ++lineEnds;
        } else {
            ++i;
            // Only line ends in direct succession count, so any ordinary byte starts the count
            // again.
            lineEnds = 0;
        }
        if (lineEnds == 2) {
            return 0;
        }
    }
    return headIncomplete;
}

// Takes one header line per turn until the blank line. p is where the fields start, while buffer
// serves only to measure the returned length. *headerCount must be 0 on entry and never exceeds
// capacity.
int parseFields(const char* buffer, const char* p, const char* end, HttpHeaderField* headers, std::size_t capacity,
                std::size_t* headerCount)
{
    for (;;) {
        if (p == end) {
            return headIncomplete;
        }
        if (*p == '\r') {
            if (p + 1 == end) {
                return headIncomplete;
            }
            if (p[1] != '\n') {
                return headMalformed;
            }
            // Counted from buffer, not from the first field: for "A: b\r\n\r\n" with p starting at
            // buffer, the blank line is found at 6 and the result is 8.
            return static_cast<int>(p + 2 - buffer);
        }
        if (*p == '\n') {
            return static_cast<int>(p + 1 - buffer);
        }
        // Tested after the blank line, so a head with exactly capacity fields still succeeds. With
        // capacity 0 only a block without fields does.
        if (*headerCount == capacity) {
            return headMalformed;
        }
        HttpHeaderField field;
        const char* valueStart = p;
        // The first line has nothing to continue, so a leading blank there goes to the name loop
        // and is malformed.
        if (*headerCount > 0 && (*p == ' ' || *p == '\t')) {
            // A continuation line: the value keeps its leading blank.
        } else {
            const char* nameStart = p;
            for (;; ++p) {
                if (p == end) {
                    return headIncomplete;
                }
                if (*p == ':') {
                    break;
                }
                if (!isTokenCharacter(static_cast<unsigned char>(*p))) {
                    return headMalformed;
                }
            }
            // A line that starts with the colon has an empty name and is refused.
            if (p == nameStart) {
                return headMalformed;
            }
            field.name = nameStart;
            field.nameLength = static_cast<std::size_t>(p - nameStart);
            ++p;
            // Stops at a CR or LF, so an empty value such as "A:\r\n" stays on its own line and
            // gets length 0.
            while (p < end && (*p == ' ' || *p == '\t')) {
                ++p;
            }
            if (p == end) {
                return headIncomplete;
            }
            valueStart = p;
        }
        const char* next = nullptr;
        const int scanned = scanLine(valueStart, end, &field.value, &field.valueLength, &next);
        if (scanned != 0) {
            return scanned;
        }
        while (field.valueLength > 0
               && (field.value[field.valueLength - 1] == ' ' || field.value[field.valueLength - 1] == '\t')) {
            --field.valueLength;
        }
        // Stored only once the whole line is read, so after a negative result *headerCount still
        // counts complete fields only.
        headers[(*headerCount)++] = field;
        p = next;
    }
}

// A head longer than an int can say is refused rather than reported with a wrapped length.
bool lengthFitsResult(std::size_t length)
{
    return length <= static_cast<std::size_t>(INT32_MAX);
}

} // namespace

// Every call resets the outputs and parses from the start of the buffer. On a negative result some
// outputs may already be filled, so the return value has to be looked at first.
int parseHttpResponseHead(const char* buffer, std::size_t length, int* minorVersion, int* status, const char** reason,
                          std::size_t* reasonLength, HttpHeaderField* headers, std::size_t* headerCount,
                          std::size_t lastLength)
{
    if (minorVersion == nullptr || status == nullptr || reason == nullptr || reasonLength == nullptr
        || headerCount == nullptr) {
        return headMalformed;
    }
    // Read before *headerCount is cleared below, since the same variable carries the capacity in
    // and the count out. Null headers mean capacity 0, whatever the count says.
    const std::size_t capacity = headers != nullptr ? *headerCount : 0;
    *minorVersion = -1;
    *status = 0;
    *reason = nullptr;
    *reasonLength = 0;
    *headerCount = 0;
    if (buffer == nullptr || !lengthFitsResult(length)) {
        // No bytes at all only means that more are needed, even with a null buffer.
        return length == 0 ? headIncomplete : headMalformed;
    }
    // Spares a full parse for each small piece that arrives. A found blank line only lets the
    // parse go ahead, and other errors in the head are reported by that parse.
    if (lastLength != 0) {
        const int found = findHeadEnd(buffer, length, lastLength);
        if (found != 0) {
            return found;
        }
    }

    const char* const end = buffer + length;
    // Nine bytes are "HTTP/1.", the minor digit and a space, so the reads of buffer[7] and
    // buffer[8] below stay inside the buffer.
    if (length < 9) {
        return headIncomplete;
    }
    if (std::memcmp(buffer, "HTTP/1.", 7) != 0 || buffer[7] < '0' || buffer[7] > '9') {
        return headMalformed;
    }
    *minorVersion = buffer[7] - '0';
    if (buffer[8] != ' ') {
        return headMalformed;
    }
    const char* p = buffer + 9;
    while (p < end && *p == ' ') {
        ++p;
    }
    if (p == end) {
        return headIncomplete;
    }
    // Three code digits and the byte after them must be there before the code is read.
    if (end - p < 4) {
        return headIncomplete;
    }
    const std::optional<uint64_t> code = Utils::parseDecimal(std::string_view(p, 3));
    if (!code) {
        return headMalformed;
    }
    *status = static_cast<int>(*code);
    p += 3;

    const char* phrase = nullptr;
    std::size_t phraseLength = 0;
    const char* next = nullptr;
    const int scanned = scanLine(p, end, &phrase, &phraseLength, &next);
    if (scanned != 0) {
        return scanned;
    }
    // The phrase starts right behind the third digit. An empty one is accepted, but "2000 OK"
    // leaves "0 OK", which does not begin with a space and is malformed.
    if (phraseLength > 0) {
        if (*phrase != ' ') {
            return headMalformed;
        }
        while (phraseLength > 0 && *phrase == ' ') {
            ++phrase;
            --phraseLength;
        }
    }
    *reason = phrase;
    *reasonLength = phraseLength;
    return parseFields(buffer, next, end, headers, capacity, headerCount);
}

// Differs from parseHttpResponseHead in having no status line: fields start at buffer itself, so
// the returned length counts from the first header line.
int parseHttpHeaderBlock(const char* buffer, std::size_t length, HttpHeaderField* headers, std::size_t* headerCount,
                         std::size_t lastLength)
{
    if (headerCount == nullptr) {
        return headMalformed;
    }
    const std::size_t capacity = headers != nullptr ? *headerCount : 0;
    *headerCount = 0;
    if (buffer == nullptr || !lengthFitsResult(length)) {
        return length == 0 ? headIncomplete : headMalformed;
    }
    if (lastLength != 0) {
        const int found = findHeadEnd(buffer, length, lastLength);
        if (found != 0) {
            return found;
        }
    }
    return parseFields(buffer, buffer, buffer + length, headers, capacity, headerCount);
}

} // namespace Utils
