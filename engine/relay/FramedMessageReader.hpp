// Cuts relay messages out of a TLS or QUIC byte stream: a 10-byte header, then the payload length
// it declares. Every read asks for exactly the bytes still missing of the current header or
// payload, into one buffer that lives as long as the reader, so a message is never read past and
// a declared length the check refused never reaches the buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "engine/relay/IRelayReadSink.hpp"

class FramedMessageReader {
public:
    // The reader's message buffer: one whole message (at most 10 + 31744 bytes) fits.
    static constexpr std::size_t bufferSize = 32768;

    enum class Outcome {
        reading, // go on reading
        invalidMessage // a header failed the check: end the connection, security pause
    };

    FramedMessageReader();
    FramedMessageReader(const FramedMessageReader&) = delete;
    FramedMessageReader& operator=(const FramedMessageReader&) = delete;

    // A new connection: a header next, no message seen.
    void reset();
    // Where the next read goes, and how many bytes it may take (never 0).
    unsigned char* readPosition() { return buffer.get() + written; }
    std::size_t missing() const { return missingBytes; }
    // n bytes (1 .. missing) were read at readPosition. A message made whole goes to sink.
    Outcome commit(std::size_t n, IRelayReadSink& sink);
    // commit for bytes read elsewhere (tests), as many at a time as the reader asks for.
    Outcome feed(const unsigned char* bytes, std::size_t n, IRelayReadSink& sink);
    // Set at the first header of the connection that passed the check.
    bool messageReceived() const { return received; }
    const std::string& error() const { return errorText; }

private:
    void startHeader();

    std::unique_ptr<unsigned char[]> buffer;
    std::size_t written = 0;
    std::size_t missingBytes = 0;
    bool readingHeader = true;
    bool received = false;
    std::string errorText;
};
