#include "shared/config/EnginePolicyNetworking.hpp"

#include <cstdint>
#include <limits>

namespace ConfigurationObjects {

int32_t RtpProfile::signalledDefault(int32_t inboundProcessorInactivityMs)
{
    const int64_t four = int64_t{4} * inboundProcessorInactivityMs;
    if (four > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (four < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(four);
}

// The side path's settings are written in full anyway; nothing to show by example.
void EngineNetworkingQsUdpStreaming::fillWithExampleValues() {}

} // namespace ConfigurationObjects
