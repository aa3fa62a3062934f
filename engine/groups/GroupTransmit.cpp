// The group's own transmission: beginning and ending it, mute, and the capture chain's calls that
// turn each encoded frame into an RTP packet with the talker header. Everything runs on
// "engineMainQ".
#include "engine/groups/Group.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/audio/AudioInput.hpp"
#include "engine/groups/IGroupHost.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "engine/relay/IRelayLink.hpp"
#include "engine/timeline/AudioRecordingBuffer.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/transport/IDatagramSocketConnection.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/descriptors/RtpDescriptors.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/net/CloseBound.hpp"
#include "shared/packets/RtpPacket.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/Uuid.hpp"

namespace {
// A begin passes through parameter checks, priority checks and the choice of an audio source
// before it builds the talker header, prepares the RTP numbering and subscribes to the source.
// From then on the capture chain calls in with each block before and after encoding, and the
// encoded frame leaves with the numbering and header kept in txEntry. An end detaches the sources,
// flushes the queue, sends trailers and holds its report back until the path has sent everything
// up to a mark. The transmitting, capturing and txMuted flags tie these steps together: they
// decide whether a captured block goes on and whether an end is reported.
constexpr const char* logTag = "Group";
// A stream idle this long starts afresh: receivers have long forgotten it.
constexpr int64_t rtpIdleResetMs = 30000;
// Without full duplex, a talker's last packet keeps the channel this long.
constexpr int64_t nonFdxHangMs = 750;
// How long a transmission's end waits for its path to send what it was handed before it is
// reported anyway (with a line): a path that sends nothing more must not hide the end for ever.
constexpr int64_t txEndWaitLimitMs = 10000;
// The blob payload type of the transmit-begin notifications ('*').
constexpr int32_t beginNotificationPayloadType = 42;
// Header flags that readTxParams clears from whatever a caller passes. Three of them are set here
// when they apply: the start flag for the begin notifications, the end flag for the trailers, and
// the rx mute flag from its own parameter field. A caller's copy of them would put a false start
// or end into ordinary packets.
constexpr uint16_t droppedFromCallerFlags = HeaderExtensions::flagEnd | HeaderExtensions::flagTidInvalidated
                                            | HeaderExtensions::flagRxMuteSpc | HeaderExtensions::flagStart;

constexpr int32_t timelineDirectionOutbound = 2;

// The %p conversion of the log lines requires a void pointer, so the group's address is cast once
// here.
const void* self(const Group* group)
{
    return static_cast<const void*>(group);
}

// The alias as receivers read it from the header: up to the first zero byte, blanks trimmed.
std::string aliasText(const unsigned char (&alias)[HeaderExtensions::aliasLength])
{
    // The array need not hold a zero: an alias that fills it completely ends at the array's size,
    // which is why the bound is tested before the byte is read.
    size_t end = 0;
    while (end < sizeof alias && alias[end] != 0)
        ++end;
    size_t begin = 0;
    while (begin < end && alias[begin] == ' ')
        ++begin;
    // Stopping at begin keeps an alias of blanks only from running backwards past the start; it
    // comes out empty. An array holding " AB  " before its zero has end 5 and begin 1, then end
    // drops to 3, and the result is "AB".
    while (end > begin && alias[end - 1] == ' ')
        --end;
    return std::string(reinterpret_cast<const char*>(alias) + begin, end - begin);
}
} // namespace

void Group::setAudioInputForTesting(AudioInput* input)
{
    // The new input is referenced before the current one is given up, so it stays referenced
    // throughout even when both are the same object.
    RefPtr<AudioInput> held(input);
    // The exchange clears the held mark while reading it, so one use taken from the host is given
    // back once and not again by a later call.
    if (audioInput && std::exchange(audioInputUseHeld, false))
        host->releaseAudioInput(audioInput.get());
    audioInput = std::move(held);
}

// Reports a refused begin to the log and the host without touching any transmission state. Only
// the first letter of level is looked at: 'e' logs an error, anything else a warning. Callers that
// already hold a file input go through failBeginTxAttempt instead, which returns that input first.
void Group::failBeginTx(int32_t status, const char* level, const char* text, int32_t localPriority, uint32_t txId,
                        int32_t remotePriority, int32_t hangRemaining)
{
    if (*level == 'e')
        getLogger()->e(logTag, "%s", text);
    else
        getLogger()->w(logTag, "%s", text);
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = id;
    detail.status = status;
    detail.localPriority = localPriority;
    detail.txId = txId;
    detail.remotePriority = remotePriority;
    detail.nonFdxMsHangRemaining = hangRemaining;
    notifications.onGroupTxFailed(id.c_str(), ConfigurationObjects::buildGroupTxDetailJson(detail).c_str());
}

// The reset may give the transmitter entry another ssrc, so ownTx takes its copy afterwards; the
// other order would leave the two naming different streams. Clearing the pending mark keeps the
// next begin from resetting a second time for the same reason.
void Group::resetOwnStream()
{
    initializeTransmitterRtpState(txEntry);
    ownTx.ssrc = txEntry.ssrc;
    rtpResetPending = false;
}

// Can be called at any time, since without a file input it does nothing. Clearing the pointer also
// makes onFileInputReport ignore reports of this input that were queued before the sink was
// removed.
void Group::releaseFileInput()
{
    if (uriAudioInput == nullptr)
        return;
    // The stop this causes is the group's own doing: its report must not end a later transmission.
    uriAudioInput->setNotificationSink(nullptr);
    host->unsubscribeFromAudioInput(uriAudioInput, this);
    host->releaseAudioInput(uriAudioInput);
    uriAudioInput = nullptr;
}

// Turns an input's report into a task on the group's queue, so that the comparison with
// uriAudioInput and a resulting endTx run in order with begins and ends. The task holds references
// to both the group and the input until it has run.
void Group::onAudioEntityNotification(AudioEntity* entity, int code)
{
    if (dying.load())
        return; // the group's last moments: its file input is being given back
    // Only inputs report; the reference keeps the input's address from being reused by another
    // before the task has compared it.
    auto* input = dynamic_cast<AudioInput*>(entity);
    if (input == nullptr)
        return;
    RefPtr<Group> group(this);
    RefPtr<AudioInput> reporter(input);
    queue->submit("onAudioEntityNotification",
                  [group, reporter, code] { group->onFileInputReport(reporter.get(), code); });
}

