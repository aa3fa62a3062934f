// The client side of the WebSocket upgrade that opens a relay connection over TLS: the request,
// and the reading of the server's answer in whatever pieces the TLS records bring it, up to the
// blank line that ends its head. What follows the head already belongs to the WebSocket stream.
#pragma once

#include <cstddef>
#include <string>

class WebSocketUpgrade {
public:
    // The relay's protocol id, first in Sec-WebSocket-Protocol.
    static constexpr const char* protocolId = "vtq-quaystone-v1";
    // An answer whose head is not complete within this many bytes is refused.
    static constexpr std::size_t maxHeadBytes = 8192;

    enum class State { pending, ready, redirect, error };

    // The upgrade request for path on host:port with the client's key; additionalProtocols (when
    // not empty) follows the relay's protocol id after a comma.
    static std::string request(const std::string& path, const std::string& host, int port, const std::string& key,
                               const std::string& additionalProtocols);

    explicit WebSocketUpgrade(std::string key);

    // Takes the next bytes of the answer; once the state is not pending, further bytes are ignored.
    State feed(const unsigned char* bytes, std::size_t length);
    State state() const { return current; }
    // The status code of the answer once its head is complete.
    int status() const { return statusCode; }
    // On redirect: the Location header, empty when there was none.
    const std::string& location() const { return locationHeader; }
    // On error: why.
    const std::string& errorText() const { return error; }
    // On ready: the bytes that came after the head.
    const std::string& leftover() const { return rest; }

private:
    void finish(std::size_t headLength);

    const std::string key;
    State current = State::pending;
    std::string received;
    std::size_t scanned = 0; // bytes of received already searched for the blank line
    int statusCode = 0;
    std::string locationHeader;
    std::string error;
    std::string rest;
};
