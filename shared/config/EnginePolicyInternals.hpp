#pragma once

// The "internals" section of the engine policy: the engine's own machinery (main-queue watchdog,
// housekeeping, transmission limits, relay cluster timing, pool limits and API call pacing).
// WatchdogSettings and TuningSettings are also used by the recorder service and the state-machine
// node settings.

#include <cstdint>
#include <vector>

#include "shared/config/ConfigurationObjectBase.hpp"

namespace ConfigurationObjects {

// A task queue's watchdog. The watchdog itself corrects poor timing when it starts; this object
// keeps the values as configured.
class WatchdogSettings : public ConfigurationObject<WatchdogSettings> {
public:
    bool enabled = true;
    int32_t intervalMs = 5000;
    int32_t hangDetectionMs = 2000;
    bool abortOnHang = true;
    int32_t slowExecutionThresholdMs = 100;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, true);
        v("intervalMs", intervalMs, 5000);
        v("hangDetectionMs", hangDetectionMs, 2000);
        v("abortOnHang", abortOnHang, true);
        v("slowExecutionThresholdMs", slowExecutionThresholdMs, 100);
    }

    // Puts the defaults back; never enters example mode.
    void fillWithExampleValues() override { clear(); }

    bool operator==(const WatchdogSettings&) const = default;
};

// Limits of the engine's packet and buffer pools. 0 means "engine default" or "no limit" (see
// EnginePolicyInternals::applyEngineCorrections).
class TuningSettings : public ConfigurationObject<TuningSettings> {
public:
    uint32_t maxPooledRtpMb = 0;
    uint32_t maxPooledRtpObjects = 0;
    uint32_t maxActiveRtpObjects = 0;
    uint32_t maxPooledBlobMb = 0;
    uint32_t maxPooledBlobObjects = 0;
    uint32_t maxActiveBlobObjects = 0;
    uint32_t maxPooledBufferMb = 0;
    uint32_t maxPooledBufferObjects = 0;
    uint32_t maxActiveBufferObjects = 0;
    uint32_t maxActiveRtpProcessors = 0;

    template <class V> void fields(V& v)
    {
        v("maxPooledRtpMb", maxPooledRtpMb, 0u);
        v("maxPooledRtpObjects", maxPooledRtpObjects, 0u);
        v("maxActiveRtpObjects", maxActiveRtpObjects, 0u);
        v("maxPooledBlobMb", maxPooledBlobMb, 0u);
        v("maxPooledBlobObjects", maxPooledBlobObjects, 0u);
        v("maxActiveBlobObjects", maxActiveBlobObjects, 0u);
        v("maxPooledBufferMb", maxPooledBufferMb, 0u);
        v("maxPooledBufferObjects", maxPooledBufferObjects, 0u);
        v("maxActiveBufferObjects", maxActiveBufferObjects, 0u);
        v("maxActiveRtpProcessors", maxActiveRtpProcessors, 0u);
    }

    void fillWithExampleValues() override { clear(); }

    // A pool's byte limit: megabytes times 1048576, computed in 64 bits so that 4096 MB and more
    // do not wrap to a small limit.
    static uint64_t megabytesToBytes(uint32_t mb) { return static_cast<uint64_t>(mb) * 1048576u; }

    bool operator==(const TuningSettings&) const = default;
};

// One lane of the API call pacer. intervalMs 0 or less: not paced; maxQueueDepth 0: the pacer
// takes 512.
class ApiCallPacingLaneSettings : public ConfigurationObject<ApiCallPacingLaneSettings> {
public:
    int32_t intervalMs = 0;
    uint32_t maxQueueDepth = 512;

    template <class V> void fields(V& v)
    {
        v("intervalMs", intervalMs, 0);
        v("maxQueueDepth", maxQueueDepth, 512u);
    }

    void fillWithExampleValues() override { clear(); }

    bool operator==(const ApiCallPacingLaneSettings&) const = default;
};

// Lanes 1 "topology", 2 "transmission" and 3 "configuration" of the API call pacer.
class ApiCallPacingSettings : public ConfigurationObject<ApiCallPacingSettings> {
public:
    ApiCallPacingLaneSettings topology;
    ApiCallPacingLaneSettings transmission;
    ApiCallPacingLaneSettings configuration;

    template <class V> void fields(V& v)
    {
        v("topology", topology);
        v("transmission", transmission);
        v("configuration", configuration);
    }

    void fillWithExampleValues() override { clear(); }

    bool operator==(const ApiCallPacingSettings&) const = default;
};

