#include "shared/net/Url.hpp"

namespace Utils {

namespace {

// All decimal digits after optional leading white space, and at most 65535; an empty text is "no
// port".
bool parsePort(const std::string& text, unsigned& port)
{
    // Leading white space before the digits is allowed.
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r'
                                   || text[start] == '\n')) {
        ++start;
    }
    if (start > 0 && start == text.size()) {
        return false; // white space and no digits
    }
    unsigned value = 0;
    for (char c : text.substr(start)) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) {
            return false;
        }
    }
    port = value;
    return true;
}

}  // namespace

bool parseUrl(const std::string& url, std::string& scheme, std::string& host, unsigned& port, std::string& path)
{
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

}  // namespace Utils