void Group::onFileInputReport(AudioInput* input, int code)
{
    // The input may have been released or replaced between the report and this task. Without the
    // comparison, the late stop of an earlier file would end the transmission that runs now.
    if (input == nullptr || input != uriAudioInput) {
        getLogger()->d(logTag, "onAudioEntityNotification: %s of an input no longer in use",
                       IAudioEntityNotification::codeName(code));
        return;
    }
    switch (code) {
    case neStartFailed:
        getLogger()->e(logTag, "onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri");
        endTx(-10);
        break;
    case neStopped:
    case nePlaybackCompleted:
        getLogger()->d(logTag, "onAudioEntityNotification: %s", IAudioEntityNotification::codeName(code));
        // Stopping and completing playback both end the transmission with status 2. endTx releases
        // the file input, so if both reports arrive, the second finds uriAudioInput cleared and is
        // dropped by the check at the top.
        endTx(2);
        break;
    default:
        getLogger()->d(logTag, "onAudioEntityNotification: %s", IAudioEntityNotification::codeName(code));
        break;
    }
}

// With keep the event is ended and stays in its timeline; without it the event is removed, which
// is used when the audio could not be started and nothing was recorded. The member is cleared
// before either happens, so the group no longer has a current event while the timeline works on
// it.
void Group::endTxTimelineEvent(bool keep)
{
    if (!txTimelineEvent)
        return;
    RefPtr<TimelineEvent> event = std::move(txTimelineEvent);
    txTimelineEvent = RefPtr<TimelineEvent>();
    if (keep) {
        event->end();
    } else if (Timeline* owner = event->timeline()) {
        owner->removeEvent(event.get());
    }
}

void Group::beginTx(int32_t priority, int32_t flags)
{
    ConfigurationObjects::AdvancedTxParams params;
    // Clamping comes before the narrowing cast, which would otherwise wrap: 300 becomes 255 rather
    // than 44, and -5 becomes 0. A priority of 0 is then replaced by the configured default in
    // readTxParams.
    params.priority = static_cast<uint8_t>(std::clamp(priority, 0, 255));
    params.flags = static_cast<uint16_t>(flags);
    params.alias = config.alias;
    params.muted = host->getPolicy().audio.muteTxOnTx;
    // The simple form goes through the same JSON as the advanced one, so both meet the same checks
    // and defaults.
    beginTxAdvanced(params.serialize(), false);
}

// Starts a transmission, or with reBegin swaps the header and parameters of the running one while
// its stream, audio source and timeline event go on. The order matters: checks that take nothing
// come first, then the audio source, then the checks that must give it back on refusal. The stream
// is prepared before the audio starts, and the host is told of the start only once the
// subscription has succeeded.
void Group::beginTxAdvanced(const std::string& paramsJson, bool reBegin)
{
    getLogger()->d(logTag, "{%p} beginTxAdvanced(%s, %s)", self(this), paramsJson.c_str(), reBegin ? "true" : "false");
    // The last end is reported before anything this begin reports; its datagrams go ahead of the
    // new ones on the same path.
    if (!reBegin)
        settlePendingTxEnd(nullptr);
    if (!mayBeginTx(reBegin))
        return;

    // A re-begin that fails leaves the running transmission as it was: nothing below is applied
    // before every check has passed.
    ConfigurationObjects::AdvancedTxParams params;
    if (!readTxParams(paramsJson, params))
        return;

    // These flags say which optional fields the header carries. Only the alias is decided here;
    // applyTxHeader adds node id, subchannel tag and transmission id, or clears them all when
    // header extensions are switched off.
    uint8_t extensionFlags = 0;
    unsigned char alias[HeaderExtensions::aliasLength] = {};
    if (!params.alias.empty()) {
        extensionFlags |= HeaderExtensions::hasAlias;
        if (params.receiverRxMuteForAliasSpecializer)
            params.flags |= HeaderExtensions::flagRxMuteSpc;
        HeaderExtensions::prepareAlias(params.alias.c_str(), params.receiverRxMuteForAliasSpecializer,
                                       params.aliasSpecializer, alias);
    }

    const int64_t now = nowMs();
    // A transmission id is forgotten once it has been held for the sticky time. With 10 seconds,
    // an id set at 50000 is still kept at 59999 and dropped at 60000. The 64-bit factor keeps a
    // large setting from overflowing when it is turned into milliseconds.
    if (currentTxId != 0 && now - currentTxIdSetMs >= int64_t(config.stickyTidHangSecs) * 1000) {
        currentTxId = 0;
        currentTxIdSetMs = 0;
    }

    if (!reBegin) {
        // The left-to-right order is needed. The first check holds nothing when it refuses, the
        // second may take a file input, and the third returns that input through
        // failBeginTxAttempt.
        if (!othersYieldTo(params) || !takeTxAudioSource(params) || !channelFreeFor(params, now))
            return;
        openTxTimelineEvent();
    }

    unsigned char nodeId[HeaderExtensions::nodeIdLength] = {};
    size_t headerLength = 0;
    applyTxHeader(params, extensionFlags, alias, nodeId, headerLength);
    if (reBegin)
        return; // the next packets carry the new header

    describeTxTimelineEvent(params, extensionFlags, alias, nodeId);
    // Must precede startTxAudio: it works out the idle time from lastTxEndedAt, which startTxAudio
    // sets to 0.
    prepareOwnStream(now);
    if (!startTxAudio(params, now))
        return;
    reportTxStarted(params, headerLength);
    // What a relay link discards from here on may be this transmission's: its end then says so.
    for (RelayLinkEntry& entry : relayLinks)
        entry.discardsAtTxBegin = entry.link->discardedCount();
    chooseTxConnection(params);
    // Comes after the choice of connection because a change of connection resets the own stream,
    // and the notifications carry its ssrc.
    sendTxBeginNotifications();
    startTxTimer();
}

