// What the request exports ask of the engine: one operation per queued export, called on
// "apiCallQ" with the copies the export made. The exports reach the engine only through
// Interface::requestEngine(), so a test can put a recording fake in place of the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class IRequestEngine {
public:
    // A byte block copied by an export; whoever holds it last frees it.
    using Bytes = std::unique_ptr<uint8_t[]>;

    virtual ~IRequestEngine() = default;

    // Groups.
    virtual void createGroup(const char* groupJson) = 0;
    virtual void deleteGroup(const char* groupId) = 0;
    virtual void joinGroup(const char* groupId) = 0;
    virtual void leaveGroup(const char* groupId) = 0;
    virtual void reconfigureGroup(const char* groupId, const char* groupJson) = 0;
    virtual void setGroupRules(const char* groupId, const char* rulesJson) = 0;
    virtual void muteGroupRx(const char* groupId) = 0;
    virtual void unmuteGroupRx(const char* groupId) = 0;
    virtual void muteGroupTx(const char* groupId) = 0;
    virtual void unmuteGroupTx(const char* groupId) = 0;
    virtual void setGroupRxTag(const char* groupId, uint16_t rxTag) = 0;
    virtual void setGroupRxVolume(const char* groupId, int left, int right) = 0;
    virtual void beginGroupTx(const char* groupId, int txPriority, unsigned txFlags) = 0;
    virtual void beginGroupTxAdvanced(const char* groupId, const char* paramsJson, bool reBegin) = 0;
    virtual void endGroupTx(const char* groupId) = 0;
    virtual void updatePresenceDescriptor(const char* groupId, const char* presenceJson, bool announceNow) = 0;
    virtual void setMissionId(const char* missionId) = 0;
    virtual void enableWatchdog(bool enable) = 0;

    // Data, timelines, reports, bridges, recordings.
    virtual void sendGroupBlob(const char* groupId, Bytes bytes, size_t size, const char* blobInfoJson) = 0;
    virtual void sendGroupRaw(const char* groupId, Bytes bytes, size_t size, const char* json) = 0;
    virtual void sendGroupRtp(const char* groupId, Bytes bytes, size_t size, const char* rtpHeaderJson) = 0;
    virtual void registerGroupRtpHandler(const char* groupId, uint16_t payloadId) = 0;
    virtual void unregisterGroupRtpHandler(const char* groupId, uint16_t payloadId) = 0;
    // bytes may be null.
    virtual void addGroupTimelineEvent(const char* groupId, const char* eventJson, Bytes bytes, size_t size) = 0;
    virtual void updateGroupTimelineEvent(const char* groupId, const char* eventJson, Bytes bytes, size_t size) = 0;
    virtual void deleteGroupTimelineEvent(const char* groupId, const char* eventId) = 0;
    virtual void requestGroupTimelineReport(const char* groupId, const char* queryJson) = 0;
    virtual void requestGroupHealthReport(const char* groupId) = 0;
    virtual void requestGroupStatsReport(const char* groupId) = 0;
    virtual void createBridge(const char* bridgeJson) = 0;
    virtual void deleteBridge(const char* bridgeId) = 0;
    virtual void beginFileRecording(const char* requestJson) = 0;
    virtual void endFileRecording(const char* recordingId) = 0;
    virtual void beginGroupPcmPowerTracking(const char* groupId) = 0;
    virtual void endGroupPcmPowerTracking(const char* groupId) = 0;
};

namespace Interface {

// The fake a test installed, else an adapter that forwards to the interface's engine of the moment
// (and drops the request while there is none). Looked up when a request's task runs, never kept.
IRequestEngine* requestEngine();
// Null puts the interface's engine back.
void setRequestEngineOverride(IRequestEngine* engine);

} // namespace Interface
