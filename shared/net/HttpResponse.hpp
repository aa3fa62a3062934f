// The head of an HTTP/1.x response as the relay client receives it over a WebSocket upgrade, and
// the RFC 6455 check that the server accepted that upgrade. No state, no logging: callers report
// failures in their own words.
#pragma once

#include <map>
#include <string>

namespace Utils {

struct HttpResponse {
    std::string version;                         // first word of the status line ("HTTP/1.1")
    int statusCode = 0;                          // second word; 0 when it is not a decimal number
    std::string reason;                          // rest of the status line, trimmed
    std::map<std::string, std::string> headers;  // lower-case name -> trimmed value; a repeated name keeps the last
    std::string body;                            // everything after the blank line that ends the head
};

// Never fails: what cannot be read stays empty or 0.
HttpResponse parseHttpResponse(const std::string& text);

// The value stored under exactly that name, or the empty text. Names are stored in lower case.
std::string getHttpHeader(const HttpResponse& response, const std::string& name);

// True when the response carries "Upgrade: websocket", "Connection: upgrade" (both in any letter
// case; a list of connection options is refused) and the Sec-WebSocket-Accept value derived from
// key. Otherwise false with errorText describing the first failed check. The status code is the
// caller's to check.
bool validateWebSocketUpgrade(const HttpResponse& response, const std::string& key, std::string& errorText);

}  // namespace Utils
