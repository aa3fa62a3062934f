// Relay messages: a fixed 10-byte header followed by compact JSON text, a stream-data block or
// nothing. Messages are built little-endian; the connection writer turns the header big-endian on
// its way out, and received headers arrive big-endian and are turned little-endian before anyone
// reads them. Stream data sent over the UDP side path keeps its little-endian header.
//
// Everything that reads received bytes checks them against the length it is given: a message cut
// short, or claiming more payload than it holds, is refused with an error text, never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class BufferPool;
class IReferencedBufferQueue;
class ReferencedBuffer;

namespace ProtocolUtils {

constexpr std::size_t headerSize = 10;
constexpr std::uint8_t protocolVersion = 1;
// The server refuses more, and the header's 16 bits could not describe much more anyway.
constexpr std::size_t maxPayloadLength = 31744;
// Stream data carries the server's 16-bit token in front of the stream bytes.
constexpr std::size_t streamTokenSize = 2;

namespace Op {
constexpr int registerStreamRequest = 1;
constexpr int registerStreamResponse = 2;
constexpr int unregisterStreamRequest = 3;
constexpr int unregisterStreamResponse = 4;
constexpr int blockStreamResponse = 6;
constexpr int unblockStreamResponse = 8;
constexpr int forwardStreamMessage = 9;
constexpr int roundtripRequest = 10;
constexpr int roundtripResponse = 11;
constexpr int serverMediaStreamingInfo = 16;
constexpr int enableUdpStreaming = 17;
constexpr int disableUdpStreaming = 18;
constexpr int hello = 19;
constexpr int udpStreamingSenderReport = 20;
constexpr int udpStreamingReceiverReport = 21;
constexpr int udpStreamingProbeRequest = 22;
constexpr int peerAuthRequest = 24;
constexpr int peerAuthResponse = 25;
} // namespace Op

// The header's fields. The functions below work on the bytes of a message, so no struct is ever
// laid over a buffer.
struct MessageHeader {
    std::uint8_t version = protocolVersion;
    std::uint8_t flags = 0;
    std::uint16_t op = 0;
    std::uint32_t transactionId = 0;
    std::uint16_t payloadLength = 0;

    // Checks a header still in network order: length is what the bytes hold. False with the
    // reason in error: "message shorter than its header", "invalid protocol version" (before the
    // length), "invalid payload size". The flags and the op are not checked.
    static bool validate(const unsigned char* bytes, std::size_t length, std::string& error);
    // validate, then the payload the header claims must be within the datagram: "payload shorter
    // than its header claims" otherwise. Bytes after the message are ignored.
    static bool validateDatagram(const unsigned char* bytes, std::size_t length, std::string& error);

    // In-place conversions of op, transactionId and payloadLength; version and flags are bytes.
    // The caller guarantees headerSize bytes.
    static void toHostOrder(unsigned char* bytes);
    static void toNetworkOrder(unsigned char* bytes);

    // Host (little-endian) order; the caller guarantees headerSize bytes.
    static MessageHeader read(const unsigned char* bytes);
    void write(unsigned char* bytes) const;
};

// Fills destination with a stream-data message: header (host order) with payloadLength = length,
// plus 2 when token is non-zero; then the token in network order when non-zero, then the bytes.
// Returns the number of bytes written, 0 when capacity is too small or the payload too long.
std::size_t buildBinaryMessage(unsigned char* destination, std::size_t capacity, std::uint8_t flags, int op,
                               std::uint32_t transactionId, const unsigned char* bytes, std::size_t length,
                               std::uint16_t token);

// The client's hello payload: the same capabilities whatever the configuration.
const nlohmann::json& helloPayload();

// One message being built on the sender's stack: set payload members, then send once.
class OutboundMessage {
public:
    OutboundMessage(BufferPool* pool, IReferencedBufferQueue* queue, int op);
    virtual ~OutboundMessage();
    OutboundMessage(const OutboundMessage&) = delete;
    OutboundMessage& operator=(const OutboundMessage&) = delete;

    template <class T> void set(const std::string& key, T&& value)
    {
        payload[key] = std::forward<T>(value);
        hasPayload = true;
    }
    const nlohmann::json& payloadValue() const { return payload; }

    // Builds the message (stream data when bytes is given, else the JSON payload, else empty) and
    // hands it to the queue. Returns the bytes queued; 0 when nothing was queued: the pool refused,
    // the payload is over maxPayloadLength or cannot be serialised (invalid UTF-8). Never throws.
    std::size_t send(std::uint32_t transactionId, const unsigned char* bytes = nullptr, std::size_t length = 0,
                     std::uint16_t token = 0);

private:
    std::size_t enqueue(ReferencedBuffer* buffer);

    BufferPool* const pool;
    IReferencedBufferQueue* const queue;
    const int op;
    nlohmann::json payload;
    bool hasPayload = false;
};

// A received message being read; the header is already in host order. The buffer stays the
// caller's: this never releases it.
class InboundMessage {
public:
    explicit InboundMessage(ReferencedBuffer* buffer);
    virtual ~InboundMessage();

    // The header, or false when the buffer holds fewer than headerSize bytes.
    bool header(MessageHeader& out) const;
    // Parses exactly payloadLength bytes after the header as JSON. False for an empty payload, a
    // buffer that does not hold the payload its header claims, text that is not JSON or text
    // nested more than ConfigurationObjects::kMaxJsonDepth levels deep.
    bool parse();
    // Stream data: the token and the bytes after it, within the buffer. False when the payload
    // is shorter than the token or the buffer does not hold the claimed payload.
    bool streamData(std::uint16_t& token, const unsigned char*& bytes, std::size_t& length) const;
    const nlohmann::json& payloadValue() const { return payload; }

    // Members of the parsed payload. False when the key is missing or its value of another kind;
    // out is then left alone. Integers are cut to their low bits; a fractional number is cut
    // toward zero first, so a huge one yields its low bits too.
    bool getU16(const std::string& key, std::uint16_t& out) const; // numbers and booleans
    bool getInt(const std::string& key, std::int32_t& out) const; // numbers and booleans
    bool getString(const std::string& key, std::string& out) const;
    bool getU64(const std::string& key, std::uint64_t& out) const; // numbers only

private:
    const nlohmann::json* member(const std::string& key) const;

    ReferencedBuffer* const buffer;
    nlohmann::json payload;
};

} // namespace ProtocolUtils
