// Feeds arbitrary bytes to the parsers of relay-server input: the HTTP response head (with the
// WebSocket upgrade check on it) and the URL splitter (URLs come from configuration and from a
// server's redirect "location" header); and to the in-place readers of discovery: the response
// head and header block of fetched documents and SSDP datagrams, and the in-place URL splitter.
// Besides crashes, it checks the promises callers rely on.
#include "shared/net/HttpResponse.hpp"
#include "shared/net/Url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool isTrimmed(const std::string& text)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    return text.empty() || (!space(text.front()) && !space(text.back()));
}

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

bool inside(const char* p, std::size_t n, const char* begin, std::size_t size)
{
    return p != nullptr && p >= begin && n <= size && p + n <= begin + size;
}

// The in-place readers on an exact-size copy, so that any read past the end is seen.
void checkInPlaceReaders(const uint8_t* data, size_t size)
{
    const std::vector<char> bytes(data, data + size);
    const char* begin = bytes.data();
    // The first byte picks the previous length a caller might pass, beyond the buffer included.
    const std::size_t lastLength = data[0] % 2 == 0 ? 0 : size * data[0] / 128;
    Utils::HttpHeaderField fields[8];
    int minor = 0;
    int status = 0;
    const char* reason = nullptr;
    std::size_t reasonLength = 0;
    std::size_t count = 8;
    int result =
        Utils::parseHttpResponseHead(begin, size, &minor, &status, &reason, &reasonLength, fields, &count, lastLength);
    check(result == -1 || result == -2 || (result > 0 && static_cast<std::size_t>(result) <= size));
    check(count <= 8 && minor >= -1 && minor <= 9 && status >= 0 && status <= 999);
    check(reason == nullptr || inside(reason, reasonLength, begin, size));
    for (std::size_t i = 0; i < count; ++i) {
        check(inside(fields[i].value, fields[i].valueLength, begin, size));
        check(fields[i].name == nullptr || inside(fields[i].name, fields[i].nameLength, begin, size));
    }
    count = 8;
    result = Utils::parseHttpHeaderBlock(begin, size, fields, &count, lastLength);
    check(result == -1 || result == -2 || (result > 0 && static_cast<std::size_t>(result) <= size));
    for (std::size_t i = 0; i < count; ++i) {
        check(inside(fields[i].value, fields[i].valueLength, begin, size));
    }

    std::vector<char> url(data, data + size);
    url.push_back('\0');
    Utils::UrlParts parts;
    if (Utils::splitUrl(&parts, url.data()) == 0) {
        check(parts.port >= 0 && parts.port <= 65535);
        for (const char* part :
             {parts.scheme, parts.username, parts.password, parts.host, parts.path, parts.query, parts.fragment}) {
            check(part == nullptr || inside(part, std::strlen(part), url.data(), url.size()));
        }
        check(parts.path != nullptr || parts.host != nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (data == nullptr || size == 0) {
        return 0;
    }
    checkInPlaceReaders(data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);

    const Utils::HttpResponse response = Utils::parseHttpResponse(text);
    check(isTrimmed(response.reason));
    check(response.body.size() <= text.size());
    for (const auto& [name, value] : response.headers) {
        check(isTrimmed(name) && isTrimmed(value));
        for (char c : name) {
            check(!(c >= 'A' && c <= 'Z'));
        }
        check(Utils::getHttpHeader(response, name) == value);
    }

    std::string error;
    const bool accepted = Utils::validateWebSocketUpgrade(response, "dGhlIHNhbXBsZSBub25jZQ==", error);
    check(accepted == error.empty());

    std::string scheme;
    std::string host;
    std::string path;
    unsigned port = 0;
    const bool ok = Utils::parseUrl(text, scheme, host, port, path);
    check(port <= 65535);
    check(ok || port == 0);
    check(path.empty() || path.front() == '/');
    check(host.find('/') == std::string::npos && host.find(':') == std::string::npos);
    check(scheme.size() + host.size() + path.size() <= text.size());
    // The head line of a response is also a plausible redirect target: split its location too.
    Utils::parseUrl(Utils::getHttpHeader(response, "location"), scheme, host, port, path);
    return 0;
}
