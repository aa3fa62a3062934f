/*
 * Two independent ways to take a URL apart. parseUrl copies the pieces into strings and leaves its
 * input alone, while splitUrl cuts the caller's buffer with NUL bytes and hands back pointers into
 * it, so those pointers last only as long as that buffer. Both give the port digits to
 * parseDecimal with a ceiling of 65535, but where parseUrl fails on stray characters, splitUrl
 * carries on with port 0.
 */
#include "shared/net/Url.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include "shared/text/TextUtils.hpp"

namespace Utils {

namespace {

// All decimal digits after optional leading white space, and at most 65535; an empty text is "no
// port".
bool parsePort(const std::string& text, unsigned& port)
{
    // Leading white space before the digits is allowed.
    size_t start = 0;
    while (start < text.size()
           && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' || text[start] == '\n')) {
        ++start;
    }
    if (start == text.size()) {
        // "host:" keeps port 0; white space and no digits is refused.
        if (start > 0) {
            return false;
        }
        port = 0;
        return true;
    }
    const std::optional<uint64_t> value = parseDecimal(std::string_view(text).substr(start), 65535);
    if (!value) {
        return false;
    }
    port = static_cast<unsigned>(*value);
    return true;
}

} // namespace

bool parseUrl(const std::string& url, std::string& scheme, std::string& host, unsigned& port, std::string& path)
{
    // The outputs are cleared before url is read, so url must not be the same string as scheme,
    // host or path.
    scheme.clear();
    host.clear();
    port = 0;
    path.clear();

    size_t hostStart = 0;
    const size_t separator = url.find("://");
    if (separator != std::string::npos) {
        scheme = url.substr(0, separator);
        hostStart = separator + 3;
    }

    const size_t slash = url.find('/', hostStart);
    size_t hostEnd = url.size();
    if (slash != std::string::npos) {
        path = url.substr(slash);
        hostEnd = slash;
    }

    const std::string hostAndPort = url.substr(hostStart, hostEnd - hostStart);
    const size_t colon = hostAndPort.find(':');
    if (colon == std::string::npos) {
        host = hostAndPort;
        return true;
    }
    host = hostAndPort.substr(0, colon);
    return parsePort(hostAndPort.substr(colon + 1), port);
}

// Cuts are not undone on failure: after -1 the text may already hold NUL bytes and parts may be
// partly filled.
int splitUrl(UrlParts* parts, char* text)
{
    if (parts == nullptr || text == nullptr) {
        return -1;
    }
    *parts = UrlParts();

    // The fragment is cut before the query because a '?' behind '#' belongs to the fragment. With
    // both cut off, the searches below cannot meet a '/', ':' or '@' that lies inside them.
    if (char* hash = std::strchr(text, '#')) {
        *hash = '\0';
        parts->fragment = hash + 1;
    }
    if (char* question = std::strchr(text, '?')) {
        *question = '\0';
        parts->query = question + 1;
    }
    if (text[0] == '/') {
        text[0] = '\0';
        parts->path = text + 1;
        return 0;
    }

    // The order of the tests keeps the reads inside the text: colon[2] is looked at only when
    // colon[1] is '/', hence not the terminating NUL.
    char* colon = std::strchr(text, ':');
    if (colon == nullptr || colon == text || colon[1] != '/' || colon[2] != '/') {
        return -1;
    }
    *colon = '\0';
    parts->scheme = text;
    char* host = colon + 3;
    if (*host == '\0') {
        return -1;
    }
    if (char* slash = std::strchr(host, '/')) {
        *slash = '\0';
        parts->path = slash + 1;
    }
    // The path is already cut off, so an '@' in it is not taken for the end of credentials.
    if (char* at = std::strchr(host, '@')) {
        if (at == host) {
            return -1;
        }
        *at = '\0';
        parts->username = host;
        host = at + 1;
        // The '@' is now a NUL, so this search stays within the credentials and cannot find the
        // colon before a port.
        char* separator = std::strchr(parts->username, ':');
        if (separator == nullptr) {
            return -1;
        }
        *separator = '\0';
        parts->password = separator + 1;
    }
    if (*host == '\0') {
        return -1;
    }
    parts->host = host;
    if (char* portColon = std::strchr(host, ':')) {
        *portColon = '\0';
        const char* digits = portColon + 1;
        if (*digits == '\0') {
            return -1;
        }
        // Only a whole number counts: a port made of stray characters, or one that wraps, would
        // send the request somewhere nobody configured.
        const std::optional<uint64_t> value = parseDecimal(digits, 65535);
        parts->port = value ? static_cast<int>(*value) : 0;
    }
    return *parts->host != '\0' ? 0 : -1;
}

} // namespace Utils
