// A group and its engine as an inbound RTP processor sees them, for tests, benchmarks and fuzzers:
// the engine's real packet pool and codec table at 8000 Hz mono (the recorder's format), a clock
// the caller drives, and public fields for what a case varies. A file that needs more (a recording
// store, a decoder of its own, instrumented callbacks) derives from it or sets the fields.
//
// Threads: the clock and the drain count may be touched from a speaker thread while the caller
// feeds packets; every other field is set before the processor runs and only read afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/codecs/RtpPayloadManager.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "engine/inbound/IInboundRtpProcessorHost.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/packets/IDecoder.hpp"
#include "shared/packets/PacketAllocator.hpp"
#include "shared/packets/RtpPacket.hpp"

class FakeInboundRtpProcessorHost : public IInboundRtpProcessorHost {
public:
    using DecoderMaker = std::unique_ptr<IDecoder> (*)(std::uint8_t payloadType);

    FakeInboundRtpProcessorHost(std::string id, std::string name, std::int64_t startMs)
        : now(startMs), groupId(std::move(id)), groupName(std::move(name))
    {
        payloads.setInternalFormat(8000, 1);
        payloads.setCodecTable(RtpPayloadManager::defaultCodecList());
    }

    // Every decoder from now on is a T (default-constructed, given the payload type it decodes).
    template <class T> void useDecoder()
    {
        makeDecoder = [](std::uint8_t payloadType) -> std::unique_ptr<IDecoder> {
            auto decoder = std::make_unique<T>();
            decoder->rtpPayloadType = payloadType;
            return decoder;
        };
    }
    // Decoders come from the engine's codec table again.
    void useCodecTable() { makeDecoder = nullptr; }

    std::string inboundGroupId() const override { return groupId; }
    std::string inboundGroupName() const override { return groupName; }
    bool isSourceIgnored(const HeaderExtensions::TalkerHeader& talker) override
    {
        return !ignoredAlias.empty() && ignoredAlias.size() <= HeaderExtensions::aliasLength
               && std::memcmp(talker.alias, ignoredAlias.data(), ignoredAlias.size()) == 0;
    }
    std::uint8_t translateInboundPayloadType(std::uint8_t payloadType) override { return payloadType; }
    TimelineEvent* beginInboundTimelineEvent(InboundRtpProcessor&) override
    {
        if (!timeline) {
            return nullptr;
        }
        TimelineEvent* event = timeline->beginEvent(1, TimelineEvent::contentAudio, 1, 0);
        if (keepEvents) {
            events.emplace_back(event); // the host's own reference
        }
        event->addRef(); // the caller's
        return event;
    }
    void onRtpHeaderExtensionReceived(InboundRtpProcessor&, const unsigned char*, std::size_t length) override
    {
        extensionLengths.push_back(length);
    }
    std::optional<RxRule> findRxRule(const char*, const unsigned char*, std::uint32_t) override { return rule; }
    bool isOutputMuted() override { return outputMuted; }
    std::int32_t outputLevelLeft() override { return levelLeft; }
    std::int32_t outputLevelRight() override { return levelRight; }
    bool isTransmittingHalfDuplex() override { return transmittingHalfDuplex; }
    RtpPacket* allocateRtpPacket() override
    {
        return poolDenies ? nullptr : static_cast<RtpPacket*>(allocator.allocatePacket(IPooledPacket::kRtp));
    }
    std::unique_ptr<IDecoder> createDecoder(std::uint8_t payloadType) override
    {
        ++decodersMade;
        if (makeDecoder != nullptr) {
            return makeDecoder(payloadType);
        }
        return payloads.createDecoderForPayloadType(payloadType);
    }
    int internalSamplingRate() override { return 8000; }
    int internalChannels() override { return 1; }
    std::uint64_t systemFlags() override { return flags; }
    std::int64_t monotonicNowMs() override { return now.load(); }
    void onInboundRtpProcessorDrained(std::uint32_t ssrc) override
    {
        lastDrainedSsrc.store(ssrc);
        drained.fetch_add(1);
    }

    PacketAllocator allocator;
    RtpPayloadManager payloads;
    std::atomic<std::int64_t> now;
    std::string groupId;
    std::string groupName;

    // Where new transmissions are recorded; none: the group records nothing.
    RefPtr<Timeline> timeline;
    // Keeps a reference to every event begun, for a test to inspect after the processor let go.
    bool keepEvents = false;
    std::vector<RefPtr<TimelineEvent>> events;

    // Talkers whose 16-byte alias begins with this are ignored; empty: none.
    std::string ignoredAlias;
    std::optional<RxRule> rule;
    bool outputMuted = false;
    std::int32_t levelLeft = 100;
    std::int32_t levelRight = 100;
    bool transmittingHalfDuplex = false;
    bool poolDenies = false;
    std::uint64_t flags = 0;
    // Null: the engine's codec table makes the decoders.
    DecoderMaker makeDecoder = nullptr;

    // What the processor reported.
    std::vector<std::size_t> extensionLengths;
    int decodersMade = 0;
    std::atomic<int> drained{0};
    std::atomic<std::uint32_t> lastDrainedSsrc{0};
};
