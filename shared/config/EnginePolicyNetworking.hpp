#pragma once

// The engine policy's "networking" and "security" sections, and the jitter-buffer profile that
// groups share with the policy.

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/Tls.hpp"

#include <string>
#include <vector>

namespace ConfigurationObjects {

// Jitter buffer and inbound processor timing of each remote source.
class RtpProfile : public ConfigurationObject<RtpProfile> {
public:
    int32_t mode = 0; // enumeration: 0 jmStandard, 1 jmLowLatency, 2 jmReleaseOnTxEnd
    int32_t jitterMaxMs = 10000;
    // 100 until a profile is read; a profile that is read without it holds 20.
    int32_t jitterMinMs = 100;
    int32_t jitterMaxFactor = 8;
    int32_t latePacketSequenceRange = 5;
    int32_t latePacketTimestampRangeMs = 2000;
    int32_t jitterTrimPercentage = 10;
    int32_t jitterUnderrunReductionThresholdMs = 1500;
    int32_t jitterUnderrunReductionAger = 100;
    int32_t jitterForceTrimAtMs = 0;
    int32_t jitterMaxTrimMs = 250;
    int32_t jitterMaxExceededClipPerc = 10;
    int32_t jitterMaxExceededClipHangMs = 1500;
    int32_t inboundProcessorInactivityMs = 500;
    int32_t rtcpPresenceTimeoutMs = 45000;
    int32_t zombieLifetimeMs = 15000;
    // Read without a value of its own it follows the inbound limit: four times it.
    int32_t signalledInboundProcessorInactivityMs = 2000;

    template <class V> void fields(V& v)
    {
        v.enumeration("mode", mode, 0);
        v("jitterMaxMs", jitterMaxMs, 10000);
        v("jitterMinMs", jitterMinMs, 20);
        v("jitterMaxFactor", jitterMaxFactor, 8);
        v("jitterTrimPercentage", jitterTrimPercentage, 10);
        v("jitterUnderrunReductionThresholdMs", jitterUnderrunReductionThresholdMs, 1500);
        v("jitterUnderrunReductionAger", jitterUnderrunReductionAger, 100);
        v("latePacketSequenceRange", latePacketSequenceRange, 5);
        v("latePacketTimestampRangeMs", latePacketTimestampRangeMs, 2000);
        v("inboundProcessorInactivityMs", inboundProcessorInactivityMs, 500);
        v("jitterForceTrimAtMs", jitterForceTrimAtMs, 0);
        v("rtcpPresenceTimeoutMs", rtcpPresenceTimeoutMs, 45000);
        v("jitterMaxExceededClipPerc", jitterMaxExceededClipPerc, 10);
        v("jitterMaxExceededClipHangMs", jitterMaxExceededClipHangMs, 1500);
        v("zombieLifetimeMs", zombieLifetimeMs, 15000);
        v("jitterMaxTrimMs", jitterMaxTrimMs, 250);
        v("signalledInboundProcessorInactivityMs", signalledInboundProcessorInactivityMs,
          signalledDefault(inboundProcessorInactivityMs));
    }
    bool operator==(const RtpProfile&) const = default;

    // Four times the inbound limit, held within the 32-bit range for any value a text may give.
    static int32_t signalledDefault(int32_t inboundProcessorInactivityMs);
};

// The relay links' encrypted UDP side path for media.
class EngineNetworkingQsUdpStreaming : public ConfigurationObject<EngineNetworkingQsUdpStreaming> {
public:
    bool enabled = false;
    int32_t port = 0; // 0: the system chooses
    int32_t keepaliveIntervalSecs = 15;
    int32_t priority = 3; // enumeration, as NetworkTxOptions
    int32_t ttl = 64;

    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, false);
        v("port", port, 0);
        v("keepaliveIntervalSecs", keepaliveIntervalSecs, 15);
        v.enumeration("priority", priority, 3);
        v("ttl", ttl, 64);
    }
    bool operator==(const EngineNetworkingQsUdpStreaming&) const = default;
};

class EnginePolicyNetworking : public ConfigurationObject<EnginePolicyNetworking> {
public:
    std::string defaultNic; // filled by the interface layer when empty
    int32_t multicastRejoinSecs = 8;
    int32_t quaystoneRtTestIntervalMs = 60000;
    bool logRtpJitterBufferStats = false;
    bool preventMulticastFailover = false;
    EngineNetworkingQsUdpStreaming qsUdpStreaming;
    RtpProfile rtpProfile; // for groups that bring none of their own
    // Enumeration: address families a relay link resolves its server in: 4 IPv4, 6 IPv6, 46 IPv4 then
    // IPv6, 64 IPv6 then IPv4; any other value resolves nothing.
    int32_t addressResolutionPolicy = 64;
    bool requireMulticast = true;

    template <class V> void fields(V& v)
    {
        v("defaultNic", defaultNic, std::string());
        v("multicastRejoinSecs", multicastRejoinSecs, 8);
        v("quaystoneRtTestIntervalMs", quaystoneRtTestIntervalMs, 60000);
        v("logRtpJitterBufferStats", logRtpJitterBufferStats, false);
        v("preventMulticastFailover", preventMulticastFailover, false);
        v("requireMulticast", requireMulticast, true);
        v("qsUdpStreaming", qsUdpStreaming);
        v("rtpProfile", rtpProfile);
        v.enumeration("addressResolutionPolicy", addressResolutionPolicy, 64);
    }
    bool operator==(const EnginePolicyNetworking&) const = default;
};

// The engine's identity and whom it trusts.
class EnginePolicySecurity : public ConfigurationObject<EnginePolicySecurity> {
public:
    SecurityCertificate certificate;
    std::vector<std::string> caCertificates;
    bool useOsTrustStore = true;

    template <class V> void fields(V& v)
    {
        v("certificate", certificate);
        v("caCertificates", caCertificates);
        v("useOsTrustStore", useOsTrustStore, true);
    }
    bool operator==(const EnginePolicySecurity&) const = default;
};

} // namespace ConfigurationObjects