// Refuses a begin that the group's kind or state rules out, before the parameters are read; most
// refusals therefore report priority and id as 0. A plain begin during a running transmission is
// answered through the started notification with status -4 and the running parameters, not as a
// failure, yet it returns false so that nothing is set up twice.
bool Group::mayBeginTx(bool reBegin)
{
    if (!isAudioGroup()) {
        failBeginTx(-1, "w", "failed to begin tx - not an audio group", 0, 0);
        return false;
    }
    if (reBegin) {
        if (!transmitting) {
            failBeginTx(-13, "w", "failed to rebegin tx - not already transmitting", 0, 0);
            return false;
        }
    } else if (transmitting) {
        // The running transmission is the answer; nothing about it changes.
        getLogger()->w(logTag, "already transmitting");
        ConfigurationObjects::GroupTxDetail detail;
        detail.id = id;
        detail.status = -4;
        detail.localPriority = txParams.priority;
        detail.txId = txParams.txId;
        notifications.onGroupTxStarted(id.c_str(), ConfigurationObjects::buildGroupTxDetailJson(detail).c_str());
        return false;
    } else if (isBridged() && config.bridgeTargetOutputDetail.mode != bomMultistream) {
        // Only the multistream mode sends the own stream beside the bridged ones.
        failBeginTx(-11, "w", "cannot transmit on a bridged group that is not in multistream mode", 0, 0);
        return false;
    }
    return true;
}

// Fills params from the JSON and brings them into the form the later steps rely on: caller flags
// filtered, the default priority filled in, and an rx mute by alias specializer accepted only with
// both a specializer and an alias. It changes no group state, so a failed re-begin leaves the
// running transmission alone.
bool Group::readTxParams(const std::string& paramsJson, ConfigurationObjects::AdvancedTxParams& params)
{
    if (!params.deserialize(paramsJson)) {
        failBeginTx(-5, "w", "failed to begin tx - invalid json data", 0, 0);
        return false;
    }
    if (params.priority == 0)
        params.priority = config.defaultAudioPriority.tx;
    // The complement is computed as an int and would carry set bits above the sixteenth, so it is
    // cast back to the width of the flags.
    params.flags &= static_cast<uint16_t>(~droppedFromCallerFlags);
    if (params.receiverRxMuteForAliasSpecializer) {
        if (params.aliasSpecializer == 0) {
            failBeginTx(-5, "w",
                        "failed to begin tx - parameters require rx mute alias specializer but no specializer is "
                        "present",
                        params.priority, params.txId);
            return false;
        }
        if (params.alias.empty()) {
            failBeginTx(-5, "w",
                        "failed to begin tx - parameters require rx mute alias specializer but no alias is present",
                        params.priority, params.txId);
            return false;
        }
    }
    return true;
}

void Group::failBeginTxAttempt(const ConfigurationObjects::AdvancedTxParams& params, int32_t status, const char* level,
                               const char* text, int32_t remote, int32_t hang)
{
    // A file input taken for this attempt goes back at once: a later begin would otherwise
    // replace it and it would never be given back.
    releaseFileInput();
    failBeginTx(status, level, text, params.priority, params.txId, remote, hang);
}

// Looks at the inbound streams whose transmission has not ended. The begin is refused only when
// such streams exist and not one of them ranks below the new priority; with full duplex an equal
// rank also counts. For a begin at 5, a lone talker at 5 refuses it without full duplex and lets
// it pass with it. channelFreeFor then makes its own check against the highest received priority.
bool Group::othersYieldTo(const ConfigurationObjects::AdvancedTxParams& params)
{
    bool othersActive = false;
    bool lowerFound = false;
    for (const auto& [ssrc, processor] : inboundProcessors) {
        (void)ssrc;
        if (processor->isTxEnded())
            continue;
        othersActive = true;
        const uint8_t theirs = processor->getTxPriority();
        if (theirs < params.priority || (config.txAudio.fdx && theirs == params.priority))
            lowerFound = true;
    }
    if (othersActive && !lowerFound) {
        failBeginTx(-7, "w", "failed to begin tx - others are or soon will be active", params.priority, params.txId);
        return false;
    }
    return true;
}

// A file named in the parameters takes precedence, and the group then needs no microphone input.
// The input is only taken here; the subscription follows in startTxAudio, and every refusal in
// between has to give it back.
bool Group::takeTxAudioSource(const ConfigurationObjects::AdvancedTxParams& params)
{
    if (!params.audioUri.uri.empty()) {
        releaseFileInput();
        uriAudioInput = host->createFileAudioInput(params.audioUri.uri.c_str(), params.audioUri.repeatCount);
        if (uriAudioInput == nullptr) {
            failBeginTx(-8, "e", "failed to begin tx - cannot subscribe to audio uri", params.priority, params.txId);
            return false;
        }
        // The group must be the sink before playback starts, because the file's end is what ends
        // such a transmission, through onAudioEntityNotification.
        uriAudioInput->setNotificationSink(this);
    } else if (!audioInput) {
        failBeginTx(-8, "e", "failed to begin tx - cannot subscribe to microphone", params.priority, params.txId);
        return false;
    }
    return true;
}

// Last check before anything is changed. The group must be joined and connected, and recent
// reception must not outrank the new talker. A lastRxActivityMs of 0 means no reception to
// consider, and a priority above the highest received one passes without waiting for the hang
// time.
bool Group::channelFreeFor(const ConfigurationObjects::AdvancedTxParams& params, int64_t now)
{
    if (!isJoined()) {
        failBeginTxAttempt(params, -2, "e", "failed to begin tx - not joined/connected");
        return false;
    }
    if (!isConnected()) {
        failBeginTxAttempt(params, -3, "e", "failed to begin tx - not joined/connected");
        return false;
    }

    if (lastRxActivityMs != 0 && maxRxPriority >= params.priority) {
        const int64_t elapsed = now - lastRxActivityMs;
        // With full duplex an equal priority may talk at once, and only a higher received priority
        // refuses the begin.
        if (config.txAudio.fdx) {
            if (maxRxPriority > params.priority) {
                failBeginTxAttempt(params, -6, "w",
                                   "failed to begin tx - non-fdx and tx priority is too low compared to an existing "
                                   "transmitter",
                                   maxRxPriority);
                return false;
            }
        } else if (elapsed <= nonFdxHangMs) {
            if (params.priority < maxRxPriority) {
                failBeginTxAttempt(params, -6, "w", "failed to begin tx - non-fdx and tx priority is too low for now",
                                   maxRxPriority);
                return false;
            }
            // The host learns how much of the hang time is left so that it can try again. With
            // equal priorities, the last reception at 10000 and a begin at 10500, 500 ms have
            // passed and 250 are reported. At 10750 it is still refused with 0 left, and at 10751
            // it passes.
            failBeginTxAttempt(params, -7, "w", "failed to begin tx - non-fdx and rx is in hang time", 0,
                               static_cast<int32_t>(nonFdxHangMs - elapsed));
            return false;
        }
    }
    return true;
}

