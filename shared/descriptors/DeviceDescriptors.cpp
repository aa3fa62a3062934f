/*
 * Turns device descriptors into texts for logging. Each method formats its fields into a stack
 * buffer with snprintf and returns a string copied from it. Booleans appear as 0 or 1.
 */
#include "shared/descriptors/DeviceDescriptors.hpp"

#include <cstdio>

namespace ConfigurationObjects {

namespace {

// The text forms go into log lines of a fixed-size buffer: longer ones are cut, never grown.
constexpr size_t kDescribeBufferSize = 2048;

} // namespace

std::string AudioDeviceDescriptor::describe() const
{
    char buffer[kDescribeBufferSize];
    // The arguments must follow the order of the format, as a mismatch is undefined behaviour.
    // extra comes last, so an over-long text loses it first.
    std::snprintf(buffer, sizeof(buffer),
                  "deviceId=%d, samplingRate=%d, channels=%d, direction=%d, boostPercentage=%d, isAdad=%d, "
                  "name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, isDefault=%d, type=%s, "
                  "present=%d, extra=%s",
                  deviceId, samplingRate, channels, direction, boostPercentage, isAdad ? 1 : 0, name.c_str(),
                  manufacturer.c_str(), model.c_str(), hardwareId.c_str(), serialNumber.c_str(), isDefault ? 1 : 0,
                  type.c_str(), isPresent ? 1 : 0, extra.c_str());
    return buffer;
}

std::string NetworkDeviceDescriptor::describe() const
{
    char buffer[kDescribeBufferSize];
    // Texts are passed through c_str(), so one with an embedded null shows only up to it.
    std::snprintf(buffer, sizeof(buffer),
                  "deviceId=%d, name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, type=%s, extra=%s",
                  deviceId, name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(), serialNumber.c_str(),
                  type.c_str(), extra.c_str());
    return buffer;
}

} // namespace ConfigurationObjects
