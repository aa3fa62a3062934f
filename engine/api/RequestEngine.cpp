/*
 * Carries requests from the export tasks to whichever engine exists when each one runs. A task
 * asks requestEngine() for its target and gets either the installed override or one shared
 * adapter, whose methods look up the interface's engine afresh at each call and pass their
 * arguments on. No engine pointer is kept between calls, so engines can come and go without the
 * adapter being told. The override pointer is the only state that changes here.
 */
#include "engine/api/RequestEngine.hpp"

#include <atomic>
#include <utility>

#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/InterfaceServices.hpp"
#include "engine/core/Engine.hpp"
#include "shared/logging/Logger.hpp"

namespace {

// Null means no override. The pointer is atomic because it may be set on one thread while a queued
// task reads it on another. It is not owned: nothing here deletes the object, so whoever installs
// it must keep it alive until no task can still be calling it.
std::atomic<IRequestEngine*> requestEngineOverride{nullptr};

// Calls the operation on the interface's engine of the moment (nothing without one). Its own result
// is not looked at: the outcome reaches the host as an event.
#define OSTREL_FORWARD(operation, ...)              \
    do {                                            \
        if (Engine* current = getInterfaceEngine()) \
            current->operation(__VA_ARGS__);        \
    } while (false)

// Holds no state and checks no arguments. Texts are passed as borrowed pointers into the task's
// copies, so they are good only for the length of the call.
class EngineRequestAdapter final : public IRequestEngine {
public:
    void createGroup(const char* groupJson) override { OSTREL_FORWARD(createGroup, groupJson); }
    void deleteGroup(const char* groupId) override { OSTREL_FORWARD(deleteGroup, groupId); }
    void joinGroup(const char* groupId) override { OSTREL_FORWARD(joinGroup, groupId); }
    void leaveGroup(const char* groupId) override { OSTREL_FORWARD(leaveGroup, groupId); }
    void reconfigureGroup(const char* groupId, const char* groupJson) override
    {
        OSTREL_FORWARD(reconfigureGroup, groupId, groupJson);
    }
    void setGroupRules(const char* groupId, const char* rulesJson) override
    {
        OSTREL_FORWARD(setGroupRules, groupId, rulesJson);
    }
    void muteGroupRx(const char* groupId) override { OSTREL_FORWARD(muteGroupRx, groupId); }
    void unmuteGroupRx(const char* groupId) override { OSTREL_FORWARD(unmuteGroupRx, groupId); }
    void muteGroupTx(const char* groupId) override { OSTREL_FORWARD(muteGroupTx, groupId); }
    void unmuteGroupTx(const char* groupId) override { OSTREL_FORWARD(unmuteGroupTx, groupId); }
    void setGroupRxTag(const char* groupId, uint16_t rxTag) override { OSTREL_FORWARD(setGroupRxTag, groupId, rxTag); }
    void setGroupRxVolume(const char* groupId, int left, int right) override
    {
        // The volumes are not clamped here: 150 reaches the engine as 150.
        OSTREL_FORWARD(setGroupRxVolume, groupId, static_cast<int32_t>(left), static_cast<int32_t>(right));
    }
    void beginGroupTx(const char* groupId, int txPriority, unsigned txFlags) override
    {
        // The flags change from unsigned to signed with their bits intact, so 0x80000000 arrives
        // as -2147483648. Testing bits still works, comparing by size does not.
        OSTREL_FORWARD(beginGroupTx, groupId, static_cast<int32_t>(txPriority), static_cast<int32_t>(txFlags));
    }
    void beginGroupTxAdvanced(const char* groupId, const char* paramsJson, bool reBegin) override
    {
        OSTREL_FORWARD(beginGroupTxAdvanced, groupId, paramsJson, reBegin);
    }
    void endGroupTx(const char* groupId) override { OSTREL_FORWARD(endGroupTx, groupId); }
    void updatePresenceDescriptor(const char* groupId, const char* presenceJson, bool announceNow) override
    {
        OSTREL_FORWARD(updatePresenceDescriptor, groupId, presenceJson, announceNow);
    }
    void setMissionId(const char* missionId) override { OSTREL_FORWARD(setMissionId, missionId); }
    // Not remembered while there is no engine: one created later does not learn of the setting
    // from here.
    void enableWatchdog(bool enable) override { OSTREL_FORWARD(enableWatchdog, enable); }