// The event is created before the header is built, so it starts with the group's id and name only;
// describeTxTimelineEvent fills in the talker later. Without a timeline the member stays empty,
// and each later use tests for that.
void Group::openTxTimelineEvent()
{
    if (timeline) {
        if (txTimelineEvent) {
            getLogger()->f(logTag, "attempt to start a new tx timeline event while one is already in progress");
            endTxTimelineEvent(true);
        }
        txTimelineEvent = RefPtr<TimelineEvent>::adopt(beginTimelineEvent(timelineDirectionOutbound));
        if (txTimelineEvent) {
            txTimelineEvent->setGroupId(id);
            txTimelineEvent->setGroupName(inboundGroupName());
            txTimelineEvent->save();
        }
    }
}

// Builds the header once for all packets of the transmission rather than for each frame. It also
// serves a re-begin, where replacing txEntry is enough for the next frames to carry the new
// values. extensionFlags, nodeId and headerLength are handed back for the timeline event and the
// start report.
void Group::applyTxHeader(const ConfigurationObjects::AdvancedTxParams& params, uint8_t& extensionFlags,
                          const unsigned char (&alias)[HeaderExtensions::aliasLength],
                          unsigned char (&nodeId)[HeaderExtensions::nodeIdLength], size_t& headerLength)
{
    // The talker header: the body every header-carrying packet gets, and the start-flagged one
    // of the begin notifications.
    unsigned char body[TransmissionEntry::headerCapacity] = {};
    unsigned char startBody[TransmissionEntry::headerCapacity] = {};
    size_t startLength = 0;
    if (config.txAudio.noHdrExt) {
        // Clearing the flags keeps onAudioCaptureEncoded from ever scheduling a header. The bodies
        // stay zero and both lengths stay 0, so the trailers go out without an extension too.
        extensionFlags = 0;
    } else {
        if (params.includeNodeId) {
            extensionFlags |= HeaderExtensions::hasNodeId;
            std::memcpy(nodeId, host->getNodeIdBytes(), sizeof nodeId);
        }
        if (params.subchannelTag != 0)
            extensionFlags |= HeaderExtensions::hasSubChannelTag;
        if (params.txId != 0)
            extensionFlags |= HeaderExtensions::hasTxId;
        // extensionFlags must be complete by now, since it is passed to both builds. The two
        // bodies differ only in the start flag.
        headerLength = HeaderExtensions::buildEngineHeaderExtension(params.flags, params.priority, extensionFlags, body,
                                                                    alias, nodeId, params.subchannelTag, params.txId);
        startLength = HeaderExtensions::buildEngineHeaderExtension(
            static_cast<uint16_t>(params.flags | HeaderExtensions::flagStart), params.priority, extensionFlags,
            startBody, alias, nodeId, params.subchannelTag, params.txId);
    }
    // txParams is the copy that the status reports read, and txEntry is the one the packets are
    // built from. Both are replaced here together so that a report names the priority and id that
    // receivers see.
    txParams = params;
    txEntry.params = params;
    txEntry.extensionFlags = extensionFlags;
    std::memcpy(txEntry.alias, alias, sizeof alias);
    std::memcpy(txEntry.nodeId, nodeId, sizeof nodeId);
    std::memcpy(txEntry.headerBody, body, sizeof body);
    txEntry.headerLength = headerLength;
    std::memcpy(startHeaderBody, startBody, sizeof startBody);
    startHeaderLength = startLength;
    ownTx.priority = params.priority;
    ownTx.txId = params.txId;
}

void Group::describeTxTimelineEvent(const ConfigurationObjects::AdvancedTxParams& params, uint8_t extensionFlags,
                                    const unsigned char (&alias)[HeaderExtensions::aliasLength],
                                    const unsigned char (&nodeId)[HeaderExtensions::nodeIdLength])
{
    if (txTimelineEvent) {
        txTimelineEvent->setAlias(aliasText(alias));
        std::string nodeText;
        // The node id is recorded only if the header carries it; otherwise the array holds nothing
        // but zeros, which would be stored as if it were an id.
        if ((extensionFlags & HeaderExtensions::hasNodeId) != 0 && Utils::formatUuid(nodeId, nodeText))
            txTimelineEvent->setNodeId(nodeText);
        txTimelineEvent->setRxTxFlags(params.flags);
        txTimelineEvent->setRxTxPriority(params.priority);
        txTimelineEvent->setRxTxSubchannelTag(params.subchannelTag);
        txTimelineEvent->setTxId(params.txId);
    }
}

// Decides whether receivers see a new stream or the old one continued. A configured reset, 30
// seconds without transmitting, or a pending reset starts a new one. Otherwise the old numbering
// moves forward, so that the first new packet is not taken for a late one of the last
// transmission.
void Group::prepareOwnStream(int64_t now)
{
    initialBurstLeft = config.txAudio.initialHeaderBurst;
    trailerCount = config.txAudio.trailingHeaderBurst;
    // At 0 the header is due at once, so the first frame carries it even when no initial burst is
    // configured.
    txEntry.headerCountdown = 0;

    const ConfigurationObjects::RtpProfile& profile = config.rtpProfile;
    if (config.txAudio.resetRtpOnTx || (lastTxEndedAt != 0 && now - lastTxEndedAt >= rtpIdleResetMs)) {
        getLogger()->d(logTag, "resetting rtp because of required reset on tx or after tx idle timeout");
        resetOwnStream();
    } else if (rtpResetPending) {
        resetOwnStream();
    } else {
        // The same stream goes on, past the window receivers keep for its late packets.
        txEntry.firstPacketMark = 1;
        // With a late range of 5 and the next sequence at 100, the transmission starts at 106. The
        // lower bound of 1 matters for a range of -1, where the unsigned sum wraps to 0 and the
        // number would not move. The cast lets the sequence wrap at 16 bits, as RTP expects.
        txEntry.sequence = static_cast<uint16_t>(
            txEntry.sequence + std::max<uint32_t>(1, static_cast<uint32_t>(profile.latePacketSequenceRange) + 1));
        const uint32_t before = txEntry.rtpTimestamp;
        if (lastTxEndedAt != 0) {
            // The silence is added in RTP clock ticks so that the timestamp keeps pace with real
            // time. After 2000 ms at a multiplier of 8 it moves on by 16000; unsigned arithmetic
            // lets it wrap.
            txEntry.rtpTimestamp += static_cast<uint32_t>(now - lastTxEndedAt) * txTiming.txTsMultiplier;
            getLogger()->d(logTag, "%llums since last audio sample, rtpTs goes from %u to %u",
                           static_cast<unsigned long long>(now - lastTxEndedAt), before, txEntry.rtpTimestamp);
        } else {
            txEntry.rtpTimestamp -= 8u * static_cast<uint32_t>(profile.latePacketTimestampRangeMs) + 1u;
        }
        // The value is unsigned, so this catches exactly 0 and keeps a continued stream from
        // starting there.
        if (txEntry.rtpTimestamp < 1)
            txEntry.rtpTimestamp = 1;
    }
}

