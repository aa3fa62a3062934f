#pragma once

// An address and port, and the transmit options of datagram and TCP sockets.

#include "shared/config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// A host name, IP address or URL (the owner says which) and a port; 0 when none is given.
class NetworkAddress : public ConfigurationObject<NetworkAddress> {
public:
    std::string address;
    int32_t port = 0;

    template <class V> void fields(V& v)
    {
        v("address", address, std::string());
        v("port", port, 0);
    }
    bool operator==(const NetworkAddress&) const = default;
};

// Transmit priority (0 no marking, 1 DSCP 38, anything else DSCP 46) and time-to-live of a group's
// datagram sockets.
class NetworkTxOptions : public ConfigurationObject<NetworkTxOptions> {
public:
    int32_t priority = 3; // enumeration
    int32_t ttl = 1;

    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v.enumeration("priority", priority, 3);
        v("ttl", ttl, 1);
    }
    bool operator==(const NetworkTxOptions&) const = default;
};

// The same two options for a relay link's TCP socket. A ttl below 1 leaves the system's default, so
// the default differs from a group's.
class TcpNetworkTxOptions : public NetworkTxOptions {
public:
    TcpNetworkTxOptions() { ttl = -1; }

    // These hide the base's entry points, which would read and reset with a group's defaults: every
    // one below works with priority 3 and ttl -1.
    void clear();
    void readFromJson(const nlohmann::json& j);
    void writeToJson(nlohmann::json& j) const;
    bool deserialize(const char* text);
    bool deserialize(const std::string& text) { return deserialize(text.c_str()); }
    std::string serialize(int indent = -1) const;

    template <class V> void fields(V& v)
    {
        v.enumeration("priority", priority, 3);
        v("ttl", ttl, -1);
    }
    bool operator==(const TcpNetworkTxOptions&) const = default;

    // Exact-type overloads: they win over the base's for a TcpNetworkTxOptions argument.
    friend void from_json(const nlohmann::json& j, TcpNetworkTxOptions& object);
    friend void to_json(nlohmann::json& j, const TcpNetworkTxOptions& object);
};

} // namespace ConfigurationObjects
