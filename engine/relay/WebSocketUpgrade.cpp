/*
 * Builds the upgrade request and judges the answer to it. feed gathers bytes in received until the
 * empty line that ends the head, then finish splits off what follows and settles the state as
 * ready, redirect or error. The state leaves pending once and never returns, so an object serves a
 * single answer.
 */
#include "engine/relay/WebSocketUpgrade.hpp"

#include <utility>

#include "shared/net/HttpResponse.hpp"

std::string WebSocketUpgrade::request(const std::string& path, const std::string& host, int port,
                                      const std::string& key, const std::string& additionalProtocols)
{
    std::string text = "GET " + path + " HTTP/1.1\r\n";
    text += "Host: " + host + ":" + std::to_string(port) + "\r\n";
    text += "Upgrade: websocket\r\n";
    text += "Connection: Upgrade\r\n";
    text += "Sec-WebSocket-Key: " + key + "\r\n";
    text += "Sec-WebSocket-Version: 13\r\n";
    text += std::string("Sec-WebSocket-Protocol: ") + protocolId;
    if (!additionalProtocols.empty()) {
        text += "," + additionalProtocols;
    }
    text += "\r\n\r\n";
    return text;
}

WebSocketUpgrade::WebSocketUpgrade(std::string clientKey) : key(std::move(clientKey)) {}

WebSocketUpgrade::State WebSocketUpgrade::feed(const unsigned char* bytes, std::size_t length)
{
    if (current != State::pending || length == 0) {
        return current;
    }
    received.append(reinterpret_cast<const char*>(bytes), length);
    // The head ends at the first empty line (a bare "\n" or "\r\n") after the status line. Each line
    // start is looked at once, so pieces of one byte cost no more than one piece.
    std::size_t lineStart = scanned;
    for (;;) {
        const std::size_t newline = received.find('\n', lineStart);
        if (newline == std::string::npos) {
            break;
        }
        // For "HTTP/1.1 101 X\r\n\r\n" the first newline is at 15, so lineStart becomes 16; the
        // next is at 17 with '\r' at 16, an empty line, and the head is 18 bytes long.
        const bool empty = newline == lineStart || (newline == lineStart + 1 && received[lineStart] == '\r');
        if (empty && lineStart > 0) {
            // Leaving the loop here leads to the error below, as received is then longer than
            // maxHeadBytes as well.
            if (newline + 1 > maxHeadBytes) {
                break;
            }
            finish(newline + 1);
            return current;
        }
        lineStart = newline + 1;
    }
    // Stays at the start of the unfinished line, not at the end of received, so an empty line
    // whose '\r' and '\n' come in different pieces is still recognised.
    scanned = lineStart;
    if (received.size() >= maxHeadBytes) {
        current = State::error;
        error = "no end of the response head within " + std::to_string(maxHeadBytes) + " bytes";
        received.clear();
    }
    return current;
}

void WebSocketUpgrade::finish(std::size_t headLength)
{
    // Taken before the head is cut to length, or the first bytes of the WebSocket stream would be
    // lost.
    rest = received.substr(headLength);
    received.resize(headLength);
    const Utils::HttpResponse response = Utils::parseHttpResponse(received);
    received.clear();
    statusCode = response.statusCode;
    if (statusCode >= 300 && statusCode <= 399) {
        locationHeader = Utils::getHttpHeader(response, "location");
        rest.clear();
        current = State::redirect;
        return;
    }
    // The headers alone do not make an upgrade: a 200 carrying them never switched protocols.
    if (statusCode != 101) {
        error = "status " + std::to_string(statusCode) + " instead of 101";
        rest.clear();
        current = State::error;
        return;
    }
    if (!Utils::validateWebSocketUpgrade(response, key, error)) {
        rest.clear();
        current = State::error;
        return;
    }
    current = State::ready;
}