// Subscribes to the source and only then marks the group as transmitting. On failure it undoes
// what the begin has set up so far: the burst counts, the timeline event and the file input,
// leaving transmitting false. The mute state is reported before the subscription, so the host
// hears it even if the start then fails.
bool Group::startTxAudio(const ConfigurationObjects::AdvancedTxParams& params, int64_t now)
{
    txStartedAt = now;
    lastTxEndedAt = 0;
    txMuted = params.muted;
    if (txMuted)
        notifications.onGroupTxMuted(id.c_str(), nullptr);
    else
        notifications.onGroupTxUnmuted(id.c_str(), nullptr);

    // The file input is present only when this begin asked for it, so it wins over the microphone.
    AudioInput* source = uriAudioInput != nullptr ? uriAudioInput : audioInput.get();
    if (!host->subscribeToAudioInput(source, this)) {
        txStartedAt = 0;
        // Nothing was sent: an end must not send trailers for it.
        trailerCount = 0;
        initialBurstLeft = 0;
        endTxTimelineEvent(false);
        failBeginTxAttempt(params, -8, "e", "failed to begin tx - cannot subscribe to microphone");
        return false;
    }

    transmitting = true;
    capturing = true;
    noTargetWarned = false;
    ownTx.transmitting = true;
    setOwnTransmissionActive(true);
    if (txTimelineEvent) {
        // The buffer gets its format before the first block is written by onAudioCapturePreEncode.
        // A maximum time of 0 or less leaves its size as it is.
        if (AudioRecordingBuffer* buffer = txTimelineEvent->audioBuffer()) {
            buffer->setSamplingRate(internalSamplingRate());
            buffer->setChannels(internalChannels());
            if (config.timeline.maxAudioTimeMs > 0)
                buffer->makeFixedSize(config.timeline.maxAudioTimeMs);
        }
    }
    return true;
}

void Group::reportTxStarted(const ConfigurationObjects::AdvancedTxParams& params, size_t headerLength)
{
    getLogger()->d(logTag, "beginning transmission with a header size of %zu bytes, seq=%u, ts=%u", headerLength,
                   txEntry.sequence, txEntry.rtpTimestamp);
    if (txTimelineEvent) {
        if (Timeline* owner = txTimelineEvent->timeline())
            owner->notify(Timeline::reportStarted, txTimelineEvent->serialize(false));
    }
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = id;
    detail.status = 1;
    detail.localPriority = params.priority;
    detail.txId = params.txId;
    notifications.onGroupTxStarted(id.c_str(), ConfigurationObjects::buildGroupTxDetailJson(detail).c_str());
}

void Group::chooseTxConnection(const ConfigurationObjects::AdvancedTxParams& params)
{
    // The translation connection is used only for a nonzero priority and only if there is one.
    // After readTxParams the priority is 0 only when the configured default is 0 as well.
    IDatagramSocketConnection* connectionToUse = params.priority != 0 && priorityTranslationConnection != nullptr
                                                     ? priorityTranslationConnection
                                                     : mainConnection;
    if (connectionToUse != txConnection) {
        txConnection = connectionToUse;
        // A stream that moves to another connection starts over, so its numbering does not
        // continue one that was sent on a different path.
        resetOwnStream();
    }
    // What the connection was handed before belongs to earlier transmissions.
    txFromMark = txConnection != nullptr ? txConnection->outboundMark() : 0;
    // The loss mark belongs to a single transmission; left set, it would make the next end report
    // unsent datagrams.
    txPathLost = false;
}

void Group::sendTxBeginNotifications()
{
    if (!config.txAudio.noHdrExt && config.txAudio.startTxNotifications > 0) {
        getLogger()->d(logTag, "{%p} %s sending %d TX begin notifications", self(this), id.c_str(),
                       config.txAudio.startTxNotifications);
        ConfigurationObjects::BlobInfo info;
        // The blob is a 10-byte head followed by the start-flagged header, and the same size is
        // stated in the JSON that goes with it.
        info.size = startHeaderLength + 10;
        info.payloadType = beginNotificationPayloadType;
        info.rtpHeader.pt = config.blobRtpPayloadType;
        const std::string infoJson = info.serialize();
        for (int32_t n = 0; n < config.txAudio.startTxNotifications; ++n) {
            const size_t size = startHeaderLength + 10;
            Bytes blob(new uint8_t[size]);
            // Counts what follows this length field: 4 bytes of ssrc, 2 of payload type and the
            // header. For a header of 20 bytes the blob has 30 bytes and the field says 26,
            // written high byte first as 0 and 26.
            const uint16_t rest = static_cast<uint16_t>(startHeaderLength + 6);
            const uint32_t ssrc = txEntry.ssrc;
            const uint16_t payloadType = txTiming.txPayloadType;
            const uint8_t head[10] = {0,
                                      1,
                                      static_cast<uint8_t>(rest >> 8),
                                      static_cast<uint8_t>(rest),
                                      static_cast<uint8_t>(ssrc >> 24),
                                      static_cast<uint8_t>(ssrc >> 16),
                                      static_cast<uint8_t>(ssrc >> 8),
                                      static_cast<uint8_t>(ssrc),
                                      static_cast<uint8_t>(payloadType >> 8),
                                      static_cast<uint8_t>(payloadType)};
            std::memcpy(blob.get(), head, sizeof head);
            std::memcpy(blob.get() + sizeof head, startHeaderBody, startHeaderLength);
            // sendBlob takes ownership of the buffer, so each round of the loop allocates and
            // fills its own.
            sendBlob(std::move(blob), size, infoJson, false);
        }
    }
}

