// Feeds arbitrary datagrams to the SSDP NOTIFY and Cistech gv1 readers of a discovery manager that
// is not started (so nothing is fetched), as its connections would hand them over with their
// sender. Byte 0 selects the reader (even: SSDP, odd: Cistech); byte 1 the shape of the sender
// (none, too short, IPv6, or IPv4 with bytes 2 to 5 as its address); the rest is the datagram.
// The manager's tables persist across inputs, so rediscovery, replacement by a newer version and
// the table bound are exercised too. Besides crashes, it checks what the readers give and that
// every report names an asset with a JSON object.
#include "engine/discovery/DiscoveryDatagrams.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/discovery/DiscoveryState.hpp"
#include "shared/logging/Logger.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkReport(const char* id, const char* json)
{
    check(id != nullptr && id[0] != '\0' && json != nullptr && json[0] == '{');
}

class CheckingListener : public IDiscoveryListener {
public:
    void onAssetDiscovered(const char* id, const char* json, const char*) override { checkReport(id, json); }
    void onAssetRediscovered(const char* id, const char* json, const char*) override { checkReport(id, json); }
    void onAssetUndiscovered(const char* id, const char* json, const char*) override { checkReport(id, json); }
    void onGroupDiscovered(const char*, const char*) override { std::abort(); }
    void onGroupRediscovered(const char*, const char*) override { std::abort(); }
    void onGroupUndiscovered(const char*, const char*) override { std::abort(); }
    // Nothing is fetched by a manager that is not started.
};

DiscoveryManager* makeManager()
{
    static DiscoveryState state;
    static CheckingListener listener;
    getLogger()->disable();
    auto* manager = new DiscoveryManager(state);
    manager->addRef();
    manager->setListener(&listener);
    return manager;
}

std::vector<unsigned char> senderOf(uint8_t shape, const uint8_t* address)
{
    std::vector<unsigned char> bytes(sizeof(sockaddr_storage), 0);
    switch (shape % 4) {
    case 0:
        return {};
    case 1:
        bytes.resize(16);
        return bytes;
    case 2: {
        sockaddr_in6 in{};
        in.sin6_family = AF_INET6;
        std::memcpy(bytes.data(), &in, sizeof(in));
        return bytes;
    }
    default: {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, address, 4);
        std::memcpy(bytes.data(), &in, sizeof(in));
        return bytes;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (data == nullptr || size < 6)
        return 0;
    static DiscoveryManager* manager = makeManager();
    const std::vector<unsigned char> sender = senderOf(data[1], data + 2);
    // An exact-size copy, so that a read past the datagram is caught.
    const std::vector<unsigned char> datagram(data + 6, data + size);
    const unsigned char* bytes = datagram.empty() ? nullptr : datagram.data();
    if (data[0] % 2 == 0) {
        const auto notify = DiscoveryDatagrams::readSsdpNotify(bytes, datagram.size(), sender.data(), sender.size());
        if (notify.outcome == DiscoveryDatagrams::SsdpNotify::accepted) {
            check(notify.configurationVersion > 0 && !notify.deviceId.empty());
            check(strncasecmp(notify.location.data(), "http", 4) == 0 && notify.validitySecs >= 1);
        }
        manager->processSsdpPacket(bytes, datagram.size(), sender.data(), sender.size());
    } else {
        const auto announcement =
            DiscoveryDatagrams::readCistechAnnouncement(bytes, datagram.size(), sender.data(), sender.size());
        if (announcement.outcome == DiscoveryDatagrams::CistechAnnouncement::accepted) {
            check(announcement.name.size() <= 63 && announcement.address.size() <= 63);
            check(announcement.port >= 0 && announcement.port <= 65535 && announcement.assetId.size() == 32);
        }
        manager->processCistechPacket(bytes, datagram.size(), sender.data(), sender.size());
    }
    check(manager->assetCount() <= DiscoveryManager::maxTableRows);
    check(manager->serviceCount() <= DiscoveryManager::maxTableRows);
    return 0;
}
