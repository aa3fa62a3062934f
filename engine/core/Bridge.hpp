// A registered bridge: the configuration it was created with, unchanged until it is deleted. The
// Engine's bridge registry holds one reference on it.
#pragma once

#include <cstdint>

#include "shared/descriptors/BridgeDescriptors.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"

class Bridge : public ReferenceCountedObject {
public:
    // Sets status to 0 and keeps a copy of the configuration.
    bool configure(const ConfigurationObjects::Bridge& configuration, int32_t& status);
    const ConfigurationObjects::Bridge& getConfiguration() const { return config; }

private:
    ConfigurationObjects::Bridge config;
};
