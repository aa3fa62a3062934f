#pragma once

// Descriptions of the audio devices the engine can open and of the network devices its host lends
// it. A host registers an application device by handing the engine one of these as JSON; the
// device registries keep one per device and give the host the audio list as {"list":[...]}.

#include "shared/config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

class AudioDeviceDescriptor : public ConfigurationObject<AudioDeviceDescriptor> {
public:
    static constexpr int32_t directionNotSet = 0;
    static constexpr int32_t directionInput = 1;
    static constexpr int32_t directionOutput = 2;

    int32_t deviceId = 0; // assigned by the registry; 0 until then
    int32_t samplingRate = 0;
    int32_t channels = 0;
    int32_t direction = 0; // enumeration
    int32_t boostPercentage = 0;
    bool isAdad = false; // registered by the host application through the interface
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string hardwareId; // enumerated sound devices: decimal index, "-1" the system default
    std::string serialNumber;
    bool isDefault = false;
    std::string type;
    std::string extra;
    bool isPresent = false; // found by the last hardware enumeration

    // "deviceId=%d, samplingRate=%d, ..., present=%d, extra=%s", at most 2047 characters.
    std::string describe() const override;

    template <class V> void fields(V& v)
    {
        v("deviceId", deviceId, 0);
        v("samplingRate", samplingRate, 0);
        v("channels", channels, 0);
        v.enumeration("direction", direction, 0);
        v("boostPercentage", boostPercentage, 0);
        v("isAdad", isAdad, false);
        v("name", name, std::string());
        v("manufacturer", manufacturer, std::string());
        v("model", model, std::string());
        v("hardwareId", hardwareId, std::string());
        v("serialNumber", serialNumber, std::string());
        v("isDefault", isDefault, false);
        v("type", type, std::string());
        v("extra", extra, std::string());
        v("isPresent", isPresent, false);
    }
    bool operator==(const AudioDeviceDescriptor&) const = default;
};

// The registry's audio devices in ascending deviceId order; only ever written.
class ListOfAudioDeviceDescriptor : public ConfigurationObject<ListOfAudioDeviceDescriptor> {
public:
    std::vector<AudioDeviceDescriptor> list;

    template <class V> void fields(V& v) { v("list", list); }
    bool operator==(const ListOfAudioDeviceDescriptor&) const = default;
};

// A network device the host lends the engine; a group's transport selects it by name (compared
// without regard to case).
class NetworkDeviceDescriptor : public ConfigurationObject<NetworkDeviceDescriptor> {
public:
    int32_t deviceId = 0; // assigned by the registry; 0 until then
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string hardwareId;
    std::string serialNumber;
    std::string type;
    std::string extra;

    // "deviceId=%d, name=%s, ..., extra=%s", at most 2047 characters.
    std::string describe() const override;

    template <class V> void fields(V& v)
    {
        v("deviceId", deviceId, 0);
        v("name", name, std::string());
        v("manufacturer", manufacturer, std::string());
        v("model", model, std::string());
        v("hardwareId", hardwareId, std::string());
        v("serialNumber", serialNumber, std::string());
        v("type", type, std::string());
        v("extra", extra, std::string());
    }
    bool operator==(const NetworkDeviceDescriptor&) const = default;
};

// How the platform's sound-device enumeration and the configured audio registry report a device
// before the registry turns it into a descriptor.
struct AudioDeviceInfo {
    std::string hardwareId;
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    bool isDefault = false;
    std::string type;
    std::string extra;
};

} // namespace ConfigurationObjects
