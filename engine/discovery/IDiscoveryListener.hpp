// What the discovery manager reports to (the engine). Assets are talk-group assets described by a
// group configuration JSON; groups are other nodes' advertised groups. The two forwarders carry
// the texts fetched from a gateway to the active discovery manager. Called from the manager's and
// the retriever's threads: implementations copy and return.
//
// The operations keep a fixed order; new ones go at the end.
#pragma once

class IDiscoveryListener {
public:
    virtual ~IDiscoveryListener() = default;

    virtual void onGroupAssetDiscovered(const char* id, const char* json) = 0;
    virtual void onGroupAssetRediscovered(const char* id, const char* json) = 0;
    virtual void onGroupAssetUndiscovered(const char* id, const char* json) = 0;
    virtual void onGroupDiscovered(const char* id, const char* json) = 0;
    virtual void onGroupRediscovered(const char* id, const char* json) = 0;
    virtual void onGroupUndiscovered(const char* id, const char* json) = 0;
    virtual void onForwardMirolanQueryToActiveDiscoveryManager(const char* configurationJson) = 0;
    virtual void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioConfiguration,
                                                                   const char* gatewayConfiguration) = 0;
};
