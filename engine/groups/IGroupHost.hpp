// What a group needs of the engine that owns it: its events' way up, the policy and identity, the
// pools, the factories of what a group is made of, the shared schedules and bounds, and the
// requests a group puts back to the engine. The Engine implements it; a group never sees the Engine,
// as an inbound processor never sees its group (IInboundRtpProcessorHost).
//
// Threads: "engineMainQ" unless a member says otherwise. The pools and the receive-road checks are
// called for every packet: an implementation answers them without a lock or an allocation beyond
// the pool's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/groups/IGroupNotifications.hpp"
#include "shared/config/EnginePolicy.hpp"
#include "shared/config/Identity.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"

class AudioInput;
class AudioOutput;
class GroupLineThrottles;
class IAudioCapturedNotification;
class IDatagramSocketConnection;
class IHighResTimerNotification;
class IHighResTimerTicks;
class InboundAdmission;
class InboundExpirySchedule;
class ReceiveBacklog;
class IPacketReceiver;
class IPooledPacket;
class IRelayLink;
class LogThrottle;
class ReferencedBuffer;
class RtpPayloadManager;
class Timeline;

class IGroupHost {
public:
    virtual ~IGroupHost() = default;

    // ---- events ----
    // Where a group's events go up (any thread): the engine's relay, which posts each to
    // "engineMainQ" and passes it on while the group exists. Lives as long as the host.
    virtual IGroupNotifications& groupNotifications() = 0;

    // ---- policy and identity ----
    // The applied policy and the user's identity.
    virtual const ConfigurationObjects::EnginePolicy& getPolicy() const = 0;
    virtual const ConfigurationObjects::Identity& getIdentity() const = 0;
    // The node id as the 16 bytes the packets carry.
    virtual const std::uint8_t* getNodeIdBytes() const = 0;
    // Bit 0 switches on the queue-state diagnostic lines.
    virtual std::uint64_t getSystemFlags() const = 0;

    // ---- pools (any thread) ----
    // Kind 0 an RtpPacket, 1 a BlobPacket; null when the pool denies.
    virtual IPooledPacket* allocatePacket(std::int32_t kind) = 0;
    // A pooled buffer holding a copy of the bytes (or samples); null when the pool refuses (a
    // refused packet buffer is counted and logged by the host).
    virtual ReferencedBuffer* allocatePacketBuffer(const void* bytes, std::size_t length) = 0;
    virtual ReferencedBuffer* allocateAudioBuffer(const std::int16_t* samples, std::size_t count) = 0;
    // How many datagrams, up to wanted, a reader may take now, their buffers set aside for its
    // thread's next allocations; 0 while it may take none, and they wait in their sockets.
    virtual std::size_t reserveInboundPacketBuffers(std::size_t wanted) = 0;
    // The system dropped count datagrams of a socket of the group before they were read (its
    // receive buffer was full): counted and logged by the host, with the engine's other drops.
    virtual void countDatagramsLostUnread(const std::string& groupId, std::uint32_t count) = 0;

