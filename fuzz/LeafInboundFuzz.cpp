// Feeds arbitrary bytes to a relay link the way its two sources do: as a message the connection's
// reader has framed (header already in host order) straight into the link's handling on its queue,
// or as a datagram of the UDP side path into the link's receiver slot, which checks it first. The
// link persists across inputs with registered streams and UDP streaming on, so registration
// answers, stream data, round trips, side-path set-ups and peer-auth challenges meet real tables.
// Address lookups are stubbed to 127.0.0.1; nothing leaves the machine.
//
// Input: one selector byte (bit 0: the UDP side path), then the message.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/Leaf.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/NullLogger.hpp"
#include "shared/memory/BufferPool.hpp"

namespace {

class Streams : public IStreamNotifications {
public:
    void onStreamConnected(IRelayLink*, std::uint16_t) override {}
    void onStreamDisconnected(IRelayLink*, std::uint16_t, int) override {}
    void allocateStreamBuffer(IRelayLink*, std::uint16_t, const unsigned char* bytes, std::size_t length) override
    {
        volatile unsigned sum = 0;
        for (std::size_t i = 0; i < length; ++i) {
            sum = sum + bytes[i];
        }
    }
};

struct Harness {
    Harness()
    {
        setLogger(&logger);
        ConfigurationObjects::Quaystone member;
        member.host.address = "127.0.0.1";
        member.host.port = 7443;
        member.certificate = "certificate";
        member.certificateKey = "key";
        member.verifyPeer = false;
        ConfigurationObjects::QuaystoneCluster cluster;
        cluster.quaystones.push_back(member);
        link = RefPtr<Leaf>(new Leaf(nullptr, nullptr, "device", "node"));
        link->configureCluster(cluster);
        ConfigurationObjects::EngineNetworkingQsUdpStreaming udp;
        udp.enabled = true;
        link->setUdpStreamingSettings(udp);
        link->setPoolLimits(64, 256);
        link->setAddressLookup([](const std::string&, std::vector<sockaddr_storage>& out) {
            sockaddr_storage address{};
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            out.push_back(address);
            return true;
        });
        for (int i = 0; i < 8; ++i) {
            link->registerStream(&streams, "mission", "stream" + std::to_string(i), "", 0, "", 0, true, 0);
        }
    }

    NullLogger logger;
    Streams streams;
    RefPtr<Leaf> link;
    BufferPool pool;
};

Harness& harness()
{
    static Harness* instance = new Harness(); // lives as long as the process: its threads run to the end
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    Harness& h = harness();
    Leaf& link = *h.link;
    const bool viaUdp = (data[0] & 1) != 0;
    if (viaUdp) {
        ReferencedBuffer* buffer = link.onPacketReceiverAllocateReferencedBuffer(0, data + 1, size - 1);
        if (buffer != nullptr) {
            link.onPacketReceived(0, buffer);
        }
        link.queue().submitAndWait("fuzz", [] {});
        return 0;
    }
    ReferencedBuffer* buffer = h.pool.get(data + 1, size - 1);
    if (buffer == nullptr) {
        return 0;
    }
    link.queue().submitAndWait("fuzz", [&link, buffer] { link.handleIncomingMessage(buffer, false); });
    return 0;
}
