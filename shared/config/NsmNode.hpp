/*
 * Describes a node as a tree of plain value types with NsmNode at the root and its sections nested
 * below it. Each type lists its keys once in a fields template, and the visitor passed in receives
 * key, member and, for simple values, the default to use when reading. Member initialisers give
 * the same defaults to objects built in code, with the networking port as the one exception. A
 * default therefore stands in two places, and both must be changed together.
 */
#pragma once

// State-machine node settings carried in the recorder's service configuration under "nsm". They are
// read, reset and copied; nothing acts on them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/EnginePolicyInternals.hpp"
#include "shared/config/GroupMembers.hpp"
#include "shared/config/Tls.hpp"

namespace ConfigurationObjects {

// The "networking" section of the state machine, with an impairment setting for each direction.
class NsmNetworking : public ReadOnlyConfigurationObject<NsmNetworking> {
public:
    std::string address;
    int32_t port = 0; // 8513 when a present "networking" section leaves it out
    int32_t ttl = 1;
    int32_t priority = 3; // enumeration
    int32_t txOversend = 0;
    TransportImpairment rxImpairment;
    TransportImpairment txImpairment;
    std::string cryptoPassword;
    int32_t maxUdpPayloadBytes = 800;

    template <class V> void fields(V& v)
    {
        v("address", address, std::string());
        // The default for reading differs from the member's initial value:
        // {"networking":{"ttl":4}} gives port 8513, whereas an object built in code has port 0.
        v("port", port, 8513);
        v("ttl", ttl, 1);
        v.enumeration("priority", priority, 3);
        v("txOversend", txOversend, 0);
        v("rxImpairment", rxImpairment);
        v("txImpairment", txImpairment);
        v("cryptoPassword", cryptoPassword, std::string());
        v("maxUdpPayloadBytes", maxUdpPayloadBytes, 800);
    }
    // Defaulted, here as in the types below, so a new member is compared without more work. The
    // fields template must be extended by hand, or the new member is never read.
    bool operator==(const NsmNetworking&) const = default;
};

// One entry of the state machine's resource list. The empty default id matters: an element without
// an "id" keeps it and is then dropped by NsmConfiguration::readResources.
class NsmNodeResource : public ReadOnlyConfigurationObject<NsmNodeResource> {
public:
    std::string id;
    int32_t priority = -1;

    template <class V> void fields(V& v)
    {
        v("id", id, std::string());
        v("priority", priority, -1);
    }
    bool operator==(const NsmNodeResource&) const = default;
};

// The state machine's own settings. The recorder may also read this type straight from "nsm", when
// that section holds none of the keys OrlServerConfiguration::readNsm tests for. A key added here
// must not share a name with one of those, such as "scripts" or "cot", or the section would be
// taken for a whole node.
class NsmConfiguration : public ReadOnlyConfigurationObject<NsmConfiguration> {
public:
    std::string id;
    bool favorUptime = false;
    NsmNetworking networking;
    std::vector<NsmNodeResource> resources;
    // Each bound has its own default, so a text giving one is combined with the other's default:
    // tokenStart 1500000 alone yields 1500000 and 2000000.
    int32_t tokenStart = 1000000;
    int32_t tokenEnd = 2000000;
    int32_t intervalSecs = 1;
    int32_t transitionSecsFactor = 3;
    int32_t internalMultiplier = 1;
    int32_t goingActiveRandomDelayMs = 500;
    // Independent of the key of the same name in NsmNodeLogging; neither sets the other.
    bool logCommandOutput = false;

