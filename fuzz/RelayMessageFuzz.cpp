// Feeds arbitrary bytes to the relay message reader the way a relay connection or the UDP side
// path hands them over: the header is checked against what arrived, turned to host order, and the
// payload parsed and read member by member; whatever parses is sent again through a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/relay/IReferencedBufferQueue.hpp"
#include "engine/relay/ProtocolUtils.hpp"
#include "shared/memory/BufferPool.hpp"

namespace {

class CountingQueue : public IReferencedBufferQueue {
public:
    void enqueue(ReferencedBuffer* buffer) override { bytes += buffer->size(); }
    bool isQueueEmpty() override { return true; }
    std::size_t bytes = 0;
};

const char* const keys[] = {"result",    "clientToken", "serverToken", "clientTs", "serverIoRxTsNs", "cryptoType",
                            "sessionId", "lastCtr",     "address",     "port",     "streamingPwd",   "material"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static BufferPool pool;
    std::string error;
    // An exact-size copy, so a read past the arrived bytes is caught.
    std::vector<unsigned char> arrived(data, data + size);
    const bool datagram = ProtocolUtils::MessageHeader::validateDatagram(arrived.data(), arrived.size(), error);
    if (!ProtocolUtils::MessageHeader::validate(arrived.data(), arrived.size(), error)) {
        if (datagram) {
            std::abort(); // a datagram check is stricter than the header check
        }
        return 0;
    }

    const std::vector<unsigned char> original(arrived.begin(), arrived.begin() + ProtocolUtils::headerSize);
    ProtocolUtils::MessageHeader::toHostOrder(arrived.data());
    ReferencedBuffer* buffer = pool.get(arrived.data(), arrived.size());
    std::vector<unsigned char> back(arrived.begin(), arrived.begin() + ProtocolUtils::headerSize);
    ProtocolUtils::MessageHeader::toNetworkOrder(back.data());
    if (back != original) {
        std::abort(); // the two conversions must undo each other
    }

    ProtocolUtils::InboundMessage message(buffer);
    std::uint16_t token = 0;
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
    if (message.streamData(token, bytes, length)) {
        volatile unsigned sum = 0;
        for (std::size_t i = 0; i < length; ++i) {
            sum = sum + bytes[i];
        }
        if (bytes + length > buffer->data() + buffer->size()) {
            std::abort();
        }
    }
    if (message.parse()) {
        for (const char* key : keys) {
            std::uint16_t u16 = 0;
            std::int32_t i32 = 0;
            std::uint64_t u64 = 0;
            std::string text;
            message.getU16(key, u16);
            message.getInt(key, i32);
            message.getU64(key, u64);
            message.getString(key, text);
        }
        CountingQueue queue;
        ProtocolUtils::OutboundMessage reply(&pool, &queue, ProtocolUtils::Op::registerStreamRequest);
        if (message.payloadValue().is_object()) {
            for (const auto& item : message.payloadValue().items()) {
                reply.set(item.key(), item.value());
            }
        }
        const std::size_t sent = reply.send(1);
        if (sent > ProtocolUtils::headerSize + ProtocolUtils::maxPayloadLength || sent != queue.bytes) {
            std::abort();
        }
    }
    buffer->release();
    return 0;
}