// Stops capture before it sends anything, so that no audio frame can follow the trailers. It may
// also be called when nothing is being transmitted: the sources are detached and the queue flushed
// just the same, but no end is reported and the idle clock stays as it was.
void Group::endTx(int32_t txStatus)
{
    if (!isAudioGroup())
        return;
    const bool wasTransmitting = transmitting;
    // The earlier value was saved above because it decides at the bottom whether there is an end
    // to report.
    transmitting = false;
    txMuted = false;
    capturing = false;
    ownTx.transmitting = false;
    setOwnTransmissionActive(false);

    releaseFileInput();
    if (audioInput)
        host->unsubscribeFromAudioInput(audioInput.get(), this);
    endTxTimelineEvent(true);

    // What waits goes first: the trailers behind it must not push the transmission's last frames
    // out of a full queue.
    size_t flushed = flushTxQueue();
    // Trailers tell receivers the transmission ended; the timestamp stays where audio stopped.
    if (trailerCount > 0 && txEntry.headerLength >= 2) {
        // The flag is set directly in the built header, whose second byte holds it; the length
        // test ensures that byte is part of the header. It stays set until the next begin replaces
        // the body.
        txEntry.headerBody[1] |= static_cast<unsigned char>(HeaderExtensions::flagEnd);
    }
    // Each trailer has a header but no payload. Three trailers from sequence 200 go out as 200,
    // 201 and 202 with the same timestamp, so receivers can tell them apart without seeing any
    // audio time pass. A packet that cannot be built or encrypted goes back to the pool and ends
    // the loop, as further ones would be built the same way.
    for (; trailerCount > 0; --trailerCount) {
        auto* packet = static_cast<RtpPacket*>(host->allocatePacket(IPooledPacket::kRtp));
        if (packet == nullptr) {
            getLogger()->f(logTag, "cannot allocate outbound rtp packet for TX trailer");
            break;
        }
        const size_t length = txEntry.headerLength;
        if (!packet->setPayload(length, nullptr, 0)
            || !packet->buildHeader(static_cast<uint8_t>(txTiming.txPayloadType), txEntry.firstPacketMark != 0,
                                    txEntry.ssrc, txEntry.sequence, txEntry.rtpTimestamp,
                                    length != 0 ? txEntry.headerBody : nullptr, length,
                                    RtpPacket::kTalkerExtensionProfile)) {
            releasePooledPacket(packet);
            break;
        }
        if (!encryptPacket(packet)) {
            releasePooledPacket(packet);
            break;
        }
        queueForSend(packet, true, true, false);
        ownTx.lastSequence = txEntry.sequence;
        txEntry.firstPacketMark = 0;
        ++txEntry.sequence;
    }
    // Reached with a count left over when the loop broke off. Clearing it keeps a second end from
    // sending trailers for a transmission that is already over.
    trailerCount = 0;
    initialBurstLeft = 0;

    flushed += flushTxQueue();
    getLogger()->d(logTag, "{%p} %s flushed %d packets to the network", self(this), id.c_str(),
                   static_cast<int>(flushed));
    // The drops the throttle held back during the transmission are said with its end.
    if (txQueueDropLine.heldBackCount() > 0)
        getLogger()->w(logTag, "{%p} %s transmit queue overflow over (%llu packets discarded in all)%s", self(this),
                       id.c_str(), static_cast<unsigned long long>(txQueueDrops), txQueueDropLine.admitAlways(nowMs()));

    ConfigurationObjects::GroupTxDetail detail;
    detail.id = id;
    detail.status = txStatus;
    detail.localPriority = txParams.priority;
    detail.txId = txParams.txId;
    // Cleared only after the detail has copied priority and id, which the end report still needs.
    txParams = ConfigurationObjects::AdvancedTxParams();

    if (wasTransmitting) {
        stopTxTimer();
        reportTxEndedOnceSent(detail);
        // Starts the idle time that prepareOwnStream measures at the next begin.
        lastTxEndedAt = nowMs();
    }
    txStartedAt = 0;
}

// A host that leaves or stops on the end must not take the transmission's last datagrams with
// it, nor hear of a success while they still wait: the end is reported once the connection (or
// each relay stream's link) has sent what it was handed up to the last trailer. The marks are
// counts the senders keep anyway, looked at from "engineMainQ" at growing intervals: nothing is
// added per packet.
void Group::reportTxEndedOnceSent(const ConfigurationObjects::GroupTxDetail& detail)
{
    // There is room for one pending end, so an earlier one is reported now, whatever its state,
    // rather than being overwritten and lost.
    settlePendingTxEnd("another transmission ended");
    PendingTxEnd pending;
    pending.detail = detail;
    // The clock of the bounds on waits for senders (real time, whatever clock the group's own
    // timing reads), which tests drive.
    pending.sinceMs = CloseBound::nowMs();
    pending.pathLost = txPathLost;
    // With a connection, the mark range alone tells the fate. Without one the packets went through
    // relay links, and each link with a nonzero token gives its own mark. Its discard count at the
    // begin is kept even if it gives no mark, so that its losses still count.
    if (txConnection != nullptr) {
        pending.connection = txConnection;
        pending.connectionFromMark = txFromMark;
        pending.connectionMark = txConnection->outboundMark();
    } else {
        for (const RelayLinkEntry& entry : relayLinks) {
            if (entry.token == 0)
                continue;
            if (std::shared_ptr<RelayOutboundMark> mark = entry.link->markOutbound())
                pending.relayMarks.emplace_back(entry.link, std::move(mark));
            pending.relayDiscardsFrom.emplace_back(entry.link, entry.discardsAtTxBegin);
        }
    }
    pendingTxEnd = std::move(pending);
    if (pendingTxEndSettled()) {
        settlePendingTxEnd(nullptr);
        return;
    }
    // The task carries the generation it was made for. Settling this end raises the counter, so a
    // check that is still queued then does nothing, even if another end is pending by that time.
    const std::uint64_t generation = ++pendingTxEndGeneration;
    queue->submitDelayed("reportTxEnded", pendingTxEnd->waitMs,
                         [group = RefPtr<Group>(this), generation] { group->checkPendingTxEnd(generation); });
}