    template <class V> void fields(V& v)
    {
        v("id", id, std::string());
        v("favorUptime", favorUptime, false);
        v("networking", networking);
        // Takes the raw JSON because the elements are filtered by id; passing the list to the
        // visitor, as NsmNode does with periodics, would bypass that check. It also means the
        // visitor must offer json().
        readResources(v.json());
        v("tokenStart", tokenStart, 1000000);
        v("tokenEnd", tokenEnd, 2000000);
        v("intervalSecs", intervalSecs, 1);
        v("transitionSecsFactor", transitionSecsFactor, 3);
        v("internalMultiplier", internalMultiplier, 1);
        v("goingActiveRandomDelayMs", goingActiveRandomDelayMs, 500);
        v("logCommandOutput", logCommandOutput, false);
    }
    bool operator==(const NsmConfiguration&) const = default;

private:
    // Object elements with a non-empty id are kept; anything else in the array is skipped.
    void readResources(const nlohmann::json& j);
};

// Seven texts, each empty by default, so an absent key and an empty text give the same result.
class NsmNodeScripts : public ReadOnlyConfigurationObject<NsmNodeScripts> {
public:
    std::string onIdle;
    std::string beforeGoingActive;
    std::string onGoingActive;
    std::string beforeActive;
    std::string onActive;
    std::string inDashboard;
    std::string onStatusReport;

    template <class V> void fields(V& v)
    {
        v("onIdle", onIdle, std::string());
        v("beforeGoingActive", beforeGoingActive, std::string());
        v("onGoingActive", onGoingActive, std::string());
        v("beforeActive", beforeActive, std::string());
        v("onActive", onActive, std::string());
        v("inDashboard", inDashboard, std::string());
        v("onStatusReport", onStatusReport, std::string());
    }
    bool operator==(const NsmNodeScripts&) const = default;
};

// The node's logging section. The three switches start off, so a text has to turn each one on.
class NsmNodeLogging : public ReadOnlyConfigurationObject<NsmNodeLogging> {
public:
    int32_t level = 3;
    bool dashboard = false;
    bool logCommandOutput = false;
    bool logResourceStates = false;

    template <class V> void fields(V& v)
    {
        v("level", level, 3);
        v("dashboard", dashboard, false);
        v("logCommandOutput", logCommandOutput, false);
        v("logResourceStates", logResourceStates, false);
    }
    bool operator==(const NsmNodeLogging&) const = default;
};

// Settings for a polled command, nested in NsmNodeCotSettings. Since failClosed starts true, a
// text has to say false to turn it off; the same holds for the two types that follow.
class NsmNodeCotLocationPollSettings : public ReadOnlyConfigurationObject<NsmNodeCotLocationPollSettings> {
public:
    bool enabled = false;
    std::string runCmd;
    int32_t intervalSecs = 10;
    bool failClosed = true;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("runCmd", runCmd, std::string());
        v("intervalSecs", intervalSecs, 10);
        v("failClosed", failClosed, true);
    }
    bool operator==(const NsmNodeCotLocationPollSettings&) const = default;
};

// Has the same four keys as the location poll, but its interval defaults to 2 rather than 10.
// Merging the two types would change what a text without "intervalSecs" means.
class NsmNodeElectionGateSettings : public ReadOnlyConfigurationObject<NsmNodeElectionGateSettings> {
public:
    bool enabled = false;
    std::string runCmd;
    int32_t intervalSecs = 2;
    bool failClosed = true;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("runCmd", runCmd, std::string());
        v("intervalSecs", intervalSecs, 2);
        v("failClosed", failClosed, true);
    }
    bool operator==(const NsmNodeElectionGateSettings&) const = default;
};

// Extends the same pattern with two delays in different units, one in milliseconds and one in
// seconds. By default the grace of 5000 ms is as long as one interval of 5 seconds.
class NsmNodeActiveHealthCheckSettings : public ReadOnlyConfigurationObject<NsmNodeActiveHealthCheckSettings> {
public:
    bool enabled = false;
    std::string runCmd;
    int32_t intervalSecs = 5;
    int32_t unhealthyGraceMs = 5000;
    int32_t releaseCooldownSecs = 30;
    bool failClosed = true;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("runCmd", runCmd, std::string());
        v("intervalSecs", intervalSecs, 5);
        v("unhealthyGraceMs", unhealthyGraceMs, 5000);
        v("releaseCooldownSecs", releaseCooldownSecs, 30);
        v("failClosed", failClosed, true);
    }
    bool operator==(const NsmNodeActiveHealthCheckSettings&) const = default;
};