    // ---- factories ----
    // The codec table; null before the engine set it up.
    virtual RtpPayloadManager* getRtpPayloadManager() = 0;
    // The group's timeline with a reference for the caller; null when the engine records nothing.
    virtual Timeline* getGroupTimeline(const std::string& groupId, const std::string& groupName) = 0;
    // Runs the timeline's query (Timeline::query) off "engineMainQ", where it may wait seconds for
    // a lock or run a host's statement that long, and hands the result to done on that thread.
    // False, with nothing run, when the engine takes no query now (stopping, too many waiting).
    virtual bool runTimelineQuery(Timeline& timeline, std::string parameters,
                                  std::function<void(const std::string&)> done) = 0;
    // A datagram connection: UDP sockets when deviceName is empty, else the host network device of
    // that name (null when none). Given back with releaseDatagramConnection, which closes it within
    // the close's bound (CloseBound) and deletes it, at once or, when its senders still had to
    // finish, once they have off "engineMainQ"; receiverHold (the receiver) is kept until then, and
    // let go on "engineMainQ".
    virtual IDatagramSocketConnection* createDatagramConnection(const std::string& deviceName,
                                                                const std::string& idText, int queueItemKind,
                                                                IPacketReceiver* receiver, std::uint64_t context) = 0;
    virtual void releaseDatagramConnection(IDatagramSocketConnection* connection,
                                           RefPtr<ReferenceCountedObject> receiverHold) = 0;
    // The shared microphones and speakers: a create returns the device for the registry id (0: the
    // default one) with one more use, or null; a release drops one use. A file input plays the file
    // the URI names once and then repeatCount more times (without end below 0).
    virtual AudioInput* createAudioInput(std::int32_t deviceId) = 0;
    virtual AudioOutput* createAudioOutput(std::int32_t deviceId) = 0;
    virtual AudioInput* createFileAudioInput(const char* uri, std::int32_t repeatCount) = 0;
    virtual void releaseAudioInput(AudioInput* microphone) = 0;
    virtual void releaseAudioOutput(AudioOutput* speaker) = 0;
    // The first subscriber starts the microphone, the last one's leaving stops it.
    virtual bool subscribeToAudioInput(AudioInput* microphone, IAudioCapturedNotification* target) = 0;
    virtual void unsubscribeFromAudioInput(AudioInput* microphone, IAudioCapturedNotification* target) = 0;
    // A relay link the group was created on: the first joiner starts it, the last one out lets it
    // go idle.
    virtual void acquireLeaf(IRelayLink* link) = 0;
    virtual void releaseLeaf(IRelayLink* link) = 0;

    // ---- shared schedules and bounds ----
    // The engine's timer of the period calls the registrant on "engineMainQ" and holds a reference
    // on it while registered (any thread).
    virtual void registerHighResTimerNotification(IHighResTimerNotification* registrant, std::uint64_t periodNs) = 0;
    virtual void unregisterHighResTimerNotification(IHighResTimerTicks* registrant, std::uint64_t periodNs) = 0;
    // The expiry checks of the groups with live sources.
    virtual InboundExpirySchedule& getInboundExpirySchedule() = 0;
    // How far the receive path runs behind the network: what the expiry checks judge silence by
    // (any thread).
    virtual ReceiveBacklog& getReceiveBacklog() = 0;
    // The process-wide bounds on new inbound sources, and the count of the processors they let be
    // made or refused (the engine's status report).
    virtual InboundAdmission& getInboundAdmission() = 0;
    virtual void countRtpProcessorAllocation(bool allowed) = 0;
    // The line of a packet a group could not take (not RTP, no decoder, ...): any sender can cause
    // one on every group, so it is throttled for the process ("engineMainQ" only).
    virtual LogThrottle& getReceiveErrorLines() = 0;
    // The other lines a received datagram can cause on any group, throttled for the process (see
    // the class for the threads of each).
    virtual GroupLineThrottles& getGroupLines() = 0;
    // When the next housekeeping pass is expected (monotonic ms); any thread.
    virtual std::int64_t getNextHousekeepingTimeMs() const = 0;
    // SSRCs of the bridge streams this engine's groups send: heard back from the network, their RTP
    // is dropped, or bridged audio would go round again under a fresh SSRC each time.
    virtual void addBridgeStreamSsrc(std::uint32_t ssrc) = 0;
    virtual void removeBridgeStreamSsrc(std::uint32_t ssrc) = 0;
    virtual bool isBridgeStreamSsrc(std::uint32_t ssrc) const = 0;

    // ---- requests back to the engine (any thread) ----
    // Each copies its arguments into a task on "engineMainQ" that finds the group by id, so it
    // runs after the calling task and finds nothing once the group is deleted. False when the
    // queue does not take it.
    virtual bool updatePresenceForGroup(const char* id) = 0;
    virtual bool advertiseGroup(const char* id, std::int32_t type, const char* rxAddress, std::int32_t rxPort,
                                const char* txAddress, std::int32_t txPort) = 0;
    virtual bool unadvertiseGroup(const char* id) = 0;
    // Ends the group's transmission as the host's request would (the transmit time ran out).
    virtual bool endGroupTx(const char* id) = 0;
    // A processor of the group drained its queue (from an audio output's thread).
    virtual bool onNotifyGroupInboundRtpProcessorDrained(const char* id, std::uint32_t ssrc) = 0;
};
