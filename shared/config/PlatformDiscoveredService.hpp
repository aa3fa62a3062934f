#pragma once

// A service the host's platform found on the network (a device discovery can interrogate), as the
// host reports it in JSON.

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/NetworkAddress.hpp"

namespace ConfigurationObjects {

class PlatformDiscoveredService : public ConfigurationObject<PlatformDiscoveredService> {
public:
    std::string id;
    std::string type;
    std::string name;
    NetworkAddress address;
    std::string uri;
    int64_t configurationVersion = 0;

    template <class V> void fields(V& v)
    {
        v("id", id, std::string());
        v("type", type, std::string());
        v("name", name, std::string());
        v("address", address);
        v("uri", uri, std::string());
        v("configurationVersion", configurationVersion, int64_t{0});
    }
    bool operator==(const PlatformDiscoveredService&) const = default;
};

} // namespace ConfigurationObjects
