#include "engine/discovery/DiscoveryManager.hpp"

#include "shared/logging/Logger.hpp"

namespace {
constexpr const char* logTag = "DiscoveryManager";
}

DiscoveryManager::DiscoveryManager() = default;

DiscoveryManager::~DiscoveryManager() = default;

void DiscoveryManager::setExecutor(TaskExecutor* queue)
{
    std::lock_guard<std::mutex> lock(mutex);
    executor = queue;
}

void DiscoveryManager::setPacketAllocator(IPooledPacket::IAllocator* allocator)
{
    std::lock_guard<std::mutex> lock(mutex);
    packetAllocator = allocator;
}

void DiscoveryManager::setMulticastRejoinSecs(int32_t seconds)
{
    std::lock_guard<std::mutex> lock(mutex);
    rejoinSecs = seconds;
}

void DiscoveryManager::setNodeId(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex);
    node = id;
}

void DiscoveryManager::setTool(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    toolText = text;
}

bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration& settings)
{
    if (settings.anyEnabled()) {
        getLogger()->e(logTag, "{%p} discovery mechanisms are not available in this build - discovery stays off",
                       static_cast<void*>(this));
        return false;
    }
    return true;
}

bool DiscoveryManager::start()
{
    std::lock_guard<std::mutex> lock(mutex);
    running = true;
    return true;
}

void DiscoveryManager::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
}

void DiscoveryManager::performHousekeeping() {}

bool DiscoveryManager::isRunning() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return running;
}

std::string DiscoveryManager::nodeId() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return node;
}

std::string DiscoveryManager::tool() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return toolText;
}

int32_t DiscoveryManager::multicastRejoinSecs() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return rejoinSecs;
}

void DiscoveryManager::advertiseGroup(const std::string& id, int32_t type, const std::string& rxAddress,
                                      int32_t rxPort, const std::string& txAddress, int32_t txPort)
{
    std::lock_guard<std::mutex> lock(mutex);
    getLogger()->d(logTag, "{%p} advertiseGroup %s", static_cast<void*>(this), id.c_str());
    advertised.emplace(id, AdvertisedGroup{type, rxAddress, rxPort, txAddress, txPort});
}

void DiscoveryManager::unadvertiseGroup(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex);
    getLogger()->d(logTag, "{%p} unadvertiseGroup %s", static_cast<void*>(this), id.c_str());
    advertised.erase(id);
}

bool DiscoveryManager::isAdvertising(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return advertised.count(id) != 0;
}

void DiscoveryManager::processMirolanConfiguration(const std::string& configuration)
{
    getLogger()->d(logTag, "{%p} mirolan configuration of %zu bytes not processed", static_cast<void*>(this),
                   configuration.size());
}

void DiscoveryManager::processTrelliswareConfiguration(const std::string& radioConfiguration,
                                                       const std::string& gatewayConfiguration)
{
    getLogger()->d(logTag, "{%p} trellisware configuration of %zu and %zu bytes not processed",
                   static_cast<void*>(this), radioConfiguration.size(), gatewayConfiguration.size());
}

void DiscoveryManager::platformServiceDiscovered(const std::string& id, const std::string& json)
{
    std::lock_guard<std::mutex> lock(mutex);
    getLogger()->d(logTag, "{%p} platformServiceDiscovered %s", static_cast<void*>(this), id.c_str());
    platformServices[id] = json;
}

void DiscoveryManager::platformServiceRediscovered(const std::string& id, const std::string& json)
{
    std::lock_guard<std::mutex> lock(mutex);
    getLogger()->d(logTag, "{%p} platformServiceRediscovered %s", static_cast<void*>(this), id.c_str());
    platformServices[id] = json;
}

void DiscoveryManager::platformServiceUndiscovered(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex);
    getLogger()->d(logTag, "{%p} platformServiceUndiscovered %s", static_cast<void*>(this), id.c_str());
    platformServices.erase(id);
}

size_t DiscoveryManager::platformServiceCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return platformServices.size();
}