// Waiting outweighs loss: as long as any path still holds datagrams the answer is waiting, even if
// some are known to be lost. With no pending end, or with no marks and no loss, the answer is that
// everything left.
Group::TxEndFate Group::pendingTxEndFate() const
{
    if (!pendingTxEnd)
        return TxEndFate::left;
    bool lost = pendingTxEnd->pathLost;
    if (pendingTxEnd->connection != nullptr) {
        switch (
            pendingTxEnd->connection->outboundFate(pendingTxEnd->connectionFromMark, pendingTxEnd->connectionMark)) {
        case IDatagramSocketConnection::OutboundFate::waiting:
            return TxEndFate::waiting;
        case IDatagramSocketConnection::OutboundFate::notAllLeft:
            lost = true;
            break;
        case IDatagramSocketConnection::OutboundFate::left:
            break;
        }
    }
    const bool relaysSent = std::all_of(pendingTxEnd->relayMarks.begin(), pendingTxEnd->relayMarks.end(),
                                        [](const auto& entry) { return entry.first->hasSent(*entry.second); });
    if (!relaysSent)
        return TxEndFate::waiting;
    return lost ? TxEndFate::notAllLeft : TxEndFate::left;
}

std::uint64_t Group::pendingTxEndRelayDiscards() const
{
    // Adds up how far each link's counter has moved since the transmission began. A link at 10
    // then and 12 now contributes 2.
    std::uint64_t discards = 0;
    if (pendingTxEnd) {
        for (const auto& [link, from] : pendingTxEnd->relayDiscardsFrom)
            discards += link->discardedCount() - from;
    }
    return discards;
}

void Group::checkPendingTxEnd(std::uint64_t generation)
{
    if (!pendingTxEnd || generation != pendingTxEndGeneration)
        return;
    if (pendingTxEndSettled()) {
        settlePendingTxEnd(nullptr);
        return;
    }
    // The limit is tested after the settled check, so an end whose datagrams left just in time is
    // still reported as complete.
    if (CloseBound::nowMs() - pendingTxEnd->sinceMs >= txEndWaitLimitMs) {
        settlePendingTxEnd("its path sent nothing more");
        return;
    }
    // The interval doubles up to 64 ms: a wait of 20 becomes 40, then 64, and stays there. A quick
    // path is noticed early, and a slow one costs few wakeups.
    pendingTxEnd->waitMs = std::min<std::uint64_t>(pendingTxEnd->waitMs * 2, 64);
    queue->submitDelayed("reportTxEnded", pendingTxEnd->waitMs,
                         [group = RefPtr<Group>(this), generation] { group->checkPendingTxEnd(generation); });
}

// Reports the pending end exactly once, whether its datagrams have left, been lost or still wait.
// The argument only explains an early report in the log; null there stands for a new transmission
// having begun. Only the plain ended status is turned into the unsent one, so an end that already
// carries another status, such as a failed file input, keeps it.
void Group::settlePendingTxEnd(const char* why)
{
    if (!pendingTxEnd)
        return;
    ConfigurationObjects::GroupTxDetail detail = std::move(pendingTxEnd->detail);
    const TxEndFate fate = pendingTxEndFate();
    if (fate == TxEndFate::waiting) {
        getLogger()->w(logTag, "{%p} %s: the transmission's end is reported while its datagrams still wait (%s)",
                       self(this), id.c_str(), why != nullptr ? why : "another transmission began");
    } else if (fate == TxEndFate::notAllLeft) {
        getLogger()->w(logTag, "{%p} %s: not every datagram of the transmission left (the path's lines count them)",
                       self(this), id.c_str());
    }
    // A host that leaves or stops on the end, or a talker that counts it a success, must be able
    // to tell this end from one whose datagrams all left.
    if (fate != TxEndFate::left && detail.status == txStatusEnded)
        detail.status = txStatusEndedUnsent;
    // A relay link shared with other groups counts its discards, not whose they were: one during
    // the transmission (a failover, a close) may have been of its datagrams, so it did not all leave.
    if (const std::uint64_t discards = pendingTxEndRelayDiscards(); discards > 0 && detail.status == txStatusEnded) {
        getLogger()->w(logTag,
                       "{%p} %s: the transmission's end follows %llu datagrams its relay links discarded unsent",
                       self(this), id.c_str(), static_cast<unsigned long long>(discards));
        detail.status = txStatusEndedUnsent;
    }
    // The pending end is cleared before the host is notified. A begin or end started from within
    // that notification then finds nothing pending and cannot report this one again.
    pendingTxEnd.reset();
    ++pendingTxEndGeneration;
    lastTxEndStatusReported = detail.status;
    reportedTxEnd = ConfigurationObjects::buildGroupTxDetailJson(detail);
    notifications.onGroupTxEnded(id.c_str(), reportedTxEnd.c_str());
}

// Leaves the transmission running: the source stays subscribed, and onAudioCapturePreEncode turns
// its blocks away. The flag lasts only until the next begin sets it from its parameters or the
// next end clears it. It is set before the presence update so that the update can already reflect
// it.
void Group::muteTx()
{
    if (!isAudioGroup()) {
        getLogger()->w(logTag, "failed to mute tx - not an audio group");
        return;
    }
    txMuted = true;
    host->updatePresenceForGroup(id.c_str());
    notifications.onGroupTxMuted(id.c_str(), nullptr);
}

void Group::unmuteTx()
{
    if (!isAudioGroup()) {
        getLogger()->w(logTag, "failed to unmute tx - not an audio group");
        return;
    }
    // Capture resumes with the next block, as the subscription was kept. If no transmission is
    // running, the transmitting flag still holds the blocks back.
    txMuted = false;
    host->updatePresenceForGroup(id.c_str());
    notifications.onGroupTxUnmuted(id.c_str(), nullptr);
}

// Decides for each captured block whether it goes on, and returns false when it should not. Only
// accepted blocks reach the level of onTxPcmCaptured and the timeline recording, so muted audio is
// not recorded.
bool Group::onAudioCapturePreEncode(const int16_t* samples, size_t count, int voiceState)
{
    (void)voiceState;
    if (txMuted || !transmitting || !capturing)
        return false;
    // A positive engine limit replaces the group's own, even if it is the longer one; with neither
    // positive there is no limit. For 60 seconds and a start at 1000, the first block at or after
    // 61000 ends the transmission.
    const int32_t engineLimit = host->getPolicy().internals.maxTxSecs;
    const int32_t limitSecs = engineLimit > 0 ? engineLimit : config.txAudio.maxTxSecs;
    if (limitSecs > 0 && nowMs() - txStartedAt >= int64_t(limitSecs) * 1000) {
        getLogger()->w(logTag, "onAudioCapturePreEncode: maximum allowed transmit time reached");
        // Cleared at once so that further blocks are turned away at the top instead of repeating
        // the notification before the end takes effect.
        capturing = false;
        notifications.onGroupMaxTxTimeExceeded(id.c_str(), nullptr);
        host->endGroupTx(id.c_str());
        return false;
    }
    if (!hasSendPath()) {
        // Once a transmission: the capture chain asks with every block.
        if (!noTargetWarned)
            getLogger()->w(logTag, "onAudioCapturePreEncode: no target to send to");
        noTargetWarned = true;
        return false;
    }
    onTxPcmCaptured(samples, count);
    if (txTimelineEvent)
        txTimelineEvent->writeAudio(samples, count);
    return true;
}

