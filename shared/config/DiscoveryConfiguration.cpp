/*
 * Works out jittered advertising delays and fills gaps in a mechanism's network address, leaving
 * configured values alone.
 */
#include "shared/config/DiscoveryConfiguration.hpp"

namespace ConfigurationObjects {

int32_t Advertising::nextDelayMs(uint32_t random) const
{
    if (intervalMs <= 0) {
        return -1;
    }
    const int32_t half = intervalMs / 2;
    // For an interval of 5, half is 2, so the delay is 2 or 3.
    const int32_t delay = half > 0 ? half + static_cast<int32_t>(random % static_cast<uint32_t>(half)) : 0;
    return delay < 1 ? 1 : delay;
}

void DiscoverySsdp::fillAddressDefaults(NetworkAddress& address, const char* text, int32_t port)
{
    if (address.address.empty()) {
        address.address = text;
    }
    if (address.port <= 0) {
        address.port = port;
    }
}

} // namespace ConfigurationObjects
