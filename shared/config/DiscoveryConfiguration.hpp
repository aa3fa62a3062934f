#pragma once

// The "discovery" section of the engine policy: one object per discovery mechanism. Every
// mechanism is off unless its section says "enabled": true.

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/NetworkAddress.hpp"
#include "shared/config/Tls.hpp"

namespace ConfigurationObjects {

// Advertising schedule of a mechanism's groups.
class Advertising : public ConfigurationObject<Advertising> {
public:
    bool enabled = false;
    int32_t intervalMs = 20000;
    bool alwaysAdvertise = false;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("intervalMs", intervalMs, 20000);
        v("alwaysAdvertise", alwaysAdvertise, false);
    }

    // Milliseconds until a group's next advertisement: intervalMs / 2 + random mod (intervalMs / 2),
    // so 10000 to 19999 for 20000. Returns -1 when nothing is scheduled (intervalMs 0 or less).
    // Every advertiser takes its spacing from here: for an interval of 1 the half is 0, and the
    // modulo is skipped rather than taken by zero; the result is at least 1 ms so a tiny interval
    // cannot make an advertiser spin.
    int32_t nextDelayMs(uint32_t random) const;

    bool operator==(const Advertising&) const = default;
};

class DiscoveryMirolan : public ConfigurationObject<DiscoveryMirolan> {
public:
    bool enabled = false;
    std::string interfaceName;
    SecurityCertificate security; // client certificate for HTTPS fetches; the engine's identity when empty
    Tls tls;

    template <class V> void fields(V& v)
    {
        // The writer's key order does not matter: keys come out sorted.
        v("enabled", enabled, false);
        v("tls", tls);
        v("security", security);
        v("interfaceName", interfaceName, std::string());
    }
    bool operator==(const DiscoveryMirolan&) const = default;
};

class DiscoverySsdp : public ConfigurationObject<DiscoverySsdp> {
public:
    static constexpr const char* defaultAddress = "255.255.255.255";
    static constexpr int32_t defaultPort = 1900;

    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address; // empty and 0 until a present "ssdp" section is read
    std::vector<std::string> searchTerms;
    int32_t ageTimeoutMs = 30000;
    Advertising advertising;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("interfaceName", interfaceName, std::string());
        v("address", address);
        if constexpr (V::reading) {
            fillAddressDefaults(address, defaultAddress, defaultPort);
        }
        v("searchTerms", searchTerms);
        v("ageTimeoutMs", ageTimeoutMs, 30000);
        v("advertising", advertising);
    }
    bool operator==(const DiscoverySsdp&) const = default;

    // An empty address text and a port of 0 or less take the mechanism's well-known values.
    static void fillAddressDefaults(NetworkAddress& address, const char* text, int32_t port);
};

class DiscoverySap : public ConfigurationObject<DiscoverySap> {
public:
    static constexpr const char* defaultAddress = "224.2.127.254";
    static constexpr int32_t defaultPort = 9875;

    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address; // empty and 0 until a present "sap" section is read
    int32_t ageTimeoutMs = 30000;
    Advertising advertising;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("interfaceName", interfaceName, std::string());
        v("address", address);
        if constexpr (V::reading) {
            DiscoverySsdp::fillAddressDefaults(address, defaultAddress, defaultPort);
        }
        v("ageTimeoutMs", ageTimeoutMs, 30000);
        v("advertising", advertising);
    }
    bool operator==(const DiscoverySap&) const = default;
};

class DiscoveryCistech : public ConfigurationObject<DiscoveryCistech> {
public:
    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address; // no default: stays empty and 0 unless configured
    int32_t ageTimeoutMs = 30000;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("interfaceName", interfaceName, std::string());
        v("address", address);
        v("ageTimeoutMs", ageTimeoutMs, 30000);
    }
    bool operator==(const DiscoveryCistech&) const = default;
};

class DiscoveryTrellisware : public ConfigurationObject<DiscoveryTrellisware> {
public:
    bool enabled = false;
    SecurityCertificate security;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("security", security);
    }
    bool operator==(const DiscoveryTrellisware&) const = default;
};

class DiscoveryConfiguration : public ConfigurationObject<DiscoveryConfiguration> {
public:
    DiscoveryMirolan mirolan;
    DiscoverySsdp ssdp;
    DiscoverySap sap;
    DiscoveryCistech cistech;
    DiscoveryTrellisware trellisware;

    template <class V> void fields(V& v)
    {
        v("mirolan", mirolan);
        v("ssdp", ssdp);
        v("sap", sap);
        v("cistech", cistech);
        v("trellisware", trellisware);
    }

    bool anyEnabled() const
    {
        return mirolan.enabled || ssdp.enabled || sap.enabled || cistech.enabled || trellisware.enabled;
    }

    bool operator==(const DiscoveryConfiguration&) const = default;
};

} // namespace ConfigurationObjects
