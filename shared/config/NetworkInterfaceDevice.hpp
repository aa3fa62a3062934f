#pragma once

// The host's network interfaces as the interface layer reports them: one element per unicast
// address of an adapter.

#include "shared/config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

class NetworkInterfaceDevice : public ConfigurationObject<NetworkInterfaceDevice> {
public:
    std::string name;
    std::string friendlyName;
    std::string description;
    int32_t family = -1; // 2 IPv4, 23 IPv6 (the values peers expect, whatever the platform's)
    std::string address;
    bool available = false; // operationally up
    bool isLoopback = false;
    bool supportsMulticast = false;
    std::string hardwareAddress;

    // clear, then a loop-back sample ("en0", family 1, ...); the example flag stays as it is.
    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v("name", name);
        v("friendlyName", friendlyName);
        v("description", description);
        v("family", family);
        v("address", address);
        v("available", available);
        v("isLoopback", isLoopback);
        v("supportsMulticast", supportsMulticast);
        v("hardwareAddress", hardwareAddress);
    }
    bool operator==(const NetworkInterfaceDevice&) const = default;
};

// {"list":[...]} in list order.
class ListOfNetworkInterfaceDevice : public ConfigurationObject<ListOfNetworkInterfaceDevice> {
public:
    std::vector<NetworkInterfaceDevice> list;

    template <class V> void fields(V& v) { v("list", list); }
    bool operator==(const ListOfNetworkInterfaceDevice&) const = default;
};

} // namespace ConfigurationObjects
