#pragma once

// Small requests the engine only reads: a bridge between groups, a request to record the default
// microphone into a file, and the self-description an external codec module returns.

#include "shared/config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// A bridge joins 2 to 128 groups (ids distinct without regard to case; the bridge creation checks
// that). enabled and active travel with the bridge; nothing consults them.
class Bridge : public ConfigurationObject<Bridge> {
public:
    std::string id;
    std::string name;
    std::vector<std::string> groups; // replaced only when every element is a text
    bool enabled = true;
    bool active = true;

    template <class V> void fields(V& v)
    {
        v("id", id, std::string());
        v("name", name, std::string());
        v("groups", groups);
        v("enabled", enabled, true);
        v("active", active, true);
    }
    bool operator==(const Bridge&) const = default;
};

// "id" and "fileName" are required texts; maxMs (unsigned) defaults to 60000.
class FileRecordingRequest : public ConfigurationObject<FileRecordingRequest> {
public:
    std::string id;
    std::string fileName;
    uint32_t maxMs = 60000;

    // Sample request "1-2-3-4-5-6-7-8-9" into "/tmp/test.wav" for 10000 ms; the example flag stays.
    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v.required("id", id);
        v.required("fileName", fileName);
        v("maxMs", maxMs, 60000u);
    }
    bool operator==(const FileRecordingRequest&) const = default;
};

// What a loaded codec module says about its codec; -1 where the module gave nothing. The loader
// starts from rtpTsMultiplier 0, but a text without "rtpTsMultiplier" reads as -1.
class ExternalCodecDescriptor : public ConfigurationObject<ExternalCodecDescriptor> {
public:
    int32_t rtpPayloadType = -1;
    int32_t samplingRate = -1;
    int32_t channels = -1;
    int32_t rtpTsMultiplier = 0; // the module's encoder takes the low 16 bits

    template <class V> void fields(V& v)
    {
        v("rtpPayloadType", rtpPayloadType, -1);
        v("samplingRate", samplingRate, -1);
        v("channels", channels, -1);
        v("rtpTsMultiplier", rtpTsMultiplier, -1);
    }
    bool operator==(const ExternalCodecDescriptor&) const = default;
};

} // namespace ConfigurationObjects
