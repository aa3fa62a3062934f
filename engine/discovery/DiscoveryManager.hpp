// Finds groups and gateways announced on the network and advertises the engine's own groups.
//
// This is the part the engine's lifecycle needs: it is made at initialisation, given its queue,
// allocator, node id and tool text, configured and started with the engine and stopped with it.
// No discovery mechanism is built yet, so a configuration that enables one is refused.
#pragma once

#include <cstdint>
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
};
