// What the discovery manager reports to (the engine). Assets are talk-group assets described by a
// group configuration JSON, each with the device that reported it (a Mirolan device's id, a
// Cistech gateway's address, "trellisware"), by which the engine throttles what it logs; groups are other nodes'
// advertised groups. The two forwarders carry the texts fetched from a gateway to the active discovery manager. Called
// from the manager's and the retriever's threads: implementations copy and return.
//
// The operations keep a fixed order; new ones go at the end.
#pragma once

class IDiscoveryListener {
public:
    virtual ~IDiscoveryListener() = default;

    virtual void onAssetDiscovered(const char* id, const char* json, const char* device) = 0;
    virtual void onAssetRediscovered(const char* id, const char* json, const char* device) = 0;
    virtual void onAssetUndiscovered(const char* id, const char* json, const char* device) = 0;
    virtual void onGroupDiscovered(const char* id, const char* json) = 0;
    virtual void onGroupRediscovered(const char* id, const char* json) = 0;
    virtual void onGroupUndiscovered(const char* id, const char* json) = 0;
    // device: the service id of the Mirolan device that served the text.
    virtual void onForwardMirolanQueryToActiveDiscoveryManager(const char* configurationJson, const char* device) = 0;
    virtual void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioConfiguration,
                                                                   const char* gatewayConfiguration) = 0;
};
