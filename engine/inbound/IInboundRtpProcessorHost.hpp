// What an inbound RTP processor asks of the audio group that owns it, and of the engine behind that
// group. A group implements it by forwarding the engine services to its engine; tests give a
// processor a fake host instead.
//
// Threads: everything is called on "engineMainQ" under the processor's mutex, except the rules
// lookup and the output settings (the speaker's thread, from getSourceState) and onAudioPolled and
// onInboundRtpProcessorDrained (the speaker's or the bridging thread, from pollSourceAudio; the
// drain report comes after the processor's mutex was released). Apart from the drain report, every
// call is made while the processor holds its mutex: an implementation must not call back into the
// processor or destroy it there; it posts such work to its queue instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/inbound/HeaderExtensions.hpp"

class IDecoder;
class InboundRtpProcessor;
class RtpPacket;
class TimelineEvent;

class IInboundRtpProcessorHost {
public:
    // A receive rule that matched a talker: it decides all four playout settings.
    struct RxRule {
        bool muted = false;
        std::int32_t leftPercent = 100;
        std::int32_t rightPercent = 100;
        std::int32_t gainPercent = 0;
    };

    // The lines a received packet can make a processor write; the host lets through at most one
    // of each kind per interval for all its sources together.
    enum class ReceiveLine : std::uint8_t {
        codecSwitched,
        lateAfterEnd,
        lateBehindPlayout,
        lateBehindRecording,
        concealmentFailed,
        concealmentNoPacket,
        concealmentNoHeader,
        count
    };

    virtual ~IInboundRtpProcessorHost() = default;

    // The note to append to a line of this kind written now ("" or the count held back since the
    // last one), or null when the line is to be held back.
    virtual const char* admitReceiveLine(ReceiveLine kind)
    {
        (void)kind;
        return "";
    }

    // The group's identity, written into the timeline events the processor opens.
    virtual std::string inboundGroupId() const = 0;
    virtual std::string inboundGroupName() const = 0;

    // True when the talker's node id, or its 16-byte alias, is one of the group's ignored sources.
    virtual bool isSourceIgnored(const HeaderExtensions::TalkerHeader& talker) = 0;
    // The group's inbound payload-type translation (the payload type unchanged when none applies).
    virtual std::uint8_t translateInboundPayloadType(std::uint8_t payloadType) = 0;
    // Opens an inbound timeline event for a new transmission of this processor's talker. Returns it
    // with a reference for the caller, or null when the group records nothing.
    virtual TimelineEvent* beginInboundTimelineEvent(InboundRtpProcessor& processor) = 0;
    // Whether a recording ending now is saved after those of groups no flood is on: a flood found
    // on the group since the recording began (it may have begun it before it was found).
    virtual bool inboundSavedBehindFloods() { return false; }
    // The wall-clock time (epoch ms) of a moment on the processor's clock, which its packets'
    // arrivals are told on; 0 when the host cannot tell (then a recording's times are when it began
    // and ended being handled).
    virtual std::int64_t epochMsAt(std::int64_t atMs)
    {
        (void)atMs;
        return 0;
    }
    // A bridged processor hands on the body of every talker header it receives (length 0: none).
    virtual void onRtpHeaderExtensionReceived(InboundRtpProcessor& processor, const unsigned char* bytes,
                                              std::size_t length) = 0;

    // Speaker thread: the group's per-talker receive rules; empty when none matches.
    virtual std::optional<RxRule> findRxRule(const char alias[HeaderExtensions::aliasLength],
                                             const unsigned char nodeId[HeaderExtensions::nodeIdLength],
                                             std::uint32_t ssrc) = 0;
    // Speaker thread: the group's receive output settings.
    virtual bool isOutputMuted() = 0;
    virtual std::int32_t outputLevelLeft() = 0;
    virtual std::int32_t outputLevelRight() = 0;
    // The group transmits while it is not full duplex: its speaker keeps quiet meanwhile.
    virtual bool isTransmittingHalfDuplex() = 0;
    // Every decoded block in the internal format, as it leaves the decoder (the group's power meter).
    virtual void onAudioDecoded(const std::int16_t* samples, std::size_t count) { (void)samples, (void)count; }
    // A bridged processor passes every block it plays out to its group first.
    virtual void onAudioPolled(InboundRtpProcessor& processor, const std::int16_t* samples, std::size_t count)
    {
        (void)processor, (void)samples, (void)count;
    }

    // Engine services.
    // An RTP packet from the engine's pool (kind 0) with its decode area; null when the pool denies.
    virtual RtpPacket* allocateRtpPacket() = 0;
    // A decoder for the payload type from the engine's codec table; null for an unknown type.
    virtual std::unique_ptr<IDecoder> createDecoder(std::uint8_t payloadType) = 0;
    // The engine's internal audio format (the format of every decoded sample).
    virtual int internalSamplingRate() = 0;
    virtual int internalChannels() = 0;
    // Bit 0 switches on the queue-state diagnostic lines.
    virtual std::uint64_t systemFlags() { return 0; }
    // Monotonic milliseconds; a test host may drive its own clock.
    virtual std::int64_t monotonicNowMs() = 0;
    // The source's queue ran dry after its transmission ended; the group hears of it on
    // "engineMainQ" (the implementation posts it there).
    virtual void onInboundRtpProcessorDrained(std::uint32_t ssrc) = 0;
};
