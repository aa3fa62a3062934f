// What the discovery manager reports to (the engine). Assets are talk-group assets described by a
// group configuration JSON, each with the device that reported it (a Mirolan device's id, a
// Cistech gateway's address, "trellisware"), by which the engine throttles what it logs; groups are
// other nodes' advertised groups. Called with the discovery lock held, from the engine queue and
// from the threads that read what devices answered: implementations copy and return.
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
};
