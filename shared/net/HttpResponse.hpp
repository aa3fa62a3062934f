// The head of an HTTP/1.x response as the relay client receives it over a WebSocket upgrade, and
// the RFC 6455 check that the server accepted that upgrade. No state, no logging: callers report
// failures in their own words.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace Utils {

struct HttpResponse {
    std::string version; // first word of the status line ("HTTP/1.1")
    int statusCode = 0; // second word; 0 when it is not a decimal number
    std::string reason; // rest of the status line, trimmed
    std::map<std::string, std::string> headers; // lower-case name -> trimmed value; a repeated name keeps the last
    std::string body; // everything after the blank line that ends the head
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

// One header field of a head read in place: views into the caller's buffer, never terminated. A
// continuation line (one that starts with a space or a tab) has no name and keeps its leading
// blank in the value; a value never includes its trailing spaces and tabs.
struct HttpHeaderField {
    const char* name = nullptr;
    std::size_t nameLength = 0;
    const char* value = nullptr;
    std::size_t valueLength = 0;
};

// Reads the head of an HTTP/1.x response (status line and header fields) from a buffer that may
// still be incomplete, without copying or allocating. Returns the length of the complete head, the
// blank line included (the body starts there), -1 when the bytes can never become a head, or -2
// when more bytes are needed. *headerCount holds the capacity of headers on entry and the number
// of fields filled on return; more fields than that is -1. lastLength is the length at the
// previous call for the same response (0 on the first): the parser then first looks for the blank
// line in the new bytes only and answers -2 at once when it is not there yet. Nothing is ever read
// at or beyond buffer + length, whatever lastLength says; null outputs give -1.
int parseHttpResponseHead(const char* buffer, std::size_t length, int* minorVersion, int* status, const char** reason,
                          std::size_t* reasonLength, HttpHeaderField* headers, std::size_t* headerCount,
                          std::size_t lastLength);
// The same for a block of header lines without a status line, ended by a blank line.
int parseHttpHeaderBlock(const char* buffer, std::size_t length, HttpHeaderField* headers, std::size_t* headerCount,
                         std::size_t lastLength);

} // namespace Utils
