#pragma once

// What a node announces about itself on a presence group, and how the host learns of other nodes
// and hands the engine its own presence data. Descriptors arrive from the network: reading one
// never fails on content, only on text that is not JSON.
//
// Optional parts are written as JSON null while unset, so a receiver can tell "no location" from a
// location at 0,0: {"location":null,"power":null,"connectivity":null,...}.

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/Identity.hpp"
#include "shared/descriptors/RtpDescriptors.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// One audio group that a presence group covers. status bits: 0x0001 joined, 0x0002 connected,
// 0x0004 receive or transmit muted.
class PresenceDescriptorGroupItem : public ConfigurationObject<PresenceDescriptorGroupItem> {
public:
    std::string groupId;
    std::string alias;
    uint16_t status = 0;

    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v("groupId", groupId, std::string());
        v("alias", alias, std::string());
        v("status", status, uint16_t(0));
    }
    bool operator==(const PresenceDescriptorGroupItem&) const = default;
};

// A position. The reals are unset at -999.999; a location is written only when latitude and
// longitude are both set, and each other member only when set (ts when not 0).
class Location : public ConfigurationObject<Location> {
public:
    static constexpr double unset = -999.999;

    uint32_t ts = 0;
    double latitude = unset;
    double longitude = unset;
    double altitude = unset;
    double direction = unset;
    double speed = unset;

    bool isSet() const { return latitude != unset && longitude != unset; }
    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        if constexpr (V::reading) {
            v("ts", ts, 0u);
            // Latitude and longitude make a location: the first one missing or not a number ends
            // the read here (the enclosing reader drops the error and goes on with its next key).
            v.required("latitude", latitude);
            v.required("longitude", longitude);
            v("altitude", altitude, unset);
            v("direction", direction, unset);
            v("speed", speed, unset);
        } else {
            if (writtenAsNull(v, !isSet())) {
                return;
            }
            v.writeIf(ts != 0, "ts", ts);
            v("latitude", latitude);
            v("longitude", longitude);
            v.writeIf(altitude != unset, "altitude", altitude);
            v.writeIf(direction != unset, "direction", direction);
            v.writeIf(speed != unset, "speed", speed);
        }
    }
    bool operator==(const Location&) const = default;
};

// Link quality supplied by the application; written as null while type is 0.
class Connectivity : public ConfigurationObject<Connectivity> {
public:
    int32_t type = 0;
    int32_t strength = 0;
    int32_t rating = 0;

    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        if (writtenAsNull(v, type == 0)) {
            return;
        }
        v("type", type, 0);
        v("strength", strength, 0);
        v("rating", rating, 0);
    }
    bool operator==(const Connectivity&) const = default;
};

// Power state supplied by the application; written as null unless all three values are non-zero.
class Power : public ConfigurationObject<Power> {
public:
    int32_t source = 0;
    int32_t state = 0;
    int32_t level = 0;

    // Power has no sample values: filling it changes nothing, not even the example flag.
    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        if (writtenAsNull(v, source == 0 || state == 0 || level == 0)) {
            return;
        }
        v("source", source, 0);
        v("state", state, 0);
        v("level", level, 0);
    }
    bool operator==(const Power&) const = default;
};

class PresenceDescriptor : public ConfigurationObject<PresenceDescriptor> {
public:
    bool self = false; // only in the local node's own descriptor given to the local host
    uint32_t ts = 0; // wall-clock seconds when sent
    uint32_t nextUpdate = 0; // wall-clock second the next one is due; 0 when the node leaves
    Identity identity;
    std::string comment;
    uint32_t disposition = 0;
    std::vector<PresenceDescriptorGroupItem> groupAliases;
    Location location;
    std::string custom;
    bool announceOnReceive = false; // receivers bring their next announcement forward
    Connectivity connectivity;
    Power power;

    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v.writeIf(self, "self", self);
        v("ts", ts);
        v("nextUpdate", nextUpdate);
        v("identity", identity);
        v("comment", comment);
        v("disposition", disposition);
        v("groupAliases", groupAliases);
        v("location", location);
        v("custom", custom);
        v("announceOnReceive", announceOnReceive);
        v("connectivity", connectivity);
        v("power", power);
    }
    bool operator==(const PresenceDescriptor&) const = default;
};

} // namespace ConfigurationObjects
