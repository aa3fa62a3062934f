// Feeds arbitrary bytes to the parsers of relay-server input: the HTTP response head (with the
// WebSocket upgrade check on it) and the URL splitter (URLs come from configuration and from a
// server's redirect "location" header). Besides crashes, it checks the promises callers rely on.
#include "shared/net/HttpResponse.hpp"
#include "shared/net/Url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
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
