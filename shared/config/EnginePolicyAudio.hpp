#pragma once

// The audio sections of the engine policy: "audio" (processing switches, internal format, device
// registry) and "namedAudioDevices". The objects keep whatever numbers they read; the engine and the
// audio processing limit them where they use them.

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.hpp"

namespace ConfigurationObjects {

// Echo canceller settings; carried only, the system has no echo canceller.
class Aec : public ConfigurationObject<Aec> {
public:
    bool enabled = false;
    int32_t mode = 0;
    int32_t speakerTailMs = 60;
    bool cng = true;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v.enumeration("mode", mode, 0);
        v("speakerTailMs", speakerTailMs, 60);
        v("cng", cng, true);
    }
    bool operator==(const Aec&) const = default;
};

// Voice activity detection on device microphones; mode 0 (least) to 3 (most aggressive).
class Vad : public ConfigurationObject<Vad> {
public:
    bool enabled = false;
    int32_t mode = 0;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v.enumeration("mode", mode, 0);
    }
    bool operator==(const Vad&) const = default;
};

// Stream settings for an Android audio back end, numbered like the AAudio stream attributes;
// carried only.
class AndroidAudio : public ConfigurationObject<AndroidAudio> {
public:
    int32_t api = 0;
    int32_t sharingMode = 0;
    int32_t performanceMode = 12;
    int32_t usage = 2;
    int32_t contentType = 1;
    int32_t inputPreset = 7;
    int32_t sessionId = -9999;
    int32_t engineMode = 0;

    template <class V> void fields(V& v)
    {
        v("api", api, 0);
        v("sharingMode", sharingMode, 0);
        v("performanceMode", performanceMode, 12);
        v("usage", usage, 2);
        v("contentType", contentType, 1);
        v("inputPreset", inputPreset, 7);
        v("sessionId", sessionId, -9999);
        v("engineMode", engineMode, 0);
    }
    bool operator==(const AndroidAudio&) const = default;
};

// Legacy WebRTC automatic gain control of microphones ("inputAgc") or speakers ("outputAgc").
class Agc : public ConfigurationObject<Agc> {
public:
    bool enabled = false;
    int32_t minLevel = 0;
    int32_t maxLevel = 255;
    int32_t compressionGainDb = 25;
    bool enableLimiter = false;
    int32_t targetLevelDb = 3;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("minLevel", minLevel, 0);
        v("maxLevel", maxLevel, 255);
        v("compressionGainDb", compressionGainDb, 25);
        v("enableLimiter", enableLimiter, false);
        v("targetLevelDb", targetLevelDb, 3);
    }
    bool operator==(const Agc&) const = default;
};

// Noise suppressor settings, shared by microphones and speakers.
class Denoiser : public ConfigurationObject<Denoiser> {
public:
    float mix = 1.0f;
    std::string model;
    float vadGate = 0.0f;

    template <class V> void fields(V& v)
    {
        v("mix", mix, 1.0f);
        v("model", model, std::string());
        v("vadGate", vadGate, 0.0f);
    }

    // The share of suppressed signal in a frame whose voice probability is `voiceProbability`:
    // mix and gate clamped to 0..1 (a NaN counts as 0), the gate scaling the share down below its
    // threshold. A gate of 0 is off, so the probability is never divided by zero.
    float frameShare(float voiceProbability) const;

    bool operator==(const Denoiser&) const = default;
};

// One device of the fixed hardware device list.
class AudioRegistryDevice : public ConfigurationObject<AudioRegistryDevice> {
public:
    std::string hardwareId;
    bool isDefault = false;
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    std::string type;
    std::string extra;

    template <class V> void fields(V& v)
    {
        v("hardwareId", hardwareId, std::string());
        v("isDefault", isDefault, false);
        v("name", name, std::string());
        v("manufacturer", manufacturer, std::string());
        v("model", model, std::string());
        v("serialNumber", serialNumber, std::string());
        v("type", type, std::string());
        v("extra", extra, std::string());
    }

    // One line with the eight values, at most 2047 characters.
    std::string describe() const override;

    bool operator==(const AudioRegistryDevice&) const = default;
};

// Fixed input and output device lists, used instead of the operating system's devices when not empty.
class AudioRegistry : public ConfigurationObject<AudioRegistry> {
public:
    std::vector<AudioRegistryDevice> inputs;
    std::vector<AudioRegistryDevice> outputs;

    template <class V> void fields(V& v)
    {
        v("inputs", inputs);
        v("outputs", outputs);
    }
    bool operator==(const AudioRegistry&) const = default;
};

class EnginePolicyAudio : public ConfigurationObject<EnginePolicyAudio> {
public:
    bool enabled = true;
    bool hardwareEnabled = true;
    int32_t internalRate = 16000;
    int32_t internalChannels = 2;
    bool muteTxOnTx = false;
    Aec aec;
    Vad vad;
    AndroidAudio android;
    Agc inputAgc;
    Agc outputAgc;
    bool denoiseInput = false;
    bool denoiseOutput = false;
    Denoiser denoiser;
    bool saveInputPcm = false;
    bool saveOutputPcm = false;
    AudioRegistry registry;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, true);
        v("hardwareEnabled", hardwareEnabled, true);
        v("internalRate", internalRate, 16000);
        v("internalChannels", internalChannels, 2);
        v("muteTxOnTx", muteTxOnTx, false);
        v("aec", aec);
        v("vad", vad);
        v("android", android);
        v("inputAgc", inputAgc);
        v("outputAgc", outputAgc);
        v("denoiseInput", denoiseInput, false);
        v("denoiseOutput", denoiseOutput, false);
        v("denoiser", denoiser);
        v("saveInputPcm", saveInputPcm, false);
        v("saveOutputPcm", saveOutputPcm, false);
        v("registry", registry);
    }

    // The format the engine runs at: 8000 or 16000 Hz (16000 for any other setting) and 1 or 2
    // channels (2 for any other setting).
    int32_t effectiveInternalRate() const;
    int32_t effectiveInternalChannels() const;

    bool operator==(const EnginePolicyAudio&) const = default;
};

// One device declared by name.
class NamedAudioDevice : public ConfigurationObject<NamedAudioDevice> {
public:
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string id;
    std::string serialNumber;
    std::string type;
    std::string extra;
    bool isDefault = false;

    template <class V> void fields(V& v)
    {
        v("name", name, std::string());
        v("manufacturer", manufacturer, std::string());
        v("model", model, std::string());
        v("id", id, std::string());
        v("serialNumber", serialNumber, std::string());
        v("type", type, std::string());
        v("extra", extra, std::string());
        v("isDefault", isDefault, false);
    }
    bool operator==(const NamedAudioDevice&) const = default;
};

class EnginePolicyNamedAudioDevices : public ConfigurationObject<EnginePolicyNamedAudioDevices> {
public:
    std::vector<NamedAudioDevice> inputs;
    std::vector<NamedAudioDevice> outputs;

    template <class V> void fields(V& v)
    {
        v("inputs", inputs);
        v("outputs", outputs);
    }
    bool operator==(const EnginePolicyNamedAudioDevices&) const = default;
};

} // namespace ConfigurationObjects
