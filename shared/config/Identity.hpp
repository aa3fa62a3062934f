#pragma once

// Who this node and its user are, as the host gives it and as presence descriptors carry it.

#include "shared/config/ConfigurationObjectBase.hpp"

#include <string>

namespace ConfigurationObjects {

// Each text is taken only when it is a JSON string; anything else leaves it empty.
class Identity : public ConfigurationObject<Identity> {
public:
    std::string nodeId; // a GUID text (the engine replaces one that is not)
    std::string userId;
    std::string displayName;
    std::string avatar;

    // An identity has no sample values: filling it changes nothing, not even the example flag.
    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v("nodeId", nodeId);
        v("userId", userId);
        v("displayName", displayName);
        v("avatar", avatar);
    }
    bool operator==(const Identity&) const = default;
};

} // namespace ConfigurationObjects
