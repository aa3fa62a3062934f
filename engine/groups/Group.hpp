// One talk group of the engine: audio (1), presence (2) or raw (3). The Engine's registry holds a
// reference on each; only tasks on "engineMainQ" call a Group or read its flags.
//
// This is the part that request dispatch and the event relay need: the identity, the kind, the two
// report flags the relay owns and the operations the engine's tasks call. Joining, transmitting,
// receiving and presence come with the group pipeline; until then the operations do nothing and
// report failure where they return a result. Every operation that takes a byte block takes it over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/memory/ReferenceCountedObject.hpp"

class Engine;
class TaskExecutor;
namespace ConfigurationObjects {
class Group;
class PresenceDescriptor;
class PresenceDescriptorGroupItem;
}

class Group : public ReferenceCountedObject {
public:
    static constexpr int32_t typeAudio = 1;
    static constexpr int32_t typePresence = 2;
    static constexpr int32_t typeRaw = 3;

    using Bytes = std::unique_ptr<uint8_t[]>;

    Group(Engine* engine, TaskExecutor* queue, std::string id, int32_t type);

    const std::string& getId() const { return id; }
    int32_t getType() const { return type; }
    bool isAudioGroup() const { return type == typeAudio; }
    bool isPresenceGroup() const { return type == typePresence; }

    // State read by the presence refresh.
    virtual bool isJoined() const { return false; }
    virtual bool isConnected() const { return false; }
    virtual bool isRxMuted() const { return false; }
    virtual bool isTxMuted() const { return false; }
    virtual std::string getAlias() const { return std::string(); }

    virtual void join() {}
    // reportLeft is clear when the group is being deleted (the deletion reports the leave itself).
    virtual void leave(bool reportLeft) { (void)reportLeft; }
    virtual void muteRx() {}
    virtual void unmuteRx() {}
    virtual void muteTx() {}
    virtual void unmuteTx() {}
    virtual void beginTx(int32_t priority, int32_t flags) { (void)priority, (void)flags; }
    virtual void beginTxAdvanced(const std::string& paramsJson, bool reBegin) { (void)paramsJson, (void)reBegin; }
    virtual void endTx(int32_t txStatus) { (void)txStatus; }
    // The sends take the block over; report asks for onGroupBlobSent/onGroupBlobSendFailed.
    virtual bool sendBlob(Bytes bytes, size_t size, const std::string& blobInfoJson, bool report);
    virtual bool sendRaw(Bytes bytes, size_t size, const std::string& json);
    virtual bool sendRtp(Bytes bytes, size_t size, const std::string& rtpHeaderJson);
    virtual void setRules(const std::string& rulesJson) { (void)rulesJson; }
    virtual void setRxTag(uint16_t tag) { (void)tag; }
    virtual void setRxVolume(int32_t left, int32_t right) { (void)left, (void)right; }
    virtual void registerRtpPayloadId(uint16_t payloadId) { (void)payloadId; }
    virtual void unregisterRtpPayloadId(uint16_t payloadId) { (void)payloadId; }
    virtual void requestHealthReport() {}
    virtual void requestStatsReport() {}
    virtual void requestTimelineReport(const std::string& queryJson) { (void)queryJson; }
    // The block (may be null) is the caller's; it is only read during the call.
    virtual bool addTimelineEvent(const std::string& eventJson, const uint8_t* bytes, size_t size);
    virtual bool updateTimelineEvent(const std::string& eventJson, const uint8_t* bytes, size_t size);
    virtual bool deleteTimelineEvent(const std::string& eventJson);
    // Sets status to the reconfiguration's outcome (1 reconfigured, or a failure code).
    virtual bool reconfigure(const ConfigurationObjects::Group& configuration, int32_t& status);
    virtual void updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor& descriptor, bool announceNow)
    {
        (void)descriptor, (void)announceNow;
    }
    virtual bool hasPresenceAffinity(const std::string& presenceGroupId) const
    {
        (void)presenceGroupId;
        return false;
    }
    virtual void updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem& item) { (void)item; }
    virtual void removePresenceGroupItem(const std::string& groupId) { (void)groupId; }
    virtual void notifyInboundRtpProcessorDrained(uint32_t ssrc) { (void)ssrc; }

    // Owned by the Engine's event relay (see Engine): an onGroupJoined has been passed on and no
    // onGroupLeft since; an onGroupTxStarted has been passed on and no onGroupTxEnded since.
    bool joinedReported = false;
    bool txStartedReported = false;

protected:
    ~Group() override;

    Engine* const engine;
    TaskExecutor* const queue;

private:
    const std::string id;
    const int32_t type;
};
