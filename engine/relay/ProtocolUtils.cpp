/*
 * Builds and reads relay messages made of a fixed binary header followed by a JSON or raw payload.
 * Incoming bytes are meant to be validated while still in network order, then converted in place
 * with toHostOrder, because MessageHeader::read and the InboundMessage accessors expect
 * little-endian header fields. Outgoing messages take the reverse path: OutboundMessage::send
 * fills a pooled buffer with a little-endian header and hands it to the queue, and toNetworkOrder
 * swaps the fields for the wire. The getters on InboundMessage look only at the JSON that parse
 * stored, while streamData reads straight from the buffer.
 */
#include "engine/relay/ProtocolUtils.hpp"

#include <cmath>
#include <cstring>
#include <exception>

#include "engine/relay/IReferencedBufferQueue.hpp"
#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/ByteOrder.hpp"

namespace ProtocolUtils {

namespace {

constexpr const char* tag = "ProtocolUtils";

// The low 64 bits of a JSON number (or boolean when allowed). A fractional number is cut toward
// zero and reduced modulo 2^64 in floating point, so no conversion ever leaves its range.
bool lowBits(const nlohmann::json& value, bool allowBoolean, std::uint64_t& out)
{
    switch (value.type()) {
    case nlohmann::json::value_t::boolean:
        if (!allowBoolean) {
            return false;
        }
        out = value.get<bool>() ? 1 : 0;
        return true;
    case nlohmann::json::value_t::number_unsigned:
        out = value.get<std::uint64_t>();
        return true;
    case nlohmann::json::value_t::number_integer:
        out = static_cast<std::uint64_t>(value.get<std::int64_t>());
        return true;
    // Fractions land here, and so do integers too large for 64 bits, which the JSON library parses
    // as doubles.
    case nlohmann::json::value_t::number_float: {
        const double number = value.get<double>();
        if (!std::isfinite(number)) {
            return false;
        }
        const double reduced = std::fmod(std::trunc(number), 18446744073709551616.0);
        // fmod keeps the sign of its input, so a negative result is converted by magnitude and
        // then negated in unsigned arithmetic: -2.7 becomes -2, then 2^64 - 2, the same bits as
        // the integer -2. Casting the negative double directly to an unsigned type would be
        // undefined.
        out = reduced >= 0 ? static_cast<std::uint64_t>(reduced) : 0 - static_cast<std::uint64_t>(-reduced);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

// Expects network order, so it has to run before toHostOrder: a length of 300 is 01 2C on the
// wire, but would be read as 11265 once swapped to 2C 01. It bounds the claimed payload length
// without checking that the payload has arrived; validateDatagram adds that. The error text is
// written only on failure.
bool MessageHeader::validate(const unsigned char* bytes, std::size_t length, std::string& error)
{
    if (bytes == nullptr || length < headerSize) {
        error = "message shorter than its header";
        return false;
    }
    if (bytes[0] != protocolVersion) {
        error = "invalid protocol version";
        return false;
    }
    if (Utils::readBigEndian16(bytes + 8) > maxPayloadLength) {
        error = "invalid payload size";
        return false;
    }
    return true;
}

bool MessageHeader::validateDatagram(const unsigned char* bytes, std::size_t length, std::string& error)
{
    if (!validate(bytes, length, error)) {
        return false;
    }
    // The subtraction cannot wrap, since validate has already required length to be at least
    // headerSize. Extra bytes after the payload are accepted.
    if (length - headerSize < Utils::readBigEndian16(bytes + 8)) {
        error = "payload shorter than its header claims";
        return false;
    }
    return true;
}

// Reverses the three multi-byte fields in place, leaving version, flags and payload untouched. A
// second call would swap the fields back, so it must run exactly once per received message.
void MessageHeader::toHostOrder(unsigned char* bytes)
{
    const std::uint16_t op = Utils::readBigEndian16(bytes + 2);
    const std::uint32_t transactionId = Utils::readBigEndian32(bytes + 4);
    const std::uint16_t payloadLength = Utils::readBigEndian16(bytes + 8);
    Utils::writeLittleEndian16(bytes + 2, op);
    Utils::writeLittleEndian32(bytes + 4, transactionId);
    Utils::writeLittleEndian16(bytes + 8, payloadLength);
}

void MessageHeader::toNetworkOrder(unsigned char* bytes)
{
    // read interprets the fields as little-endian, so the header must still be in the order that
    // write produced.
    const MessageHeader header = read(bytes);
    Utils::writeBigEndian16(bytes + 2, header.op);
    Utils::writeBigEndian32(bytes + 4, header.transactionId);
    Utils::writeBigEndian16(bytes + 8, header.payloadLength);
}

MessageHeader MessageHeader::read(const unsigned char* bytes)
{
    MessageHeader header;
    header.version = bytes[0];
    header.flags = bytes[1];
    header.op = Utils::readLittleEndian16(bytes + 2);
    header.transactionId = Utils::readLittleEndian32(bytes + 4);
    header.payloadLength = Utils::readLittleEndian16(bytes + 8);
    return header;
}

void MessageHeader::write(unsigned char* bytes) const
{
    bytes[0] = version;
    bytes[1] = flags;
    Utils::writeLittleEndian16(bytes + 2, op);
    Utils::writeLittleEndian32(bytes + 4, transactionId);
    Utils::writeLittleEndian16(bytes + 8, payloadLength);
}

// Returns the total bytes written, or 0 if the message does not fit, in which case the destination
// is untouched. A null source means an empty payload whatever length says. A token of 0 means no
// token; any other value is placed before the data and counted in the header's payload length, so
// 100 bytes with a token give 100 + streamTokenSize.
std::size_t buildBinaryMessage(unsigned char* destination, std::size_t capacity, std::uint8_t flags, int op,
                               std::uint32_t transactionId, const unsigned char* bytes, std::size_t length,
                               std::uint16_t token)
{
    if (bytes == nullptr) {
        length = 0;
    }
    const std::size_t payloadLength = length + (token != 0 ? streamTokenSize : 0);
    if (destination == nullptr || payloadLength > maxPayloadLength || capacity < headerSize + payloadLength) {
        return 0;
    }
    MessageHeader header;
    header.flags = flags;
    header.op = static_cast<std::uint16_t>(op);
    header.transactionId = transactionId;
    header.payloadLength = static_cast<std::uint16_t>(payloadLength);
    header.write(destination);
    unsigned char* out = destination + headerSize;
    if (token != 0) {
        // The token goes out in network order at once, because toNetworkOrder later swaps only
        // header fields.
        Utils::writeBigEndian16(out, token);
        out += streamTokenSize;
    }
    if (length != 0) {
        std::memcpy(out, bytes, length);
    }
    return headerSize + payloadLength;
}

const nlohmann::json& helloPayload()
{
    // Built once, on the first call, and shared by reference afterwards. The outer braces become
    // an object because their one element is a pair starting with a string; the inner list of
    // plain strings becomes an array.
    static const nlohmann::json payload = {{"capabilities",
                                            {"udpStreaming", "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv",
                                             "sharedKeyChaCha20FullIv", "sharedKeyChaCha20IdxIv", "noMessageSigning"}}};
    return payload;
}

OutboundMessage::OutboundMessage(BufferPool* bufferPool, IReferencedBufferQueue* targetQueue, int operation)
    : pool(bufferPool), queue(targetQueue), op(operation)
{
}

OutboundMessage::~OutboundMessage() = default;

// Non-null bytes select a raw payload, with the token if it is nonzero; otherwise the JSON member
// is sent when hasPayload is set, or a bare header when it is not, and the token is ignored.
// Returns the size of the queued buffer, or 0 when nothing was queued.
std::size_t OutboundMessage::send(std::uint32_t transactionId, const unsigned char* bytes, std::size_t length,
                                  std::uint16_t token)
{
    if (pool == nullptr || queue == nullptr) {
        return 0;
    }
    try {
        if (bytes != nullptr) {
            const std::size_t payloadLength = length + (token != 0 ? streamTokenSize : 0);
            if (payloadLength > maxPayloadLength) {
                getLogger()->e(tag, "{%p} op %d payload of %zu bytes exceeds %zu - not sent", static_cast<void*>(this),
                               op, payloadLength, maxPayloadLength);
                return 0;
            }
            ReferencedBuffer* buffer = pool->get(nullptr, headerSize + payloadLength);
            if (buffer == nullptr) {
                return 0;
            }
            buildBinaryMessage(buffer->data(), buffer->size(), 0, op, transactionId, bytes, length, token);
            return enqueue(buffer);
        }

        std::string text;
        if (hasPayload) {
            // Strict: invalid UTF-8 in a member is refused rather than sent for the server to choke on.
            text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
            if (text.size() > maxPayloadLength) {
                getLogger()->e(tag, "{%p} op %d payload of %zu bytes exceeds %zu - not sent", static_cast<void*>(this),
                               op, text.size(), maxPayloadLength);
                return 0;
            }
        }
        ReferencedBuffer* buffer = pool->get(nullptr, headerSize + text.size());
        if (buffer == nullptr) {
            return 0;
        }
        MessageHeader header;
        header.op = static_cast<std::uint16_t>(op);
        header.transactionId = transactionId;
        header.payloadLength = static_cast<std::uint16_t>(text.size());
        header.write(buffer->data());
        if (!text.empty()) {
            std::memcpy(buffer->data() + headerSize, text.data(), text.size());
        }
        return enqueue(buffer);
    } catch (const std::exception& e) {
        getLogger()->e(tag, "{%p} op %d payload cannot be sent: %s", static_cast<void*>(this), op, e.what());
        return 0;
    }
}

std::size_t OutboundMessage::enqueue(ReferencedBuffer* buffer)
{
    queue->enqueue(buffer);
    // The size is read before release, because the buffer must not be touched once this reference
    // is given up.
    const std::size_t length = buffer->size();
    buffer->release();
    return length;
}

InboundMessage::InboundMessage(ReferencedBuffer* receivedBuffer) : buffer(receivedBuffer) {}

InboundMessage::~InboundMessage() = default;

// Checks only that a whole header is present; version and length limits are left to
// MessageHeader::validate.
bool InboundMessage::header(MessageHeader& out) const
{
    if (buffer == nullptr || buffer->size() < headerSize) {
        return false;
    }
    out = MessageHeader::read(buffer->data());
    return true;
}

// Needs a header already in host order. An empty payload counts as failure, as does one cut short,
// and on failure the previously stored payload stays as it was. Only payloadLength bytes are
// parsed, so trailing bytes in the buffer are ignored.
bool InboundMessage::parse()
{
    MessageHeader h;
    if (!header(h) || h.payloadLength == 0 || buffer->size() - headerSize < h.payloadLength) {
        return false;
    }
    const char* text = reinterpret_cast<const char*>(buffer->data() + headerSize);
    // Nested no deeper than any text we read, so that whatever copies or writes the value later
    // cannot recurse past its thread's stack.
    nlohmann::json value;
    if (!ConfigurationObjects::parseJson(std::string_view(text, h.payloadLength), value)) {
        return false;
    }
    payload = std::move(value);
    return true;
}

// Hands out a pointer into the receive buffer instead of a copy, so bytes is usable only while
// that buffer lives and is unchanged. A payload holding just the token succeeds with length 0.
bool InboundMessage::streamData(std::uint16_t& token, const unsigned char*& bytes, std::size_t& length) const
{
    MessageHeader h;
    if (!header(h) || h.payloadLength < streamTokenSize || buffer->size() - headerSize < h.payloadLength) {
        return false;
    }
    // Big-endian although the header is little-endian by now, since toHostOrder leaves the payload
    // alone.
    token = Utils::readBigEndian16(buffer->data() + headerSize);
    bytes = buffer->data() + headerSize + streamTokenSize;
    length = h.payloadLength - streamTokenSize;
    return true;
}

// The pointer refers into the stored payload and goes stale when a later parse replaces it. Null
// covers both a missing key and a payload that is not an object.
const nlohmann::json* InboundMessage::member(const std::string& key) const
{
    if (!payload.is_object()) {
        return nullptr;
    }
    const auto found = payload.find(key);
    return found == payload.end() ? nullptr : &*found;
}

// Out-of-range numbers wrap instead of failing: 65537 yields 1 and -1 yields 65535. Booleans count
// as 1 and 0. As in the other getters, out is left unchanged on failure.
bool InboundMessage::getU16(const std::string& key, std::uint16_t& out) const
{
    std::uint64_t bits = 0;
    const nlohmann::json* value = member(key);
    if (value == nullptr || !lowBits(*value, true, bits)) {
        return false;
    }
    out = static_cast<std::uint16_t>(bits);
    return true;
}

bool InboundMessage::getInt(const std::string& key, std::int32_t& out) const
{
    std::uint64_t bits = 0;
    const nlohmann::json* value = member(key);
    if (value == nullptr || !lowBits(*value, true, bits)) {
        return false;
    }
    // Keeping the low 32 bits first lets senders write a value as signed or unsigned: 4294967295
    // and -1 both yield -1.
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    return true;
}

bool InboundMessage::getString(const std::string& key, std::string& out) const
{
    const nlohmann::json* value = member(key);
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    out = value->get<std::string>();
    return true;
}

// Unlike getU16 and getInt, this refuses booleans. Negative numbers are still accepted and wrap,
// so -1 yields 2^64 - 1.
bool InboundMessage::getU64(const std::string& key, std::uint64_t& out) const
{
    std::uint64_t bits = 0;
    const nlohmann::json* value = member(key);
    if (value == nullptr || !lowBits(*value, false, bits)) {
        return false;
    }
    out = bits;
    return true;
}

} // namespace ProtocolUtils
