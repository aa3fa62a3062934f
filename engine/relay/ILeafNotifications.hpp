// What a relay link reports to its owner, from the link's own threads. context is the pointer the
// owner gave the link at its construction; detail is the link's detail object. A round-trip report
// holds {"quaystoneConnectionDetail":{"rtMs":..,"rating":..}}. Implementations copy and return.
//
// The operations keep a fixed order; new ones go at the end.
#pragma once

#include <nlohmann/json_fwd.hpp>

class Leaf;

class ILeafNotifications {
public:
    virtual ~ILeafNotifications() = default;

    virtual void onLeafConnecting(Leaf* leaf, void* context, const nlohmann::json& detail) = 0;
    virtual void onLeafPausingConnectionAttempt(Leaf* leaf, void* context, const nlohmann::json& detail) = 0;
    virtual void onLeafConnected(Leaf* leaf, void* context, const nlohmann::json& detail) = 0;
    virtual void onLeafDisconnected(Leaf* leaf, void* context, const nlohmann::json& detail) = 0;
    virtual void onLeafRoundtripReport(Leaf* leaf, void* context, const nlohmann::json& detail) = 0;
};
