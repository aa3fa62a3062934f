#pragma once

// The recorder service's configuration file. It is read once at start-up and never written back
// (see ReadOnlyConfigurationObject).

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/EnginePolicy.hpp"
#include "shared/config/EnginePolicyInternals.hpp"
#include "shared/config/NsmNode.hpp"
#include "shared/config/Tls.hpp"

namespace ConfigurationObjects {

class OrlServerStatusReportConfiguration : public ReadOnlyConfigurationObject<OrlServerStatusReportConfiguration> {
public:
    std::string fileName; // "${id}" and environment references are expanded by the recorder
    int32_t intervalSecs = 60;
    bool enabled = false;
    std::string runCmd; // "${fn}" stands for the report file's name
    bool includeGroupDetail = false;

    template <class V> void fields(V& v)
    {
        v("fileName", fileName, std::string());
        v("intervalSecs", intervalSecs, 60);
        v("enabled", enabled, false);
        v("runCmd", runCmd, std::string());
        v("includeGroupDetail", includeGroupDetail, false);
    }
    bool operator==(const OrlServerStatusReportConfiguration&) const = default;
};

// The TCP health-check port (0: no listener).
class ExternalHealthCheckResponder : public ReadOnlyConfigurationObject<ExternalHealthCheckResponder> {
public:
    int32_t listenPort = 0;
    bool immediateClose = true;

    template <class V> void fields(V& v)
    {
        v("listenPort", listenPort, 0);
        v("immediateClose", immediateClose, true);
    }
    bool operator==(const ExternalHealthCheckResponder&) const = default;
};

// The recorder's own queue watchdog; housekeeperIntervalMs and tuning are carried only.
class OrlServerInternals : public ReadOnlyConfigurationObject<OrlServerInternals> {
public:
    WatchdogSettings watchdog;
    int32_t housekeeperIntervalMs = 1000;
    TuningSettings tuning;

    template <class V> void fields(V& v)
    {
        v("watchdog", watchdog);
        v("housekeeperIntervalMs", housekeeperIntervalMs, 1000);
        v("tuning", tuning);
    }
    bool operator==(const OrlServerInternals&) const = default;
};

class OrlServerConfiguration : public ReadOnlyConfigurationObject<OrlServerConfiguration> {
public:
    static constexpr const char* defaultConfigurationCheckSignalName = "vtq.9a164fa.${id}";

    std::string id;
    int32_t serviceConfigurationFileCheckSecs = 60;
    std::string groupsConfigurationFileName;
    std::string groupsConfigurationFileCommand;
    int32_t groupsConfigurationFileCheckSecs = 60;
    OrlServerStatusReportConfiguration statusReport;
    ExternalHealthCheckResponder externalHealthCheckResponder;
    OrlServerInternals internals;
    std::string certStoreFileName;
    std::string certStorePasswordHex;
    EnginePolicy enginePolicy; // required
    std::string configurationCheckSignalName = defaultConfigurationCheckSignalName;
    FipsCryptoSettings fipsCrypto;
    NsmNode nsm;

    // Every member to its default, the node through NsmNode::clear.
    void clear() { clearWithOwnClearOf(nsm); }

    // A missing "enginePolicy" throws RequiredKeyError out of from_json (deserialize returns false);
    // the keys after it then keep their cleared values.
    template <class V> void fields(V& v)
    {
        v("id", id, std::string());
        v("serviceConfigurationFileCheckSecs", serviceConfigurationFileCheckSecs, 60);
        v("groupsConfigurationFileName", groupsConfigurationFileName, std::string());
        v("groupsConfigurationFileCommand", groupsConfigurationFileCommand, std::string());
        v("groupsConfigurationFileCheckSecs", groupsConfigurationFileCheckSecs, 60);
        v("statusReport", statusReport);
        v("externalHealthCheckResponder", externalHealthCheckResponder);
        v("internals", internals);
        v("certStoreFileName", certStoreFileName, std::string());
        v("certStorePasswordHex", certStorePasswordHex, std::string());
        v.required("enginePolicy", enginePolicy);
        v("configurationCheckSignalName", configurationCheckSignalName,
          std::string(defaultConfigurationCheckSignalName));
        v("fipsCrypto", fipsCrypto);
        readNsm(v.json());
    }
    bool operator==(const OrlServerConfiguration&) const = default;

private:
    // "nsm" comes as a whole node or, when it holds none of the node's own section keys, as just
    // the node's state-machine settings.
    void readNsm(const nlohmann::json& j);
};

} // namespace ConfigurationObjects
