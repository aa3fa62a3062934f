#pragma once

// A group another node announces (SAP/SDP): its id, type and the addresses it is carried on.

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/NetworkAddress.hpp"

namespace ConfigurationObjects {

class OstrelDiscoveredGroup : public ConfigurationObject<OstrelDiscoveredGroup> {
public:
    std::string id;
    int32_t type = 0;
    NetworkAddress rx;
    NetworkAddress tx;

    template <class V> void fields(V& v)
    {
        v("id", id, std::string());
        v("type", type, 0);
        v("rx", rx);
        v("tx", tx);
    }
    bool operator==(const OstrelDiscoveredGroup&) const = default;
};

} // namespace ConfigurationObjects
