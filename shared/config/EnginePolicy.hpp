#pragma once

// The engine's whole policy and its smaller sections: logging, database, timeline recording, the
// engine's status report, external codec modules and the codec map.

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/DiscoveryConfiguration.hpp"
#include "shared/config/EnginePolicyAudio.hpp"
#include "shared/config/EnginePolicyInternals.hpp"
#include "shared/config/EnginePolicyNetworking.hpp"
#include "shared/config/Tls.hpp"

namespace ConfigurationObjects {

class EnginePolicyLogging : public ConfigurationObject<EnginePolicyLogging> {
public:
    int32_t maxLevel = 4; // carried only
    bool enableSyslog = false;

    template <class V> void fields(V& v)
    {
        v("maxLevel", maxLevel, 4);
        v("enableSyslog", enableSyslog);
    }
    bool operator==(const EnginePolicyLogging&) const = default;
};

class EnginePolicyDatabase : public ConfigurationObject<EnginePolicyDatabase> {
public:
    static constexpr const char* defaultFileName = "ostrel-engine.sqlite";

    int32_t type = 0; // enumeration: 1 paged memory, 2 file, anything else memory
    std::string fixedFileName;
    bool forceMaintenance = false;
    bool reclaimSpace = false; // carried only

    template <class V> void fields(V& v)
    {
        v.enumeration("type", type, 0);
        v("fixedFileName", fixedFileName, std::string());
        v("forceMaintenance", forceMaintenance, false);
        v("reclaimSpace", reclaimSpace, false);
    }

    // The name of the database the engine opens: ":pagedmemory:" for type 1; for type 2 the fixed
    // file name (or "ostrel-engine.sqlite"), placed in rootDataDirectory when it holds neither "/"
    // nor a backslash; ":memory:" otherwise.
    std::string databaseName(const std::string& rootDataDirectory) const;

    bool operator==(const EnginePolicyDatabase&) const = default;
};

class EnginePolicyTimelines : public ConfigurationObject<EnginePolicyTimelines> {
public:
    bool enabled = true;
    std::string storageRoot;
    int32_t maxStorageMb = 1024; // read only: the reader's default of the memory and disk quotas
    int32_t maxMemMb = 1024;
    int32_t maxAudioEventMemMb = 1024;
    int32_t maxDiskMb = 1024;
    int32_t maxEventAgeSecs = 2592000;
    int32_t maxEvents = 1000;
    int32_t groomingIntervalSecs = 1800;
    SecurityCertificate security; // signs recordings; the engine's identity when incomplete
    int32_t autosaveIntervalSecs = 5;
    bool disableSigningAndVerification = false;
    bool ephemeral = false;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, true);
        v("storageRoot", storageRoot, std::string());
        v.readOnly("maxStorageMb", maxStorageMb, 1024);
        // A section that gives only "maxStorageMb" sets every quota with it.
        v("maxMemMb", maxMemMb, maxStorageMb);
        v("maxAudioEventMemMb", maxAudioEventMemMb, maxMemMb);
        v("maxDiskMb", maxDiskMb, maxStorageMb);
        v("maxEventAgeSecs", maxEventAgeSecs, 2592000);
        v("groomingIntervalSecs", groomingIntervalSecs, 1800);
        v("autosaveIntervalSecs", autosaveIntervalSecs, 5);
        v("maxEvents", maxEvents, 1000);
        v("security", security);
        v("disableSigningAndVerification", disableSigningAndVerification, false);
        v("ephemeral", ephemeral, false);
    }

    // Quotas are configured in units of 1000000 bytes; computed in 64 bits, where 3000 MB and more
    // would overflow a 32-bit product.
    static int64_t megabytesToBytes(int32_t mb) { return static_cast<int64_t>(mb) * 1000000; }

    // The engine's corrections when it creates its timeline manager: an event age, event count or
    // grooming interval below 1 takes its default, and a signing certificate that lacks its
    // certificate or key is replaced whole by the engine's identity. Returns the numbers put in;
    // `certificateReplaced` (when given) tells whether the certificate was.
    std::vector<PolicyCorrection> applyEngineCorrections(const SecurityCertificate& identity,
                                                         bool* certificateReplaced = nullptr);

    bool operator==(const EnginePolicyTimelines&) const = default;
};

class EngineStatusReportConfiguration : public ConfigurationObject<EngineStatusReportConfiguration> {
public:
    std::string fileName;
    int32_t intervalSecs = 60;
    bool enabled = false;
    std::string runCmd;
    bool includeMemoryDetail = false;
    bool includeTaskQueueDetail = false;

    template <class V> void fields(V& v)
    {
        v("fileName", fileName);
        v("intervalSecs", intervalSecs, 60);
        v("enabled", enabled, false);
        v("runCmd", runCmd);
        v("includeMemoryDetail", includeMemoryDetail, false);
        v("includeTaskQueueDetail", includeTaskQueueDetail, false);
    }
    bool operator==(const EngineStatusReportConfiguration&) const = default;
};

// One external codec module, loaded at engine start in list order.
class ExternalModule : public ConfigurationObject<ExternalModule> {
public:
    std::string name;
    std::string file;
    nlohmann::json configuration; // handed to the module as compact JSON text

    template <class V> void fields(V& v)
    {
        v("name", name, std::string());
        v("file", file, std::string());
        // Any value, null included, is taken as it stands; null, {} and [] are not written.
        v.writeIf(!configuration.empty(), "configuration", configuration);
    }
    bool operator==(const ExternalModule&) const = default;
};

// One codec of the codec map: name, codec type number and RTP payload type.
class RtpMapEntry : public ConfigurationObject<RtpMapEntry> {
public:
    std::string name;
    int32_t ostrelType = -1;
    int32_t rtpPayloadType = -1;

    template <class V> void fields(V& v)
    {
        v("name", name, std::string());
        v("ostrelType", ostrelType, -1);
        v("rtpPayloadType", rtpPayloadType, -1);
    }
    bool operator==(const RtpMapEntry&) const = default;
};

class EnginePolicy : public ConfigurationObject<EnginePolicy> {
public:
    std::string dataDirectory;
    EnginePolicySecurity security;
    EnginePolicyNetworking networking;
    EnginePolicyAudio audio;
    DiscoveryConfiguration discovery;
    EnginePolicyLogging logging;
    EnginePolicyInternals internals;
    EnginePolicyTimelines timelines;
    EnginePolicyDatabase database;
    EnginePolicyNamedAudioDevices namedAudioDevices;
    std::vector<ExternalModule> externalCodecs;
    std::vector<RtpMapEntry> rtpMap;
    EngineStatusReportConfiguration statusReport;

    template <class V> void fields(V& v)
    {
        v("dataDirectory", dataDirectory);
        v("security", security);
        v("networking", networking);
        v("audio", audio);
        v("discovery", discovery);
        v("logging", logging);
        v("internals", internals);
        v("timelines", timelines);
        v("database", database);
        v("namedAudioDevices", namedAudioDevices);
        v("externalCodecs", externalCodecs);
        v("rtpMap", rtpMap);
        v("statusReport", statusReport);
    }
    // The pair recordings are signed with: the timelines' own when it has both texts, else the
    // identity; null when none is signed (timelines off, or signing disabled).
    const SecurityCertificate* recordingSigningPair() const;

    bool operator==(const EnginePolicy&) const = default;
};

} // namespace ConfigurationObjects
