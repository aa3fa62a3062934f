/*
 * Derives usable audio values from settings that are stored as read. The members themselves stay
 * unchanged, so each call works from the configured numbers.
 */
#include "shared/config/EnginePolicyAudio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ConfigurationObjects {

namespace {

float clampUnit(float value)
{
    // Comparisons with NaN are false, so std::clamp would pass it through.
    if (std::isnan(value)) {
        return 0.0f;
    }
    return std::clamp(value, 0.0f, 1.0f);
}

} // namespace

float Denoiser::frameShare(float voiceProbability) const
{
    const float share = clampUnit(mix);
    const float gate = clampUnit(vadGate);
    if (gate <= 0.0f) {
        return share;
    }
    // With mix 0.8 and gate 0.5, a probability of 0.25 gives 0.4; from 0.5 up the share stays 0.8.
    return share * clampUnit(voiceProbability / gate);
}

std::string AudioRegistryDevice::describe() const
{
    // A fixed buffer bounds the line whatever the texts hold.
    char line[2048];
    std::snprintf(line, sizeof(line),
                  "hardwareId=%s, isDefault=%d, name=%s, manufacturer=%s, model=%s, serialNumber=%s, type=%s, extra=%s",
                  hardwareId.c_str(), isDefault ? 1 : 0, name.c_str(), manufacturer.c_str(), model.c_str(),
                  serialNumber.c_str(), type.c_str(), extra.c_str());
    return std::string(line);
}

int32_t EnginePolicyAudio::effectiveInternalRate() const
{
    // Not the nearest rate: 11025 also becomes 16000.
    return (internalRate == 8000 || internalRate == 16000) ? internalRate : 16000;
}

int32_t EnginePolicyAudio::effectiveInternalChannels() const
{
    return (internalChannels == 1 || internalChannels == 2) ? internalChannels : 2;
}

} // namespace ConfigurationObjects
