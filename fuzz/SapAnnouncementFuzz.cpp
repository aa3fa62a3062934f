// Feeds arbitrary bytes to the SAP/SDP announcement reader of a discovery manager, as its SAP
// connection would hand over one datagram. The manager's tables persist across inputs, so a run
// also exercises rediscovery, the bounded discovered-groups table and the postponement of the
// node's own announcements (two groups are advertised). Besides crashes, it checks that every
// report names a non-empty upper-case id with a JSON text, and that the table stays bounded.
#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/discovery/DiscoveryState.hpp"
#include "shared/logging/Logger.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkReport(const char* id, const char* json)
{
    check(id != nullptr && id[0] != '\0' && json != nullptr && json[0] == '{');
    for (const char* c = id; *c != '\0'; ++c)
        check(!(*c >= 'a' && *c <= 'z'));
}

class CheckingListener : public IDiscoveryListener {
public:
    void onAssetDiscovered(const char*, const char*, const char*) override { std::abort(); }
    void onAssetRediscovered(const char*, const char*, const char*) override { std::abort(); }
    void onAssetUndiscovered(const char*, const char*, const char*) override {}
    void onGroupDiscovered(const char* id, const char* json) override { checkReport(id, json); }
    void onGroupRediscovered(const char* id, const char* json) override { checkReport(id, json); }
    void onGroupUndiscovered(const char* id, const char* json) override { checkReport(id, json); }
};

DiscoveryManager* makeManager()
{
    static DiscoveryState state;
    static CheckingListener listener;
    getLogger()->disable();
    auto* manager = new DiscoveryManager(state);
    manager->addRef();
    manager->setListener(&listener);
    manager->setNodeId("{FUZZ-NODE}");
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.sap.enabled = true;
    configuration.sap.interfaceName = "lo";
    configuration.sap.advertising.enabled = true;
    manager->configure(&configuration);
    manager->advertiseGroup("abc", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    manager->advertiseGroup("ABC", 1, "239.1.1.2", 5000, "239.1.1.2", 5000);
    return manager;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (data == nullptr || size == 0)
        return 0;
    static DiscoveryManager* manager = makeManager();
    manager->processSapPacket(data, size);
    check(manager->discoveredGroupCount() <= DiscoveryManager::maxTableRows);
    return 0;
}
