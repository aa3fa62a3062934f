/*
 * Bytes land at readPosition and commit counts them; a completed header either yields
 * invalidMessage or sets how much payload is due. A completed message goes to the sink within the
 * call, then startHeader rewinds to the buffer's front. After invalidMessage nothing is missing,
 * so reset must precede the next read.
 */
#include "engine/relay/FramedMessageReader.hpp"

#include <cstring>

#include "engine/relay/ProtocolUtils.hpp"

FramedMessageReader::FramedMessageReader() : buffer(new unsigned char[bufferSize])
{
    reset();
}

void FramedMessageReader::reset()
{
    received = false;
    errorText.clear();
    startHeader();
}

void FramedMessageReader::startHeader()
{
    written = 0;
    missingBytes = ProtocolUtils::headerSize;
    readingHeader = true;
}

FramedMessageReader::Outcome FramedMessageReader::feed(const unsigned char* bytes, std::size_t n, IRelayReadSink& sink)
{
    while (n > 0) {
        const std::size_t chunk = n < missingBytes ? n : missingBytes;
        std::memcpy(readPosition(), bytes, chunk);
        if (commit(chunk, sink) != Outcome::reading) {
            return Outcome::invalidMessage;
        }
        bytes += chunk;
        n -= chunk;
    }
    return Outcome::reading;
}

FramedMessageReader::Outcome FramedMessageReader::commit(std::size_t n, IRelayReadSink& sink)
{
    if (n > missingBytes) {
        n = missingBytes;
    }
    written += n;
    missingBytes -= n;
    if (missingBytes > 0) {
        return Outcome::reading;
    }
    if (readingHeader) {
        if (!ProtocolUtils::MessageHeader::validate(buffer.get(), written, errorText)) {
            return Outcome::invalidMessage;
        }
        received = true;
        readingHeader = false;
        // Big-endian length: 0x01 0x2C gives 300, so the sink gets 310 bytes; at 0 the header
        // alone is the message.
        missingBytes = (std::size_t{buffer[8]} << 8) | buffer[9];
        if (missingBytes > 0) {
            return Outcome::reading;
        }
    }
    sink.onRelayMessage(buffer.get(), written);
    // Without this, missingBytes would stay 0 and feed would hand over the same message endlessly.
    startHeader();
    return Outcome::reading;
}
