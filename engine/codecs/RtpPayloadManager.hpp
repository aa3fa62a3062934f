#pragma once

// The one codec table: ties codec type numbers, codec names and RTP payload types together and
// builds encoders and decoders from its entries. Built and used on "engineMainQ" only; no lock.

#include "engine/codecs/CodecDecoder.hpp"
#include "engine/codecs/IEncoder.hpp"
#include "shared/config/EnginePolicy.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class LoadableModule;
class IMelpeCore;

class RtpPayloadManager {
public:
    static constexpr const char* logTag = "RtpPayloadManager";
    // Keys from here up are codecs served by loadable modules.
    static constexpr int kModuleKeyBase = 0x10000;

    struct CodecEntry {
        int ostrelType = -1;
        int rtpPayloadType = -1;
        std::string name;
        bool builtIn = false;
        // False for the MELPe entries while the MELPe core cannot run (no usable table file).
        bool available = true;
        LoadableModule* module = nullptr; // not owned
    };

    RtpPayloadManager();
    virtual ~RtpPayloadManager();

    // The built-in codec list (35 entries) as one JSON array text, and that list read into entries;
    // the engine uses it when the policy's rtpMap is empty.
    static const char* defaultCodecListJson();
    static std::vector<ConfigurationObjects::RtpMapEntry> defaultCodecList();
    // Reads a JSON array of {"ostrelType", "rtpPayloadType", "name"} objects; false (out untouched)
    // when the text is not such an array.
    static bool readCodecList(const char* json, std::vector<ConfigurationObjects::RtpMapEntry>& out);

    // The engine's internal format, which every codec built here works in.
    void setInternalFormat(int rate, int channels);
    int getInternalRate() const { return internalRate; }
    int getInternalChannels() const { return internalChannels; }

    void setCodecTable(const std::vector<ConfigurationObjects::RtpMapEntry>& list);
    // Adds the module's codec, or binds it to an entry of the same name (case ignored) that keeps
    // its key and payload type.
    bool registerExternalCodec(LoadableModule* module);
    // The module is going: its entries stay, without a module, until a later load binds them again.
    void unbindModule(const LoadableModule* module);
    // The MELPe vocoder core for every table (not owned; it outlives the codecs); null restores the
    // built-in core. The "ctMelpe" entries are available as the core was when the table was set;
    // unavailable ones build no codecs.
    static void setMelpeCore(IMelpeCore* core);

    int resolveCodecKey(int codecType, const std::string& codecName) const;
    int keyForCodecType(int codecType) const;
    int keyForCodecName(const std::string& codecName) const;
    bool isSupportedEncoder(int codecType) const;
    bool isKnownPayloadType(std::uint16_t payloadType) const;
    const CodecEntry* entryForKey(int key) const;
    int keyForPayloadType(std::uint16_t payloadType) const;

    // New codecs in the internal format with the entry's payload type; null for key 0, unknown keys
    // and names this build cannot serve.
    std::unique_ptr<CodecDecoder> createDecoderForPayloadType(std::uint16_t payloadType) const;
    std::unique_ptr<CodecDecoder> createDecoder(int key) const;
    std::unique_ptr<IEncoder> createEncoder(int key, bool dtx) const;

    const std::map<int, CodecEntry>& getCodecs() const { return codecs; }
    std::uint16_t getEntryCount() const { return entryCount; }

private:
    std::map<int, CodecEntry> codecs;
    std::map<std::uint16_t, int> payloadTypes;
    std::uint16_t entryCount = 0;
    int internalRate = 16000;
    int internalChannels = 2;
};