// The attributes of a Cursor-on-Target event.
class NsmNodeCotSettings : public ReadOnlyConfigurationObject<NsmNodeCotSettings> {
public:
    bool useCot = false;
    std::string uid;
    std::string type;
    std::string how;
    // The position values are texts, so "51.50" keeps its trailing zero; code that calculates with
    // them has to convert them first.
    std::string lat;
    std::string lon;
    std::string ce;
    std::string hae;
    std::string le;
    std::string callsign;
    // Read as one text, not as a nested section; its content is not parsed here.
    std::string detailJson;
    bool announceWhenIdle = false;
    int32_t idleIntervalSecs = 30;
    NsmNodeCotLocationPollSettings locationPoll;

    template <class V> void fields(V& v)
    {
        v("useCot", useCot, false);
        v("uid", uid, std::string());
        v("type", type, std::string());
        v("how", how, std::string());
        v("lat", lat, std::string());
        v("lon", lon, std::string());
        v("ce", ce, std::string());
        v("hae", hae, std::string());
        v("le", le, std::string());
        v("callsign", callsign, std::string());
        v("detailJson", detailJson, std::string());
        v("announceWhenIdle", announceWhenIdle, false);
        v("idleIntervalSecs", idleIntervalSecs, 30);
        v("locationPoll", locationPoll);
    }
    bool operator==(const NsmNodeCotSettings&) const = default;
};

// One element of NsmNode::periodics. Unlike the resources, this list goes to the visitor as a
// whole, with no check here for a non-empty id.
class NsmNodePeriodic : public ReadOnlyConfigurationObject<NsmNodePeriodic> {
public:
    std::string id;
    int32_t intervalSecs = 1;
    std::string command;

    template <class V> void fields(V& v)
    {
        v("id", id, std::string());
        v("intervalSecs", intervalSecs, 1);
        v("command", command, std::string());
    }
    bool operator==(const NsmNodePeriodic&) const = default;
};

// Both change switches start on while enabled starts off, so {"enabled":true} alone gives both
// switches and a minimum interval of 3.
class NsmNodeStatusReportImmediateConfiguration
    : public ReadOnlyConfigurationObject<NsmNodeStatusReportImmediateConfiguration> {
public:
    bool enabled = false;
    int32_t minIntervalSecs = 3;
    bool onStateChange = true;
    bool onOwnerChange = true;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("minIntervalSecs", minIntervalSecs, 3);
        v("onStateChange", onStateChange, true);
        v("onOwnerChange", onOwnerChange, true);
    }
    bool operator==(const NsmNodeStatusReportImmediateConfiguration&) const = default;
};

// Matches the recorder's own status report settings, except that it has includeResourceDetail in
// place of includeGroupDetail and adds the immediate section.
class NsmNodeStatusReportConfiguration : public ReadOnlyConfigurationObject<NsmNodeStatusReportConfiguration> {
public:
    std::string fileName;
    int32_t intervalSecs = 60;
    bool enabled = false;
    std::string runCmd;
    bool includeResourceDetail = false;
    NsmNodeStatusReportImmediateConfiguration immediate;

    template <class V> void fields(V& v)
    {
        v("fileName", fileName, std::string());
        v("intervalSecs", intervalSecs, 60);
        v("enabled", enabled, false);
        v("runCmd", runCmd, std::string());
        v("includeResourceDetail", includeResourceDetail, false);
        v("immediate", immediate);
    }
    bool operator==(const NsmNodeStatusReportConfiguration&) const = default;
};

// Holds a Tls, whose own clear has to be used, so this type replaces the inherited clear. Each
// owner has to pass that on: NsmNode clears through this type, and OrlServerConfiguration clears
// through NsmNode.
class StatusUploadConfiguration : public ReadOnlyConfigurationObject<StatusUploadConfiguration> {
public:
    std::string baseUrl;
    int32_t timeoutSecs = 3;
    std::string apiKey;
    Tls tls;