    void sendGroupBlob(const char* groupId, Bytes bytes, size_t size, const char* blobInfoJson) override
    {
        // Bytes cannot be copied, so the block has to be moved on. Without an engine the move is
        // never evaluated, and the block is freed with the parameter. The size travels separately
        // because the pointer does not know its length.
        OSTREL_FORWARD(sendGroupBlob, groupId, std::move(bytes), size, blobInfoJson);
    }
    void sendGroupRaw(const char* groupId, Bytes bytes, size_t size, const char* json) override
    {
        OSTREL_FORWARD(sendGroupRaw, groupId, std::move(bytes), size, json);
    }
    void sendGroupRtp(const char* groupId, Bytes bytes, size_t size, const char* rtpHeaderJson) override
    {
        OSTREL_FORWARD(sendGroupRtp, groupId, std::move(bytes), size, rtpHeaderJson);
    }
    void registerGroupRtpHandler(const char* groupId, uint16_t payloadId) override
    {
        OSTREL_FORWARD(registerGroupRtpHandler, groupId, payloadId);
    }
    void unregisterGroupRtpHandler(const char* groupId, uint16_t payloadId) override
    {
        OSTREL_FORWARD(unregisterGroupRtpHandler, groupId, payloadId);
    }
    void addGroupTimelineEvent(const char* groupId, const char* eventJson, Bytes bytes, size_t size) override
    {
        // Moving a null block is fine: the engine then receives null, with the size passed as
        // given and not compared with it.
        OSTREL_FORWARD(addGroupTimelineEvent, groupId, eventJson, std::move(bytes), size);
    }
    void updateGroupTimelineEvent(const char* groupId, const char* eventJson, Bytes bytes, size_t size) override
    {
        OSTREL_FORWARD(updateGroupTimelineEvent, groupId, eventJson, std::move(bytes), size);
    }
    void deleteGroupTimelineEvent(const char* groupId, const char* eventId) override
    {
        OSTREL_FORWARD(deleteGroupTimelineEvent, groupId, eventId);
    }
    void requestGroupTimelineReport(const char* groupId, const char* queryJson) override
    {
        OSTREL_FORWARD(requestGroupTimelineReport, groupId, queryJson);
    }
    void requestGroupHealthReport(const char* groupId) override { OSTREL_FORWARD(requestGroupHealthReport, groupId); }
    void requestGroupStatsReport(const char* groupId) override { OSTREL_FORWARD(requestGroupStatsReport, groupId); }
    void createBridge(const char* bridgeJson) override { OSTREL_FORWARD(createBridge, bridgeJson); }
    void deleteBridge(const char* bridgeId) override { OSTREL_FORWARD(deleteBridge, bridgeId); }
    void beginFileRecording(const char* requestJson) override { OSTREL_FORWARD(beginFileRecording, requestJson); }
    void endFileRecording(const char* recordingId) override { OSTREL_FORWARD(endFileRecording, recordingId); }
    void beginGroupPcmPowerTracking(const char* groupId) override
    {
        OSTREL_FORWARD(beginGroupPcmPowerTracking, groupId);
    }
    void endGroupPcmPowerTracking(const char* groupId) override { OSTREL_FORWARD(endGroupPcmPowerTracking, groupId); }
};

#undef OSTREL_FORWARD

// Lives as long as the process, so the pointer handed out needs no release and can be shared
// between threads.
EngineRequestAdapter engineAdapter;

} // namespace

namespace Interface {

IRequestEngine* requestEngine()
{
    // Loaded once into a local, so the pointer tested is the one returned. A second load could
    // yield null if the override were cleared in between.
    if (IRequestEngine* fake = requestEngineOverride.load())
        return fake;
    // Not null even when no engine exists, so a caller cannot use the result to tell whether a
    // request will be carried out.
    return &engineAdapter;
}

void setRequestEngineOverride(IRequestEngine* engine)
{
    // Swaps the pointer without waiting: a task that has already fetched the previous override
    // goes on using it.
    requestEngineOverride.store(engine);
}

} // namespace Interface