// One value that the engine puts in place of a configured one when it applies the policy.
struct PolicyCorrection {
    const char* key; // the JSON key of the corrected member
    uint32_t value; // the value put in
    bool logged; // the engine writes a debug line for it (for the internals section
                 // "assigning default %u to %s", tag "Engine")

    // Puts `value` in place of a member below 1 and records the logged correction in `out`.
    static void defaultIfBelowOne(int32_t& member, int32_t value, const char* key, std::vector<PolicyCorrection>& out);
};

class EnginePolicyInternals : public ConfigurationObject<EnginePolicyInternals> {
public:
    WatchdogSettings watchdog;
    int32_t housekeeperIntervalMs = 1000;
    int32_t maxTxSecs = 30;
    int32_t maxRxSecs = 0;
    int32_t logTaskQueueStatsIntervalMs = 0;
    bool enableLazySpeakerClosure = false;
    int32_t uriStreamingIntervalMs = 60;
    int32_t qsClusterStrategy = 0; // a QuaystoneCluster connectionStrategy
    int32_t qsClusterRolloverSecs = 10;
    int32_t rtpExpirationCheckIntervalMs = 250;
    int32_t qsConnectionTimeoutSecs = 0;
    int32_t qsTransactionTimeoutMs = 0;
    int32_t stickyTidHangSecs = 10;
    int32_t delayedMicrophoneClosureSecs = 15;
    // Threads writing recordings and their rows; below 1: as many as suit a disk that serves many
    // syncs at once (four a core, 16 to 64).
    int32_t timelineSaveWorkers = 0;
    // Threads that receive the datagram connections' traffic: 1 to 8, or 0 for as many as the
    // connections need (one per 5,000, up to one per core, at most 8). Taken when the engine
    // applies its policy; pollers already running stay.
    int32_t receivePollerThreads = 0;
    // A busy receive poller (several sockets ready at once) starts its rounds at least this far
    // apart, so that each reads more datagrams per wake-up; 0 reads at once. Traffic on a few
    // sockets is never held back. At most 20,000.
    int32_t receivePollerRoundGapUs = 1000;
    TuningSettings tuning;
    ApiCallPacingSettings apiCallPacing;

    template <class V> void fields(V& v)
    {
        v("watchdog", watchdog);
        v("housekeeperIntervalMs", housekeeperIntervalMs, 1000);
        v("logTaskQueueStatsIntervalMs", logTaskQueueStatsIntervalMs, 0);
        v("maxTxSecs", maxTxSecs, 30);
        v("maxRxSecs", maxRxSecs, 0);
        v("enableLazySpeakerClosure", enableLazySpeakerClosure, false);
        v.enumeration("qsClusterStrategy", qsClusterStrategy, 0);
        v("qsClusterRolloverSecs", qsClusterRolloverSecs, 10);
        v("rtpExpirationCheckIntervalMs", rtpExpirationCheckIntervalMs, 250);
        v("qsConnectionTimeoutSecs", qsConnectionTimeoutSecs, 0);
        v("qsTransactionTimeoutMs", qsTransactionTimeoutMs, 0);
        v("stickyTidHangSecs", stickyTidHangSecs, 10);
        v("uriStreamingIntervalMs", uriStreamingIntervalMs, 60);
        v("delayedMicrophoneClosureSecs", delayedMicrophoneClosureSecs, 15);
        v("timelineSaveWorkers", timelineSaveWorkers, 0);
        v("receivePollerThreads", receivePollerThreads, 0);
        v("receivePollerRoundGapUs", receivePollerRoundGapUs, 1000);
        v("tuning", tuning);
        v("apiCallPacing", apiCallPacing);
    }

    // The engine's corrections, applied once when it takes the policy: pool byte limits of 0
    // become 4 MB, active-object limits of 0 become 4096, the pooled-object counts become 0 (the
    // byte limit governs), and relay time-outs and the sticky hang below 1 take the engine's
    // defaults. Changes this object and returns what it put in, in that order, so the engine can
    // write its debug lines; returns nothing for a section that needs no correction.
    std::vector<PolicyCorrection> applyEngineCorrections();

    // The period at which a file or URI audio source delivers audio: whole steps of 10 ms.
    // Settings below 10 would give a step of 0 ms, which the audio source divides by and would
    // spin on, so the least period is one step of 10 ms.
    int32_t effectiveUriStreamingIntervalMs() const;

    bool operator==(const EnginePolicyInternals&) const = default;
};

} // namespace ConfigurationObjects
