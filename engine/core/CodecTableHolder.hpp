// Holds the engine's codec table and internal audio format until the payload-type manager takes
// them over; the engine installs both through this one place.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/config/EnginePolicy.hpp"

class CodecTableHolder {
public:
    // The codec map used when the policy gives none; the payload-type manager brings the built-in
    // list, until then there is none.
    static std::vector<ConfigurationObjects::RtpMapEntry> defaultCodecMap() { return {}; }

    void setCodecTable(const std::vector<ConfigurationObjects::RtpMapEntry>& entries) { table = entries; }
    const std::vector<ConfigurationObjects::RtpMapEntry>& codecTable() const { return table; }
    void setInternalFormat(int32_t rate, int32_t channels)
    {
        internalRate = rate;
        internalChannels = channels;
    }
    int32_t rate() const { return internalRate; }
    int32_t channels() const { return internalChannels; }

private:
    std::vector<ConfigurationObjects::RtpMapEntry> table;
    int32_t internalRate = 16000;
    int32_t internalChannels = 2;
};
