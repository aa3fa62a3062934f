// Splitting a server URL ("wss://host:8443/a/b") into scheme, host, port and path.
#pragma once

#include <string>

namespace Utils {

// Outputs start empty (port 0). The scheme is the text before the first "://" (empty without one);
// the path runs from the first '/' after that to the end, the '/' included; between them lies
// "host" or "host:port". A port must be all decimal digits (white space may lead) and at most 65535: any other port
// text leaves the port at 0 and makes the result false (the host, scheme and path are still filled in), so a caller can
// refuse the URL instead of connecting to a port computed from stray characters. Without a port (or with "host:" and
// nothing after it) the port stays 0 and the caller applies its default. An IPv6 literal in brackets is not recognised:
// the first ':' ends the host.
bool parseUrl(const std::string& url, std::string& scheme, std::string& host, unsigned& port, std::string& path);

// The parts of a URL cut in place by splitUrl: each points into the caller's text, or is null when
// the URL has no such part.
struct UrlParts {
    char* scheme = nullptr;
    char* username = nullptr;
    char* password = nullptr;
    char* host = nullptr;
    int port = 0; // 0 when absent or not a whole decimal number of at most 65535
    char* path = nullptr; // without its leading '/'
    char* query = nullptr;
    char* fragment = nullptr;
};

// Cuts "scheme://[user:password@]host[:port][/path][?query][#fragment]", or a relative "/path...",
// into parts by writing NUL bytes into text. 0 on success; -1 for a null argument, a missing
// "scheme://", credentials without ':', an empty host or a ':' with nothing behind it. A port text
// that is not all digits, or above 65535, leaves the port 0 and is not an error.
int splitUrl(UrlParts* parts, char* text);

} // namespace Utils