// Turns one encoded frame into a packet, with the header added only when it is due, and advances
// the stream's numbering by that frame. The numbering moves only after the packet has been built
// and encrypted, so a failure leaves no gap in the sequence.
void Group::onAudioCaptureEncoded(const uint8_t* payload, size_t length, size_t samples, int voiceState)
{
    (void)voiceState;
    auto* packet = static_cast<RtpPacket*>(host->allocatePacket(IPooledPacket::kRtp));
    if (packet == nullptr) {
        getLogger()->f(logTag, "cannot allocate outbound rtp packet");
        return;
    }
    bool withHeader = false;
    // With a subchannel tag every packet carries the header. Otherwise the initial burst comes
    // first, then one header per interval. For a burst of 2 and an interval of 3, frames 1 and 2
    // carry it and the countdown starts again at 3 each time, so frames 5 and 8 follow. An
    // interval of 0 puts it on every frame.
    if (txEntry.extensionFlags != 0) {
        if (txEntry.headerCountdown > 0)
            --txEntry.headerCountdown;
        const bool due = txEntry.headerCountdown == 0;
        if ((txEntry.extensionFlags & HeaderExtensions::hasSubChannelTag) != 0) {
            withHeader = true;
            if (initialBurstLeft > 0)
                --initialBurstLeft;
        } else if (initialBurstLeft > 0) {
            withHeader = true;
            --initialBurstLeft;
        } else {
            withHeader = due;
        }
        if (withHeader)
            txEntry.headerCountdown = config.txAudio.extensionSendInterval;
    }
    const size_t extensionLength = withHeader ? txEntry.headerLength : 0;
    if (!packet->setPayload(extensionLength, payload, length)
        || !packet->buildHeader(static_cast<uint8_t>(txTiming.txPayloadType), txEntry.firstPacketMark != 0,
                                txEntry.ssrc, txEntry.sequence, txEntry.rtpTimestamp,
                                withHeader ? txEntry.headerBody : nullptr, extensionLength,
                                RtpPacket::kTalkerExtensionProfile)
        || !encryptPacket(packet)) {
        releasePooledPacket(packet);
        return;
    }
    // A frame may have been accepted before encoding and the group muted or stopped since. Such a
    // frame must not be sent, so its packet goes back to the pool.
    if (txMuted || !capturing) {
        releasePooledPacket(packet);
        txEntry.firstPacketMark = 1;
        txEntry.sequence = 1;
        txEntry.rtpTimestamp = 1;
        return;
    }
    // Recorded before the increment, so that it names the packet just built; txEntry.sequence is
    // the number of the next one and wraps from 65535 to 0.
    ownTx.lastSequence = txEntry.sequence;
    ++txEntry.sequence;
    txEntry.firstPacketMark = 0;
    const uint16_t multiplier = txTiming.txTsMultiplier;
    if (multiplier == 8) {
        txEntry.rtpTimestamp += static_cast<uint32_t>(samples);
    } else {
        // The sample count becomes milliseconds and then RTP clock ticks. For 320 mono samples at
        // 16000 Hz the ratio is 2, so 320 / 1 / 2 / 8 gives 20 ms, and a multiplier of 48 adds
        // 960. The lower bounds of 1 prevent a division by zero.
        const size_t channels = static_cast<size_t>(std::max(1, internalChannels()));
        const size_t ratio = static_cast<size_t>(std::max(1, internalSamplingRate() / 8000));
        txEntry.rtpTimestamp += static_cast<uint32_t>((samples / channels / ratio / 8) * multiplier);
    }
    queueForSend(packet, true, true, true);
}

uint32_t Group::getCaptureCodecType()
{
    // A negative encoder value becomes 0 here; cast directly it would turn into a very large
    // unsigned number.
    return static_cast<uint32_t>(std::max(0, config.txAudio.resolvedEncoder));
}

int Group::getCaptureFramingMs()
{
    return config.txAudio.framingMs;
}

int Group::getCaptureBlockCount()
{
    return config.txAudio.blockCount;
}

bool Group::getCaptureDtx()
{
    return config.txAudio.dtx;
}

// Takes the encoder's timing over into the group. The payload type and multiplier stored here go
// into the packets, the trailers and the timestamp steps, so letting a later encoder change them
// would break a stream that continues.
void Group::onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                       uint16_t blockCount, double smoothingMs)
{
    // The group's wire timing is fixed by the first encoder that serves it.
    if (txTiming.txInfoProvided)
        return;
    txTiming.txInfoProvided = true;
    // A custom value of -1 means none is configured, and the encoder's own payload type is used.
    txTiming.txPayloadType = config.txAudio.customRtpPayloadType != -1
                                 ? static_cast<uint16_t>(config.txAudio.customRtpPayloadType)
                                 : rtpPayloadType;
    txTiming.txTsMultiplier = rtpTsMultiplier;
    txTiming.txFramingSize = framingMs;
    txTiming.txBlockCount = blockCount;
    // A smoothing time that is not positive leaves the present one in force, and the sample count
    // below is worked out from whichever applies.
    if (smoothingMs > 0)
        txTiming.smoothingTxMs = smoothingMs;
    // Covers all channels together: 100 ms at 16000 Hz needs 1600 samples in mono and 3200 in
    // stereo. The smoothing time is not cut to whole milliseconds first; only the final count is
    // truncated.
    pcmSamplesNeededForTransmission =
        static_cast<size_t>(internalSamplingRate() * txTiming.smoothingTxMs * internalChannels() / 1000);
    getLogger()->d(logTag,
                   "onAudioCaptureProvidedInfo: rtpPayloadType=%d, rtpTsMultiplier=%d, rtpFramingSize=%d, "
                   "blockCount=%d, smoothingTxMs=%f, pcmSamplesNeededForTransmission=%zu",
                   txTiming.txPayloadType, txTiming.txTsMultiplier, txTiming.txFramingSize, txTiming.txBlockCount,
                   txTiming.smoothingTxMs, pcmSamplesNeededForTransmission);
}
