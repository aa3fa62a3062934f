// Finds groups and gateways announced on the network and advertises the engine's own groups.
//
// This is the part the engine's lifecycle needs: it is made at initialisation, given its queue,
// allocator, node id and tool text, configured and started with the engine and stopped with it.
// No discovery mechanism is built yet, so a configuration that enables one is refused.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "shared/config/DiscoveryConfiguration.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/packets/IPooledPacket.hpp"

class TaskExecutor;

class DiscoveryManager : public ReferenceCountedObject {
public:
    DiscoveryManager();

    void setExecutor(TaskExecutor* queue);
    void setPacketAllocator(IPooledPacket::IAllocator* allocator);
    void setMulticastRejoinSecs(int32_t seconds);
    void setNodeId(const std::string& id);
    void setTool(const std::string& text);

    // False, with one error line, when any mechanism is enabled.
    bool configure(const ConfigurationObjects::DiscoveryConfiguration& settings);
    bool start();
    void stop();
    void performHousekeeping();

    // The engine's own groups that the manager advertises while they are joined; an id is listed once.
    void advertiseGroup(const std::string& id, int32_t type, const std::string& rxAddress, int32_t rxPort,
                        const std::string& txAddress, int32_t txPort);
    void unadvertiseGroup(const std::string& id);
    bool isAdvertising(const std::string& id) const;
    // Gateway configurations fetched by the mechanisms; none is built yet, so they are only logged.
    void processMirolanConfiguration(const std::string& configuration);
    void processTrelliswareConfiguration(const std::string& radioConfiguration,
                                         const std::string& gatewayConfiguration);

    // Services the host's platform found (a JSON description each), kept by id until undiscovered;
    // no mechanism uses them yet.
    void platformServiceDiscovered(const std::string& id, const std::string& json);
    void platformServiceRediscovered(const std::string& id, const std::string& json);
    void platformServiceUndiscovered(const std::string& id);
    size_t platformServiceCount() const;

    bool isRunning() const;
    std::string nodeId() const;
    std::string tool() const;
    int32_t multicastRejoinSecs() const;

protected:
    ~DiscoveryManager() override;

private:
    mutable std::mutex mutex;
    TaskExecutor* executor = nullptr;                 // guarded by mutex
    IPooledPacket::IAllocator* packetAllocator = nullptr; // guarded by mutex
    int32_t rejoinSecs = 0;                           // guarded by mutex
    std::string node;                                 // guarded by mutex
    std::string toolText;                             // guarded by mutex
    bool running = false;                             // guarded by mutex
    struct AdvertisedGroup {
        int32_t type = 0;
        std::string rxAddress;
        int32_t rxPort = 0;
        std::string txAddress;
        int32_t txPort = 0;
    };
    std::map<std::string, AdvertisedGroup> advertised; // guarded by mutex
    std::map<std::string, std::string> platformServices; // guarded by mutex
};
