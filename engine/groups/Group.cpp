#include "engine/groups/Group.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "engine/audio/AudioInput.hpp"
#include "engine/audio/AudioOutput.hpp"
#include "engine/groups/IGroupHost.hpp"
#include "engine/relay/IRelayLink.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "engine/timeline/TimelineEventJson.hpp"
#include "engine/transport/IDatagramSocketConnection.hpp"
#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/net/PCapper.hpp"
#include "shared/packets/IPooledPacket.hpp"
#include "shared/system/Environment.hpp"
#include "shared/text/TextUtils.hpp"

namespace {
constexpr const char* logTag = "Group";
// Events the application adds, as opposed to transmissions.
constexpr int32_t applicationEventType = 3;
} // namespace

Group::Group(IGroupHost* owner, TaskExecutor* mainQueue, std::string groupId, int32_t groupType)
    : host(owner), queue(mainQueue), notifications(owner->groupNotifications()), id(std::move(groupId)),
      type(groupType), rtcpCnames(this, RtcpCnameTable::kDefaultCapacity, &owner->getGroupLines().rtcpCnameTableFull())
{
    dropAllIncomingPackets = Utils::getEnvBool("OSTREL_GROUP_DROP_ALL_INCOMING", false);
    // The impairment table names entries with at most 95 characters of the id.
    impairmentKey = "group:" + id.substr(0, 95);
    // Own packets are told apart by SSRC before anything is sent.
    ownTx.ssrc = Crypto::randomUint32();
}

Group::~Group()
{
    // The Engine leaves a group before it lets it go; this only guards against a group dropped
    // while joined, whose reader threads would otherwise call into freed memory.
    dying.store(true);
    // Likewise a stream still registered: its link must not report to freed memory.
    for (RelayLinkEntry& entry : relayLinks) {
        if (entry.token != 0)
            entry.link->unregisterStream(entry.token);
    }
    relayLinks.clear();
    // Bridge streams end with the group; their SSRCs are no longer this engine's.
    for (auto& [sourceSsrc, transmitter] : bridgeTransmitters) {
        (void)sourceSsrc;
        host->removeBridgeStreamSsrc(transmitter->ssrc);
        resetTransmitter(*transmitter);
    }
    bridgeTransmitters.clear();
    if (mixingSsrcRegistered)
        host->removeBridgeStreamSsrc(bridgingMixingEntry.ssrc);
    // Packets still waiting to be sent go back to their pools.
    for (const QueuedTxPacket& waiting : txQueue)
        releasePooledPacket(waiting.packet);
    for (const DelayedTxPacket& waiting : jitterLine)
        releasePooledPacket(waiting.packet);
    // Deleting the group gave its devices back already; a group refused at creation had none.
    releaseFileInput();
    releaseAudioDevices();
    audioInput.reset();
    for (IDatagramSocketConnection* connection :
         {priorityTranslationConnection, rtcpPresenceConnection, mainConnection}) {
        if (connection != nullptr) {
            connection->stop();
            delete connection;
        }
    }
}

bool Group::addTimelineEvent(TimelineEventJson&& eventJson, const uint8_t* bytes, size_t size, std::string hex)
{
    getLogger()->d(logTag, "addTimelineEvent");
    if (!timeline)
        return false;
    TimelineEvent* event = timeline->beginEvent(applicationEventType, TimelineEvent::contentJson, 0, 0);
    if (event == nullptr)
        return false;
    RefPtr<TimelineEvent> held(event);
    if (eventJson.problem() != TimelineEventJson::Problem::none)
        warnUnreadableEventJson(eventJson);
    else if (!eventJson.empty())
        event->setRenderedJsonAttachment(eventJson.takeRendered());
    if (bytes != nullptr && size > 0)
        event->setBlobAttachment(bytes, size, std::move(hex));
    // Saves the event and takes it off the timeline's list of open events.
    event->end();
    return true;
}

void Group::warnUnreadableEventJson(const TimelineEventJson& eventJson)
{
    static_assert(std::extent_v<decltype(eventJsonLines)> == static_cast<size_t>(TimelineEventJson::Problem::count));
    LogThrottle& lines = eventJsonLines[static_cast<size_t>(eventJson.problem())];
    if (const char* note = lines.admit(nowMs()))
        getLogger()->w(logTag, "addTimelineEvent '%s': event JSON dropped (%s) - the event is saved without it%s",
                       id.c_str(), eventJson.why().c_str(), note);
}

bool Group::updateTimelineEvent(const std::string&, const uint8_t*, size_t)
{
    getLogger()->e(logTag, "updateTimelineEvent is not supported at this time");
    return false;
}

bool Group::deleteTimelineEvent(const std::string&)
{
    // The text stays as it has always been logged, misspelling included.
    getLogger()->e(logTag, "deleteimelineEvent is not supported at this time");
    return false;
}