    // Resets the texts and time-out; the TLS settings go through Tls::clear, which keeps the kinds
    // of its restriction lists.
    void clear() { clearWithOwnClearOf(tls); }

    template <class V> void fields(V& v)
    {
        v("baseUrl", baseUrl, std::string());
        v("timeoutSecs", timeoutSecs, 3);
        v("apiKey", apiKey, std::string());
        v("tls", tls);
    }
    bool operator==(const StatusUploadConfiguration&) const = default;
};

// The whole node, as read from "nsm" when that section has at least one of the node's own section
// keys. Otherwise only stateMachine is filled and the other members keep their defaults.
class NsmNode : public ReadOnlyConfigurationObject<NsmNode> {
public:
    // A pattern rather than a finished name: nothing in this class replaces the "${id}" part with
    // the node's id.
    static constexpr const char* defaultConfigurationCheckSignalName = "vtq.7b392d1.${id}";

    FipsCryptoSettings fipsCrypto;
    WatchdogSettings watchdog;
    std::string id;
    std::string name;
    std::string domainId;
    int32_t ipFamily = 4; // enumeration: address family number
    std::string multicastInterfaceName;
    NsmConfiguration stateMachine;
    int32_t defaultPriority = 0;
    // The default of -1 lies outside the state machine's default token range, 1000000 to 2000000,
    // so it cannot be confused with a token from there.
    int32_t fixedToken = -1;
    bool dashboardToken = false;
    NsmNodeScripts scripts;
    NsmNodeLogging logging;
    NsmNodeCotSettings cot;
    std::vector<NsmNodePeriodic> periodics;
    NsmNodeElectionGateSettings electionGate;
    NsmNodeActiveHealthCheckSettings activeHealthCheck;
    NsmNodeStatusReportConfiguration statusReport;
    StatusUploadConfiguration statusUpload;
    // Set here as well as in fields, so a node that was never read has the same name as one read
    // without the key.
    std::string configurationCheckSignalName = defaultConfigurationCheckSignalName;
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    TuningSettings tuning;

    // Every member to its default; the upload's TLS settings through Tls::clear.
    void clear() { clearWithOwnClearOf(statusUpload); }

    template <class V> void fields(V& v)
    {
        v("fipsCrypto", fipsCrypto);
        v("watchdog", watchdog);
        v("id", id, std::string());
        v("name", name, std::string());
        v("domainId", domainId, std::string());
        // The second key counts only when the first is absent or empty: "domainId" "a" with
        // "domainName" "b" gives "a". The test has to stay after the read of "domainId", since it
        // looks at that result.
        if (domainId.empty()) {
            v("domainName", domainId, std::string());
        }
        v("multicastInterfaceName", multicastInterfaceName, std::string());
        v("stateMachine", stateMachine);
        v("defaultPriority", defaultPriority, 0);
        v("fixedToken", fixedToken, -1);
        v("dashboardToken", dashboardToken, false);
        v("scripts", scripts);
        v("logging", logging);
        v("cot", cot);
        v("periodics", periodics);
        v("electionGate", electionGate);
        v("activeHealthCheck", activeHealthCheck);
        v("statusReport", statusReport);
        v("statusUpload", statusUpload);
        // The default is wrapped so that the visitor gets it in the member's own type, as with the
        // other texts.
        v("configurationCheckSignalName", configurationCheckSignalName,
          std::string(defaultConfigurationCheckSignalName));
        v("rxCapture", rxCapture);
        v("txCapture", txCapture);
        v("tuning", tuning);
        // Being read last has no effect on the other keys; only "domainName" depends on an earlier
        // one.
        v.enumeration("ipFamily", ipFamily, 4);
    }
    bool operator==(const NsmNode&) const = default;
};

} // namespace ConfigurationObjects
