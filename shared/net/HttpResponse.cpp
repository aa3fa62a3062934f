#include "shared/net/HttpResponse.hpp"

#include "shared/text/Encoding.hpp"
#include "shared/crypto/Sha1.hpp"

#include <charconv>
#include <cstring>

namespace Utils {

namespace {

// RFC 6455, section 1.3: appended to the client's key before hashing.
const char* const kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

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
    return text.substr(start, pos - start);
}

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

}  // namespace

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
    response.version = nextWord(text, pos, statusEnd);
    response.statusCode = statusCodeFrom(nextWord(text, pos, statusEnd));
    response.reason = trimmed(text, pos, statusEnd);
    if (lineEnd == std::string::npos) {
        return response;
    }

    // Header lines up to an empty line (or a lone CR) or the end of the text.
    size_t lineStart = lineEnd + 1;
    while (lineStart < text.size()) {
        lineEnd = text.find('\n', lineStart);
        const size_t next = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
        size_t contentEnd = lineEnd == std::string::npos ? text.size() : lineEnd;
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
        const size_t colon = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - text.data())
                                              : std::string::npos;
        if (colon != std::string::npos) {
            std::string name = trimmed(text, lineStart, colon);
            for (char& c : name) {
                c = lowerAscii(c);
            }
            response.headers[name] = trimmed(text, colon + 1, contentEnd);
        }
        lineStart = next;
    }
    return response;
}

std::string getHttpHeader(const HttpResponse& response, const std::string& name)
{
    const auto found = response.headers.find(name);
    return found == response.headers.end() ? std::string() : found->second;
}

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
    if (received != expected) {
        errorText = "invalid WebSocket-Accept header\nExpected: " + expected + "\nGot: " + received;
        return false;
    }
    return true;
}

}  // namespace Utils
