/*
 * Builds RTP datagrams by hand, feeds them to an InboundRtpProcessor and checks what comes back:
 * the result code, the Outputs, the counters, the playout queue and the recorded events. A
 * PacketSpec is turned into bytes by makePacket and handed to process; decoders, the timeline, the
 * packet pool and the clock come from a FakeHost, whose now the tests move by hand. Audio packets
 * usually carry a payload byte derived from their sequence number, so a recording can be read back
 * as a list of packets. The fixture starts with queueing off and a timeline attached, and tests
 * that need the queue turn it on before the first packet. Tests that need their own profile, host
 * or SSRC build the processor themselves, after the host it refers to.
 */
#include "engine/inbound/InboundRtpProcessor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/codecs/G711.hpp"
#include "engine/codecs/RtpPayloadManager.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "shared/packets/PacketAllocator.hpp"
#include "shared/packets/RtpPacket.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/FakeInboundRtpProcessorHost.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace InboundRtpProcessorTests {

namespace {

// Every packet from makePacket carries this SSRC, even when it is fed to a processor that was
// constructed with another one.
constexpr std::uint32_t kSsrc = 0x11223344;
constexpr std::size_t kFrame = 160; // 20 ms of G.711 at 8000 Hz

// Grants whatever is asked, so a recording is never cut short by quota; with nothing counted,
// releasing has nothing to do.
class NoQuota : public IQuotaManager {
public:
    uint64_t allocateQuotaBytes(uint64_t bytes) override { return bytes; }
    void releaseQuotaBytes(uint64_t) override {}
};

// Keeps the kind of each start, update and end notification in order of arrival and drops the ids
// and the JSON. Grooming is not logged, so the last entry after a transmission can be compared
// with "ended".
class ReportLog : public IGroupTimelineEventNotifier {
public:
    void onGroupTimelineEventStarted(const char*, const char* j, const char*) override { add("started", j); }
    void onGroupTimelineEventUpdated(const char*, const char* j, const char*) override { add("updated", j); }
    void onGroupTimelineEventEnded(const char*, const char* j, const char*) override { add("ended", j); }
    void onGroupTimelineGroomed(const char*, const char*, const char*) override {}
    std::vector<std::string> kinds;

private:
    void add(const char* kind, const char*) { kinds.emplace_back(kind); }
};

// Decodes every payload byte into one sample of its value and conceals a lost packet as 160
// samples of 7, so tests can tell real from concealed audio.
class ConcealingDecoder : public IDecoder {
public:
    std::int32_t decode(const unsigned char* payload, std::size_t length, std::int16_t* output,
                        std::size_t maxSamples) override
    {
        // The sample count never exceeds the room in output, so an oversized payload is cut rather
        // than written past the buffer. A normal 160-byte payload gives 160 samples, the same
        // ratio as G.711.
        const std::size_t n = length < maxSamples ? length : maxSamples;
        for (std::size_t i = 0; i < n; ++i) {
            output[i] = payload[i];
        }
        return static_cast<std::int32_t>(n);
    }
    // Says that concealment is possible; whether it happens is then the processor's decision. The
    // test without queueing relies on this to show that a willing decoder alone does not bring
    // concealed audio.
    bool supportsConcealment() override { return true; }
    std::int32_t conceal(std::int16_t* output, std::size_t maxSamples) override
    {
        const std::size_t n = kFrame < maxSamples ? kFrame : maxSamples;
        for (std::size_t i = 0; i < n; ++i) {
            output[i] = 7;
        }
        return static_cast<std::int32_t>(n);
    }
};

// A group as the processor sees it, recording into a real timeline in a temporary directory; its
// clock is the test's.
class FakeHost : public FakeInboundRtpProcessorHost {
public:
    FakeHost() : FakeInboundRtpProcessorHost("group-1", "Group One", 100000)
    {
        // The timeline gets its notifier, quota manager and directory here, before any processor
        // can begin an event on it. Those three are members of this class and already exist when
        // the constructor body runs.
        timeline = RefPtr<Timeline>(new Timeline("group-1", "Group One"));
        timeline->setThisNodeId("node-self");
        timeline->setNotifier(&reports);
        timeline->setQuotaManager(&quota);
        timeline->setDirectory(directory.path("store"));
        keepEvents = true;
        // Left and right differ so that a test reading them back through getSourceState notices if
        // they are swapped.
        levelLeft = 70;
        levelRight = 80;
    }
    // The timeline reports to and charges the members below: it goes before they do.
    ~FakeHost() override
    {
        // The events and the timeline belong to the base class, whose members are destroyed after
        // those of this class. Without letting go of them here, the timeline would outlive the
        // directory, quota and reports it points to.
        events.clear();
        timeline.reset();
    }

    // Notes what the processor says about earlier refusals before answering, so refused requests
    // are logged as well as granted ones. A null return is how the group refuses; otherwise the
    // base opens the event.
    TimelineEvent* beginInboundTimelineEvent(InboundRtpProcessor& processor) override
    {
        asks.push_back(processor.recordingRefusedBefore());
        return refuse ? nullptr : FakeInboundRtpProcessorHost::beginInboundTimelineEvent(processor);
    }

    TemporaryDirectory directory;
    NoQuota quota;
    ReportLog reports;
    bool refuse = false; // the group refuses every recording
    std::vector<bool> asks; // each time the processor asked for one: whether it had been refused
};

// The defaults describe a plain headerless mu-law packet of 20 ms. A trailer is the same struct
// with header set, flagEnd in flags and payload 0.
struct PacketSpec {
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    bool header = false; // a talker header (flags and priority, alias when given)
    std::uint16_t flags = 0;
    const char* alias = nullptr;
    // Length in bytes. With G.711 one byte is one sample, so it is also the number of samples the
    // packet decodes to.
    std::size_t payload = kFrame;
    std::uint8_t payloadByte = 0; // every payload byte (mu-law)
    std::uint8_t payloadType = 0;
    // Zero means no tag: the sub-channel extension flag is then left off. A tag has no effect
    // unless header is set too.
    std::uint16_t tag = 0;
    bool marker = false;
};

// Builds the extension first, because its length has to be known before the payload is placed:
// setPayload is told how much room the extension takes, and buildHeader then gets that same
// length. The result is a copy, so it stays valid after the local RtpPacket is gone.
std::vector<unsigned char> makePacket(const PacketSpec& spec)
{
    unsigned char body[HeaderExtensions::maxTalkerHeaderLength] = {};
    std::size_t bodyLength = 0;
    if (spec.header) {
        unsigned char alias[HeaderExtensions::aliasLength];
        // Runs even without an alias, on an empty string, because the alias buffer is passed on in
        // either case. The hasAlias flag below tells whether the packet has one.
        HeaderExtensions::prepareAlias(spec.alias != nullptr ? spec.alias : "", false, 0, alias);
        std::uint8_t extensionFlags = spec.alias != nullptr ? HeaderExtensions::hasAlias : 0;
        if (spec.tag != 0) {
            extensionFlags |= HeaderExtensions::hasSubChannelTag;
        }
        bodyLength = HeaderExtensions::buildEngineHeaderExtension(spec.flags, 3, extensionFlags, body, alias, nullptr,
                                                                  spec.tag, 0);
    }
    std::vector<unsigned char> payload(spec.payload, spec.payloadByte);
    RtpPacket packet;
    // A failure here is reported but does not stop the function, so a later wrong result code may
    // be a consequence of a packet that was not built properly.
    EXPECT_TRUE(packet.setPayload(bodyLength, payload.data(), payload.size()));
    EXPECT_TRUE(packet.buildHeader(spec.payloadType, spec.marker, kSsrc, spec.sequence, spec.timestamp,
                                   bodyLength != 0 ? body : nullptr, bodyLength, RtpPacket::kTalkerExtensionProfile));
    return std::vector<unsigned char>(packet.data(), packet.data() + packet.size());
}

// The mu-law byte that marks sequence number s in a payload (distinct for 0..199).
std::uint8_t markFor(std::uint16_t s)
{
    // Gives bytes 20 to 219: sequence 1 becomes 21, 199 becomes 219, and 200 wraps round to 20,
    // the mark of 0. The range contains 127 but stops short of 255, the two mu-law codes that both
    // decode to zero, so the decoded samples are distinct as well.
    return static_cast<std::uint8_t>(s % 200 + 20);
}

class InboundRtpProcessorFixture : public testing::Test {
protected:
    InboundRtpProcessorFixture() : processor(new InboundRtpProcessor(host, kSsrc, ConfigurationObjects::RtpProfile{}))
    {
        // With queueing off, accepted audio does not have to be drained from a queue, and what a
        // test sees is the recording. Tests of the queue switch it back on before sending
        // anything.
        processor->setQueueingEnabled(false);
        processor->setTimeline(host.timeline.get(), 0);
    }
    // The processor was given a reference to the host, so it is destroyed while the host is still
    // whole.
    ~InboundRtpProcessorFixture() override { processor.reset(); }

    // The outputs go into the shared member out, so a test has to look at them before its next
    // send.
    std::int32_t send(const PacketSpec& spec)
    {
        const std::vector<unsigned char> bytes = makePacket(spec);
        return processor->process(bytes.data(), bytes.size(), out);
    }
    // Audio packet of sequence s, 20 ms per sequence number, marked with its sequence number.
    std::int32_t sendAudio(std::uint16_t s, bool withAlias = false, std::uint32_t baseTs = 1000)
    {
        PacketSpec spec;
        spec.sequence = s;
        // The timestamp follows from the sequence number, not from the order of sending: sequence
        // 5 gets 1000 + 5 * 160 = 1800 whenever it is sent. Swapped or repeated packets therefore
        // keep the timestamp they would have had in order.
        spec.timestamp = baseTs + static_cast<std::uint32_t>(s) * kFrame;
        spec.payloadByte = markFor(s);
        if (withAlias) {
            spec.header = true;
            spec.alias = "TESTER";
        }
        // The clock moves on before the packet goes in, once per call, so duplicates and late
        // packets also arrive 20 ms after the one before them.
        host.now += 20;
        return send(spec);
    }
    // An end signal without audio: header and flagEnd but no payload, which is why process answers
    // resultNoPayload even though it acts on the flag. Unlike sendAudio it leaves the clock alone,
    // so repeated trailers arrive at the same moment.
    std::int32_t sendTrailer(std::uint16_t s, std::uint32_t baseTs = 1000)
    {
        PacketSpec spec;
        spec.sequence = s;
        spec.timestamp = baseTs + static_cast<std::uint32_t>(s) * kFrame;
        spec.header = true;
        spec.flags = HeaderExtensions::flagEnd;
        spec.payload = 0;
        return send(spec);
    }
    // The sequence numbers the open event's audio holds, block by block.
    static std::vector<int> recordedSequences(TimelineEvent& event)
    {
        // Takes the first sample of each 160-sample block and looks for the sequence number whose
        // mark decodes to it. A block matching none, such as silence or concealed audio, is listed
        // as -1.
        std::vector<int> found;
        AudioRecordingBuffer* buffer = event.audioBuffer();
        // Held until the function returns, because the sample pointer and the count below are read
        // under it and have to belong together.
        auto lock = buffer->lock();
        const std::int16_t* samples = buffer->samplesLocked();
        const std::size_t count = buffer->sampleCountLocked();
        // An incomplete block at the end is not looked at, so tests that care about the exact
        // length check sampleCount as well.
        for (std::size_t at = 0; at + kFrame <= count; at += kFrame) {
            int sequence = -1;
            for (int s = 0; s < 200; ++s) {
                if (G711::ulawDecodeSample(markFor(static_cast<std::uint16_t>(s))) == samples[at]) {
                    sequence = s;
                }
            }
            found.push_back(sequence);
        }
        return found;
    }

    // Declared before the processor because the constructor's initialiser list passes it on;
    // members are built in the order of declaration.
    FakeHost host;
    std::unique_ptr<InboundRtpProcessor> processor;
    InboundRtpProcessor::Outputs out;
};

TEST_F(InboundRtpProcessorFixture, RecordsOneTransmissionAsOneEventEndedAtTheFirstTrailer)
{
    // The alias comes with packets 1 to 5 and then with every tenth one. The headerless packets in
    // between must neither clear the alias nor split the event.
    for (std::uint16_t s = 1; s <= 50; ++s) {
        ASSERT_EQ(sendAudio(s, s <= 5 || s % 10 == 0), InboundRtpProcessor::resultProcessed) << s;
        EXPECT_TRUE(out.accepted);
    }
    ASSERT_EQ(host.events.size(), 1u);
    TimelineEvent& event = *host.events[0];
    EXPECT_TRUE(event.inProgress());
    EXPECT_EQ(event.alias().value(), "TESTER");

    EXPECT_EQ(sendTrailer(51), InboundRtpProcessor::resultNoPayload);
    EXPECT_TRUE(out.txEnded);
    EXPECT_FALSE(event.inProgress()) << "ended at the first trailer";
    // The count is exact right after the trailer: 50 * 160 = 8000 samples. Anything the processor
    // was still holding back for reordering has to be written before the event ends.
    EXPECT_EQ(event.audioBuffer()->sampleCount(), 50 * kFrame);
    // Senders repeat their trailer. The repeats find the event already ended and must not open
    // another.
    for (std::uint16_t s = 52; s <= 55; ++s) {
        EXPECT_EQ(sendTrailer(s), InboundRtpProcessor::resultNoPayload);
    }
    EXPECT_EQ(host.events.size(), 1u);
    EXPECT_EQ(event.groupId().value(), "group-1");
    EXPECT_EQ(event.groupName().value(), "Group One");
    // Trailers do not count as received packets: 55 datagrams went in, 50 of them with audio.
    EXPECT_EQ(processor->getPacketsReceived(), 50u);
    EXPECT_EQ(host.reports.kinds.front(), "started");
    EXPECT_EQ(host.reports.kinds.back(), "ended");
}

// A transmission refused a recording asks again every twelfth packet, saying it was refused
// before, not with every packet; once memory comes free it records from there on.
TEST_F(InboundRtpProcessorFixture, ARefusedTransmissionAsksAgainNowAndThen)
{
    // Refusing the recording does not refuse the audio, so the packets are still processed
    // normally.
    host.refuse = true;
    for (std::uint16_t s = 1; s <= 36; ++s)
        ASSERT_EQ(sendAudio(s, s == 1), InboundRtpProcessor::resultProcessed) << s;
    // The requests fall on packets 1, 13 and 25. The first says false because nothing had been
    // refused by then, the other two say true.
    EXPECT_EQ(host.asks, (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(host.events.empty());

    host.refuse = false;
    for (std::uint16_t s = 37; s <= 48; ++s)
        ASSERT_EQ(sendAudio(s), InboundRtpProcessor::resultProcessed) << s;
    // Packet 37 is the next one due to ask, twelve after 25, and this time the event is granted.
    // Once it is open no further request follows, so the list stays at four.
    EXPECT_EQ(host.asks, (std::vector<bool>{false, true, true, true}));
    ASSERT_EQ(host.events.size(), 1u);
    const std::vector<int> recorded = recordedSequences(*host.events[0]);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.front(), 37);
    EXPECT_EQ(recorded.back(), 48);
}

TEST_F(InboundRtpProcessorFixture, DuplicatesSwapsAndALatePacketAreRecordedInSequenceOnce)
{
    // 1..60 with pairs swapped (2 1 4 3 ...), every packet twice, 20 held back until 50 went.
    std::vector<std::uint16_t> sent;
    for (std::uint16_t s = 1; s <= 60; s += 2) {
        // Both elements need the same type for the braced list, and s + 1 is an int, hence the
        // cast.
        for (std::uint16_t p : {static_cast<std::uint16_t>(s + 1), s}) {
            if (p != 20) {
                sent.push_back(p);
                sent.push_back(p);
            }
            // Packet 20 goes in right after both copies of 50, once, by which time the recording
            // has long moved past its place.
            if (p == 50) {
                sent.push_back(20);
            }
        }
    }
    int duplicates = 0;
    int late = 0;
    for (std::uint16_t s : sent) {
        const std::int32_t result = sendAudio(s);
        if (result == InboundRtpProcessor::resultDuplicate) {
            ++duplicates;
            EXPECT_FALSE(out.accepted);
        } else if (result == InboundRtpProcessor::resultLate) {
            ++late;
            EXPECT_EQ(s, 20);
        } else {
            EXPECT_EQ(result, InboundRtpProcessor::resultProcessed) << s;
        }
    }
    // 119 packets are sent: 59 sequence numbers twice, plus the single 20. The second copy of each
    // pair is a duplicate, 20 is late, and the other 59 are received; the discard counter adds up
    // both kinds, 59 + 1 = 60.
    EXPECT_EQ(duplicates, 59);
    EXPECT_EQ(late, 1);
    EXPECT_EQ(processor->getPacketsDiscarded(), 60u);
    EXPECT_EQ(processor->getPacketsReceived(), 59u);

    std::vector<int> expected;
    for (int s = 1; s <= 60; ++s) {
        if (s != 20) {
            expected.push_back(s);
        }
    }
    ASSERT_EQ(host.events.size(), 1u);
    std::vector<int> recorded = recordedSequences(*host.events[0]);
    ASSERT_LE(recorded.size(), expected.size());
    // While the event is open the reorder stage may still hold up to kCapacity packets, so the
    // recording may lag by that many. What is already there must be an exact beginning of the
    // expected order.
    EXPECT_GE(recorded.size() + ReorderStage::kCapacity, expected.size());
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), expected.begin()));

    processor->endTimelineEvent(); // what the stage still holds goes in before the end
    EXPECT_FALSE(host.events[0]->inProgress());
    // Packet 20 leaves no gap behind: 59 blocks, 9440 samples, with no silence written in its
    // place.
    EXPECT_EQ(host.events[0]->audioBuffer()->sampleCount(), expected.size() * kFrame);
}

TEST_F(InboundRtpProcessorFixture, SwappedPairsAreRecordedInOrderWhileTheEventIsOpen)
{
    // Starts with a swap on purpose: packet 2 is the first one heard, and 1 must still be taken
    // and recorded ahead of it.
    const std::uint16_t order[] = {2, 1, 3, 5, 4, 6, 8, 7, 9, 10};
    for (std::uint16_t s : order) {
        ASSERT_EQ(sendAudio(s), InboundRtpProcessor::resultProcessed) << s;
    }
    ASSERT_EQ(host.events.size(), 1u);
    // Packets that arrive in order are not held back: all but the newest are already recorded.
    const std::vector<int> recorded = recordedSequences(*host.events[0]);
    EXPECT_EQ(recorded, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(InboundRtpProcessorFixture, HeaderlessTalkerResumingItsSourceGetsASecondEvent)
{
    for (int round = 0; round < 2; ++round) {
        // The first round sends audio 1 to 50 and trailers 51 to 55, the second audio 61 to 110
        // and trailers 111 to 115. No audio packet has a header, so the end signal is what
        // separates the two events. The numbers stay below 200, where the marks would repeat.
        const auto first = static_cast<std::uint16_t>(1 + round * 60);
        for (std::uint16_t s = first; s < first + 50; ++s) {
            ASSERT_EQ(sendAudio(s), InboundRtpProcessor::resultProcessed) << s;
        }
        for (std::uint16_t s = first + 50; s < first + 55; ++s) {
            EXPECT_EQ(sendTrailer(s), InboundRtpProcessor::resultNoPayload);
        }
        host.now += 1000;
    }
    ASSERT_EQ(host.events.size(), 2u);
    for (const RefPtr<TimelineEvent>& event : host.events) {
        EXPECT_FALSE(event->inProgress());
        EXPECT_EQ(event->audioBuffer()->sampleCount(), 50 * kFrame);
    }
}

TEST_F(InboundRtpProcessorFixture, AudioFromBeforeTheEndSignalIsLateAndOpensNoEvent)
{
    for (std::uint16_t s = 1; s <= 10; ++s) {
        ASSERT_EQ(sendAudio(s), InboundRtpProcessor::resultProcessed);
    }
    // The trailer overtakes packet 11. Although it has no audio, its sequence number marks the
    // end, so 11 now lies before that end and comes too late: the recording stays at 10 blocks and
    // no second event is opened for it.
    EXPECT_EQ(sendTrailer(12), InboundRtpProcessor::resultNoPayload);
    EXPECT_EQ(sendAudio(11), InboundRtpProcessor::resultLate);
    EXPECT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0]->audioBuffer()->sampleCount(), 10 * kFrame);
}

TEST_F(InboundRtpProcessorFixture, WithQueueingPacketsAreQueuedInSequenceAndDuplicatesRefused)
{
    processor->setQueueingEnabled(true);
    // The steps build on each other, since the queue is not emptied between them. An accepted
    // packet adds one frame and a refused one adds nothing; the missing 11 adds nothing either
    // until it really arrives.
    const struct {
        std::uint16_t sequence;
        std::int32_t result;
        std::uint64_t queued; // samples in the queue afterwards
    } steps[] = {
        {10, InboundRtpProcessor::resultProcessed, 1 * kFrame}, // first
        {12, InboundRtpProcessor::resultProcessed, 2 * kFrame}, // in order (11 missing)
        {11, InboundRtpProcessor::resultProcessed, 3 * kFrame}, // out of order, inserted before 12
        {11, InboundRtpProcessor::resultDuplicate, 3 * kFrame},
        {9, InboundRtpProcessor::resultProcessed, 4 * kFrame}, // before the head
        {12, InboundRtpProcessor::resultDuplicate, 4 * kFrame},
        {13, InboundRtpProcessor::resultProcessed, 5 * kFrame},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(sendAudio(step.sequence), step.result) << step.sequence;
        EXPECT_EQ(out.accepted, step.result == InboundRtpProcessor::resultProcessed) << step.sequence;
        EXPECT_EQ(processor->getSamplesInQueue(), step.queued) << step.sequence;
    }
    EXPECT_EQ(processor->getPacketsReceived(), 5u);
    EXPECT_EQ(processor->getPacketsDiscarded(), 2u);
    // The recording gets each accepted packet as it arrives.
    ASSERT_EQ(host.events.size(), 1u);
    // This is the order of arrival, unlike with queueing off, where packets pass through the
    // reorder stage and are recorded by sequence number.
    EXPECT_EQ(recordedSequences(*host.events[0]), (std::vector<int>{10, 12, 11, 9, 13}));
}

TEST_F(InboundRtpProcessorFixture, ShortGapsAreConcealedOnlyInOrderAndWithQueueing)
{
    host.useDecoder<ConcealingDecoder>();
    processor->setQueueingEnabled(true);
    // Without a timeline nothing is recorded, so the queue and the loss counter are all there is
    // to look at.
    processor->setTimeline(nullptr, 0);
    // At 104 three packets are missing, so the queue grows by 3 + 1 frames to 5. At 116 eleven are
    // missing, 105 to 115, and only the packet itself is added. At 127 nine are missing, 118 to
    // 126, giving 7 + 9 + 1 = 17 frames and 3 + 9 = 12 lost. Lost packets are counted when they
    // are concealed, not for the long gap.
    const struct {
        std::uint16_t sequence;
        std::uint64_t queued; // samples in the queue afterwards
        std::uint64_t lost;
    } steps[] = {
        {100, 1 * kFrame, 0}, {104, 5 * kFrame, 3}, // 101..103 concealed
        {103, 5 * kFrame, 3}, // duplicate of a concealed one: refused
        {116, 6 * kFrame, 3}, // a gap of 11 is not concealed
        {117, 7 * kFrame, 3}, {127, 17 * kFrame, 12}, // a gap of 9 is
    };
    for (const auto& step : steps) {
        sendAudio(step.sequence);
        EXPECT_EQ(processor->getSamplesInQueue(), step.queued) << step.sequence;
        EXPECT_EQ(processor->getPacketsLost(), step.lost) << step.sequence;
    }
}

TEST_F(InboundRtpProcessorFixture, WithoutQueueingNothingIsConcealed)
{
    host.useDecoder<ConcealingDecoder>();
    sendAudio(1);
    sendAudio(2);
    // Leaves 3 to 5 missing, a gap of the size that would be concealed with queueing on.
    sendAudio(6);
    for (std::uint16_t s = 7; s <= 12; ++s) {
        sendAudio(s);
    }
    // Writes out whatever is still held back for reordering, so the count below covers every
    // accepted packet: 1, 2 and 6 to 12 are nine.
    processor->endTimelineEvent();
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0]->audioBuffer()->sampleCount(), 9 * kFrame);
    EXPECT_EQ(processor->getPacketsLost(), 0u);
}

TEST_F(InboundRtpProcessorFixture, TheFifthMarkedPacketInARowNoLongerRestartsTheQueue)
{
    processor->setQueueingEnabled(true);
    // The queue length is given in frames. Each of the first four marked packets throws the queue
    // away and leaves itself as the only frame; the fifth and sixth in the row are appended
    // instead. The unmarked seventh breaks the row, so the marked eighth restarts the queue again.
    const struct {
        bool marker;
        std::uint64_t queued;
    } steps[] = {
        {true, 1}, {true, 1}, {true, 1}, {true, 1}, {true, 2}, {true, 3}, {false, 4}, {true, 1}, {false, 2},
    };
    std::uint16_t sequence = 1;
    for (const auto& step : steps) {
        PacketSpec spec;
        spec.sequence = sequence;
        spec.timestamp = 1000 + sequence * kFrame;
        spec.marker = step.marker;
        ++sequence;
        EXPECT_EQ(send(spec), InboundRtpProcessor::resultProcessed);
        EXPECT_EQ(processor->getSamplesInQueue(), step.queued * kFrame) << "packet " << spec.sequence;
    }
}

TEST_F(InboundRtpProcessorFixture, AnEndFlaggedPacketsAudioEndsItsOwnEventAndOpensNoOther)
{
    for (std::uint16_t s = 1; s <= 10; ++s) {
        ASSERT_EQ(sendAudio(s), InboundRtpProcessor::resultProcessed);
    }
    // Three packets with both audio and the end flag. The first adds its audio to the open event
    // and ends it, giving 11 blocks. The other two are still processed and still report txEnded,
    // but their audio goes into no recording.
    for (std::uint16_t s = 11; s <= 13; ++s) {
        PacketSpec spec;
        spec.sequence = s;
        spec.timestamp = 1000 + s * kFrame;
        spec.header = true;
        spec.flags = HeaderExtensions::flagEnd;
        spec.payloadByte = markFor(s);
        EXPECT_EQ(send(spec), InboundRtpProcessor::resultProcessed) << s;
        EXPECT_TRUE(out.txEnded);
    }
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_FALSE(host.events[0]->inProgress());
    EXPECT_EQ(host.events[0]->audioBuffer()->sampleCount(), 11 * kFrame);

    // The talker comes back with neither flag: a new transmission.
    PacketSpec spec;
    spec.sequence = 20;
    spec.timestamp = 1000 + 20 * kFrame;
    spec.header = true;
    spec.alias = "AGAIN";
    EXPECT_EQ(send(spec), InboundRtpProcessor::resultProcessed);
    // The first packet without the end flag after an ended transmission is reported as a restart
    // and opens the second event, although the sequence simply jumps from 13 to 20.
    EXPECT_TRUE(out.restarted);
    EXPECT_FALSE(out.txEnded);
    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_TRUE(host.events[1]->inProgress());
}

TEST_F(InboundRtpProcessorFixture, ZombieTransitionAndResurrectionEndTheEvent)
{
    for (std::uint16_t s = 1; s <= 3; ++s) {
        sendAudio(s);
    }
    processor->onTransitionedToZombieState();
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_FALSE(host.events[0]->inProgress());
    EXPECT_EQ(host.events[0]->audioBuffer()->sampleCount(), 3 * kFrame) << "held packets are recorded first";

    // Resurrecting forgets the sequence history. Packet 4 opens the second event, and 2, sent
    // earlier in the first life, is neither a duplicate nor late and joins that same event.
    processor->resurrect();
    EXPECT_EQ(sendAudio(4), InboundRtpProcessor::resultProcessed);
    EXPECT_EQ(sendAudio(2), InboundRtpProcessor::resultProcessed) << "a resurrected source starts afresh";
    EXPECT_EQ(host.events.size(), 2u);
}

// A recording is saved behind the talks of other groups unless its source proved itself a talker
// within it: heard sending audio for a quarter second, over four datagrams at least. Spoofs of a
// couple of packets, back to back or spread out, and a burst of many at once prove nothing;
// talkers, whatever their packets' length, do. A recording of a flooded group is saved behind
// whatever its source proved. The recording ends by its trailer or by its source going zombie, as
// each of those roads hands it to the saver; the recording's audio is the same either way.
TEST(InboundRtpProcessorRecording, ARecordingIsSavedBehindUnlessItsSourceWasHeardAsATalker)
{
    struct Shape {
        const char* name;
        int datagrams;
        std::int64_t apartMs; // between arrivals
        std::size_t samplesEach;
        bool groupFlooded;
        bool behind;
    };
    // The time counted runs from the first audio arrival to the last, not over the audio's length.
    // 13 frames span 12 * 20 = 240 ms and fall short, 14 span 260 ms and pass. Three of 200 ms
    // span 400 ms but are fewer than four datagrams, while four of 100 ms span 300 ms and pass
    // both conditions.
    const Shape shapes[] = {
        {"two back to back", 2, 0, kFrame, false, true},
        {"two a second apart", 2, 1000, kFrame, false, true},
        {"three a frame apart", 3, 20, kFrame, false, true},
        {"five a frame apart", 5, 20, kFrame, false, true},
        {"forty back to back", 40, 0, kFrame, false, true},
        {"three of 200 ms", 3, 200, 8 * 200, false, true},
        {"13 frames, 240 ms", 13, 20, kFrame, false, true},
        {"14 frames, 260 ms", 14, 20, kFrame, false, false},
        {"six of 60 ms", 6, 60, 8 * 60, false, false},
        {"four of 100 ms", 4, 100, 8 * 100, false, false},
        {"a talk of a second", 50, 20, kFrame, false, false},
        {"a talk of a second on a flooded group", 50, 20, kFrame, true, true},
    };
    for (const bool queueing : {false, true}) {
        for (const bool byZombie : {false, true}) {
            for (const Shape& shape : shapes) {
                SCOPED_TRACE(testing::Message() << shape.name << (queueing ? ", queueing" : "")
                                                << (byZombie ? ", ended as a zombie" : ", ended by its trailer"));
                // Lets a case decide whether the group counts as flooded, which outweighs anything
                // the source has shown.
                class FloodJudgingHost : public FakeHost {
                public:
                    bool inboundSavedBehindFloods() override { return flooded; }
                    bool flooded = false;
                };
                FloodJudgingHost host;
                host.flooded = shape.groupFlooded;
                auto processor = std::make_unique<InboundRtpProcessor>(host, kSsrc, ConfigurationObjects::RtpProfile{});
                processor->setQueueingEnabled(queueing);
                processor->setTimeline(host.timeline.get(), 0);
                InboundRtpProcessor::Outputs out;
                std::uint32_t timestamp = 1000;
                std::uint16_t sequence = 1;
                for (int k = 0; k < shape.datagrams; ++k, ++sequence) {
                    PacketSpec spec;
                    spec.sequence = sequence;
                    spec.timestamp = timestamp;
                    spec.payload = shape.samplesEach;
                    spec.payloadByte = markFor(sequence);
                    const std::vector<unsigned char> bytes = makePacket(spec);
                    ASSERT_EQ(processor->process(bytes.data(), bytes.size(), out),
                              InboundRtpProcessor::resultProcessed);
                    timestamp += static_cast<std::uint32_t>(shape.samplesEach);
                    // Moves the clock after the packet, so the trailer arrives one step after the
                    // last audio. For 13 frames that is 260 ms after the first, and the recording
                    // is still saved behind: the trailer does not extend the time the talker was
                    // heard.
                    host.now += shape.apartMs;
                }
                if (byZombie) {
                    processor->onTransitionedToZombieState();
                } else {
                    PacketSpec end;
                    // The loop leaves sequence and timestamp at the next packet's values, so the
                    // trailer continues the stream without a gap.
                    end.sequence = sequence;
                    end.timestamp = timestamp;
                    end.header = true;
                    end.flags = HeaderExtensions::flagEnd;
                    end.payload = 0;
                    const std::vector<unsigned char> bytes = makePacket(end);
                    processor->process(bytes.data(), bytes.size(), out);
                }
                ASSERT_EQ(host.events.size(), 1u);
                EXPECT_FALSE(host.events[0]->inProgress());
                EXPECT_EQ(host.events[0]->audioBuffer()->sampleCount(), shape.datagrams * shape.samplesEach);
                EXPECT_EQ(host.events[0]->savedBehindFloods(), shape.behind);
                processor.reset();
            }
        }
    }
}

// Kept datagrams let in late are written with their own arrivals: a talker refused for 300 ms, its
// frames all handed over at once, is heard from its first datagram on; a spoof's two let in a second
// after they came prove nothing.
TEST(InboundRtpProcessorRecording, KeptDatagramsLetInLateCountFromTheirOwnArrivals)
{
    for (const bool talker : {true, false}) {
        SCOPED_TRACE(talker ? "a talker's 15 frames" : "a spoof's two datagrams");
        FakeHost host;
        auto processor = std::make_unique<InboundRtpProcessor>(host, kSsrc, ConfigurationObjects::RtpProfile{});
        processor->setQueueingEnabled(false);
        processor->setTimeline(host.timeline.get(), 0);
        InboundRtpProcessor::Outputs out;
        const std::int64_t first = host.now.load();
        // The clock is already past the arrivals when the first datagram is handed over and then
        // stands still. Judged by the clock, the talker's 15 frames would look like a burst at one
        // moment.
        host.now += talker ? 300 : 1000;
        const int kept = talker ? 15 : 2;
        for (int k = 0; k < kept; ++k) {
            PacketSpec spec;
            spec.sequence = static_cast<std::uint16_t>(k + 1);
            spec.timestamp = 1000u + static_cast<std::uint32_t>(k) * kFrame;
            const std::vector<unsigned char> bytes = makePacket(spec);
            // The last argument is the time the datagram really arrived. The talker's arrivals run
            // from first to first + 14 * 20 = 280 ms, over a quarter second and more than four
            // datagrams; the spoof's two share one arrival time.
            ASSERT_EQ(processor->process(bytes.data(), bytes.size(), out, std::nullopt, first + (talker ? 20 * k : 0)),
                      InboundRtpProcessor::resultProcessed);
        }
        processor->onTransitionedToZombieState();
        ASSERT_EQ(host.events.size(), 1u);
        EXPECT_EQ(host.events[0]->savedBehindFloods(), !talker);
        processor.reset();
    }
}

// A source that stopped (its end signalled, by a trailer or by its last audio, or turned zombie)
// lets go of its decoder, the most of what it holds, and makes one again when it talks again; an
// end's stragglers make one at most, not one each.
TEST_F(InboundRtpProcessorFixture, AStoppedSourceLetsGoOfItsDecoderUntilItTalksAgain)
{
    enum class Stop { trailer, endFlaggedAudio, zombie };
    for (const Stop stop : {Stop::trailer, Stop::endFlaggedAudio, Stop::zombie}) {
        SCOPED_TRACE(static_cast<int>(stop));
        // Each way of stopping gets a fresh processor, but the host is shared by all three rounds.
        // Its events and its decoder count keep growing, so the checks below compare with the
        // values noted here.
        processor.reset(new InboundRtpProcessor(host, kSsrc, ConfigurationObjects::RtpProfile{}));
        processor->setQueueingEnabled(false);
        processor->setTimeline(host.timeline.get(), 0);
        const size_t eventsBefore = host.events.size();
        const int decodersBefore = host.decodersMade;
        for (std::uint16_t s = 1; s <= 3; ++s)
            ASSERT_EQ(sendAudio(s, s == 1), InboundRtpProcessor::resultProcessed);
        EXPECT_TRUE(processor->holdsDecoder());
        // Prepared for all three cases but sent in two of them; a source going zombie never sends
        // packet 4.
        PacketSpec end;
        end.sequence = 4;
        end.timestamp = 1000 + 4 * kFrame;
        end.header = true;
        end.flags = HeaderExtensions::flagEnd;
        end.payloadByte = markFor(4);
        if (stop == Stop::trailer) {
            end.payload = 0;
            EXPECT_EQ(send(end), InboundRtpProcessor::resultNoPayload);
        } else if (stop == Stop::endFlaggedAudio) {
            EXPECT_EQ(send(end), InboundRtpProcessor::resultProcessed);
        } else {
            processor->onTransitionedToZombieState();
        }
        EXPECT_FALSE(processor->holdsDecoder());
        ASSERT_EQ(host.events.size(), eventsBefore + 1);
        // An end-flagged packet with audio is part of the recording, making 4 blocks; a trailer or
        // a zombie leaves 3.
        EXPECT_EQ(host.events.back()->audioBuffer()->sampleCount(), (stop == Stop::endFlaggedAudio ? 4 : 3) * kFrame);
        if (stop == Stop::zombie) {
            processor->resurrect();
        } else {
            // Audio flagged as the end after it: one decoder for all of it.
            for (std::uint16_t s = 5; s <= 7; ++s) {
                end.sequence = s;
                end.timestamp = 1000 + s * kFrame;
                // The trailer case set the payload to zero on this same spec, and stragglers
                // without audio would need no decoder.
                end.payload = kFrame;
                send(end);
            }
            // One decoder for the talk itself and one shared by the three stragglers.
            EXPECT_EQ(host.decodersMade, decodersBefore + 2);
        }
        // The talker comes back: a new transmission, decoded and recorded.
        const std::uint16_t again = stop == Stop::zombie ? 5 : 8;
        ASSERT_EQ(sendAudio(again, true), InboundRtpProcessor::resultProcessed);
        ASSERT_EQ(sendAudio(again + 1), InboundRtpProcessor::resultProcessed);
        EXPECT_TRUE(processor->holdsDecoder());
        ASSERT_EQ(host.events.size(), eventsBefore + 2);
        // The new event holds the two new packets and nothing of the stragglers' audio.
        EXPECT_EQ(host.events.back()->audioBuffer()->sampleCount(), 2 * kFrame);
    }
}

TEST_F(InboundRtpProcessorFixture, ABridgedProcessorHandsOnTheTalkerHeader)
{
    PacketSpec spec;
    spec.sequence = 1;
    spec.header = true;
    spec.alias = "BRIDGE";
    send(spec);
    // The first packet has a header too, but the processor is not yet bridged, so the host is
    // handed nothing.
    EXPECT_TRUE(host.extensionLengths.empty());
    processor->setBridged(true);
    spec.sequence = 2;
    send(spec);
    ASSERT_EQ(host.extensionLengths.size(), 1u);
    // 4 bytes of flags word and 16 of alias.
    EXPECT_EQ(host.extensionLengths[0], 20u); // flags word and alias
}

TEST_F(InboundRtpProcessorFixture, AWatermarkReaderSeesEveryDecodedBlock)
{
    // Has to be in place before the packets are sent, since the checks below count messages logged
    // while they are processed.
    ScopedCapturingLogger log;
    processor->setWatermarkReader(std::make_unique<Watermarking>());
    for (std::uint16_t s = 1; s <= 3; ++s)
        EXPECT_EQ(sendAudio(s), InboundRtpProcessor::resultProcessed);
    char tag[64];
    // Rebuilds the tag the processor logs under, its own address and its SSRC in decimal. If that
    // format changes in the processor, the counts below drop to zero until this line follows.
    std::snprintf(tag, sizeof tag, "IRP:%p:%u", static_cast<void*>(processor.get()), kSsrc);
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, tag, "extracting enterprise ID from watermark"), 3);
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, tag, "extracted enterprise ID: 0 with confidence: 0.000"), 3);
    // The 160 samples show that the reader is given one whole decoded packet per call, not an
    // accumulated stretch of audio.
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, "Watermarking", "Starting extractEnterpriseId with 160 samples"),
              3);
}

TEST_F(InboundRtpProcessorFixture, ACodecSwitchMakesANewDecoder)
{
    EXPECT_EQ(sendAudio(1), InboundRtpProcessor::resultProcessed);
    EXPECT_EQ(sendAudio(2), InboundRtpProcessor::resultProcessed);
    // Two packets of the same payload type share one decoder; a change of type within the same
    // source brings the second one.
    EXPECT_EQ(host.decodersMade, 1);
    PacketSpec spec;
    spec.sequence = 3;
    spec.timestamp = 1000 + 3 * kFrame;
    spec.payloadType = 8; // A-law
    EXPECT_EQ(send(spec), InboundRtpProcessor::resultProcessed);
    EXPECT_EQ(host.decodersMade, 2);
}

TEST(InboundRtpProcessorDiagnostics, EachSourceLogsToItsOwnCsvFile)
{
    TemporaryDirectory directory;
    const std::string base = directory.path("rtp");
    // The variable has to be set before the processors are constructed and is removed again
    // afterwards, so that processors of later tests in this program do not log to files.
    ASSERT_EQ(setenv("OSTREL_RTP_CSV_LOG_BASE_NAME", base.c_str(), 1), 0);
    {
        // The scope destroys both processors before the files are read back, so nothing is left
        // unwritten in an open file.
        FakeHost host;
        InboundRtpProcessor a(host, 0xA, ConfigurationObjects::RtpProfile{});
        InboundRtpProcessor b(host, 0xB0B, ConfigurationObjects::RtpProfile{});
        PacketSpec spec;
        spec.sequence = 5;
        spec.timestamp = 800;
        const std::vector<unsigned char> bytes = makePacket(spec);
        InboundRtpProcessor::Outputs out;
        a.process(bytes.data(), bytes.size(), out);
    }
    unsetenv("OSTREL_RTP_CSV_LOG_BASE_NAME");
    // Returns an empty text if the file cannot be opened, which then fails the comparison with the
    // header line.
    const auto read = [](const std::string& name) {
        std::string text;
        if (std::FILE* f = std::fopen(name.c_str(), "r")) {
            char chunk[256];
            std::size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
                text.append(chunk, n);
            }
            std::fclose(f);
        }
        return text;
    };
    const std::string header = "wallclock,wallclock_delta,jitter,marker,seq,ts\n";
    // The name ends in the SSRC given to the constructor, as eight upper-case hex digits: 0xA
    // becomes 0000000A, even though the packet itself carries kSsrc.
    const std::string first = read(base + "-0000000A");
    EXPECT_EQ(first.rfind(header, 0), 0u);
    // Checks the end of the row, marker 0, sequence 5 and timestamp 800; the clock and jitter
    // columns before it are left open.
    EXPECT_NE(first.find(",0,5,800\n"), std::string::npos) << first;
    // The second source received nothing, so its file exists with the header line and no rows.
    EXPECT_EQ(read(base + "-00000B0B"), header);
}

// Results that leave the packet out, each from a fresh processor.
TEST(InboundRtpProcessorResults, EachFailureIsReportedByItsCode)
{
    struct Case {
        const char* name;
        PacketSpec spec;
        bool poolDenies;
        std::int32_t expected;
    };
    // Each spec is otherwise a valid packet and departs from the normal case in one respect, so
    // that the code reported can be traced to that respect.
    PacketSpec unknownCodec;
    unknownCodec.sequence = 1;
    unknownCodec.payloadType = 77;
    PacketSpec headerOnly;
    headerOnly.sequence = 1;
    headerOnly.payload = 0;
    PacketSpec tagged;
    tagged.sequence = 1;
    tagged.header = true;
    // The processor was never given a tag of its own, so a packet that carries one belongs to
    // another sub-channel.
    tagged.tag = 9;
    PacketSpec plain;
    plain.sequence = 1;
    const Case cases[] = {
        {"unknown payload type", unknownCodec, false, InboundRtpProcessor::resultNoDecoder},
        {"no payload", headerOnly, false, InboundRtpProcessor::resultNoPayload},
        {"other sub-channel tag", tagged, false, InboundRtpProcessor::resultTagMismatch},
        {"pool empty", plain, true, InboundRtpProcessor::resultNoPoolPacket},
    };
    for (const Case& c : cases) {
        FakeHost host;
        // Stays in force for the truncated datagram at the end of the loop as well, which must
        // still report a load failure: the length is judged before a pool packet is asked for.
        host.poolDenies = c.poolDenies;
        InboundRtpProcessor processor(host, kSsrc, ConfigurationObjects::RtpProfile{});
        processor.setQueueingEnabled(false);
        processor.setTimeline(host.timeline.get(), 0);
        const std::vector<unsigned char> bytes = makePacket(c.spec);
        InboundRtpProcessor::Outputs out;
        EXPECT_EQ(processor.process(bytes.data(), bytes.size(), out), c.expected) << c.name;
        EXPECT_FALSE(out.accepted) << c.name;
        EXPECT_TRUE(host.events.empty()) << c.name;
        // A truncated datagram is refused without reading past it.
        EXPECT_EQ(processor.process(bytes.data(), 7, out), InboundRtpProcessor::resultLoadFailed) << c.name;
    }
}

TEST(InboundRtpProcessorResults, AnIgnoredSourceStaysIgnored)
{
    FakeHost host;
    // Padded with blanks to 16 characters, the fixed width in which aliases are compared;
    // "BLOCKED" alone would be shorter than what the packet delivers.
    host.ignoredAlias = "BLOCKED         ";
    InboundRtpProcessor processor(host, kSsrc, ConfigurationObjects::RtpProfile{});
    PacketSpec spec;
    spec.sequence = 1;
    spec.header = true;
    spec.alias = "BLOCKED";
    std::vector<unsigned char> bytes = makePacket(spec);
    InboundRtpProcessor::Outputs out;
    EXPECT_EQ(processor.process(bytes.data(), bytes.size(), out), InboundRtpProcessor::resultIgnoredSource);
    // A different alias does not help: the processor remembers that its source is ignored and no
    // longer goes by the alias in the packet.
    spec.alias = "SOMEONE";
    spec.sequence = 2;
    bytes = makePacket(spec);
    EXPECT_EQ(processor.process(bytes.data(), bytes.size(), out), InboundRtpProcessor::resultIgnoredSource);
    EXPECT_EQ(processor.getPacketsReceived(), 0u);
}

TEST(InboundRtpProcessorState, SourceStateFollowsTheRuleElseTheGroupSettings)
{
    FakeHost host;
    InboundRtpProcessor processor(host, kSsrc, ConfigurationObjects::RtpProfile{});
    // Starts with values the call must overwrite, so an output left untouched would fail the
    // checks.
    bool muted = true;
    std::int32_t left = 0, right = 0, gain = 5;
    processor.getSourceState(&muted, &left, &right, &gain);
    EXPECT_FALSE(muted);
    EXPECT_EQ(left, 70);
    EXPECT_EQ(right, 80);
    EXPECT_EQ(gain, 0);

    // With no rule in place, a group that is transmitting half duplex mutes the source. The null
    // pointers show that a caller may ask for just some of the values.
    host.transmittingHalfDuplex = true;
    processor.getSourceState(&muted, nullptr, nullptr, nullptr);
    EXPECT_TRUE(muted);

    // The group is still transmitting half duplex here, yet the source is no longer muted: a rule
    // replaces the group's answer entirely, including the mute.
    host.rule = IInboundRtpProcessorHost::RxRule{false, 10, 20, 30};
    processor.getSourceState(&muted, &left, &right, &gain);
    EXPECT_FALSE(muted);
    EXPECT_EQ(left, 10);
    EXPECT_EQ(right, 20);
    EXPECT_EQ(gain, 30);
}

TEST(InboundRtpProcessorState, ExpiryFollowsTheInactivityLimits)
{
    FakeHost host;
    ConfigurationObjects::RtpProfile profile;
    profile.inboundProcessorInactivityMs = 500;
    profile.signalledInboundProcessorInactivityMs = 2000;
    InboundRtpProcessor processor(host, kSsrc, profile);
    processor.setQueueingEnabled(false);
    PacketSpec spec;
    spec.sequence = 1;
    std::vector<unsigned char> bytes = makePacket(spec);
    InboundRtpProcessor::Outputs out;
    ASSERT_EQ(processor.process(bytes.data(), bytes.size(), out), InboundRtpProcessor::resultProcessed);
    const std::int64_t rx = host.now;
    // The limit itself still counts as alive: 500 ms of silence is not expired, 501 is.
    EXPECT_FALSE(processor.isExpired(rx + 500));
    EXPECT_TRUE(processor.isExpired(rx + 501));
    // The second argument multiplies the inactivity limit, here 5 * 500 = 2500 ms, with the same
    // treatment of the exact limit.
    EXPECT_FALSE(processor.isIdleFor(rx + 2500, 5));
    EXPECT_TRUE(processor.isIdleFor(rx + 2501, 5));

    // The clock has not moved since the first packet, so the times below still count from rx. What
    // changes is that this packet has a header, which raises the limit from 500 to 2000 ms.
    spec.sequence = 2;
    spec.header = true;
    bytes = makePacket(spec);
    ASSERT_EQ(processor.process(bytes.data(), bytes.size(), out), InboundRtpProcessor::resultProcessed);
    EXPECT_FALSE(processor.isExpired(rx + 2000)) << "a talker with headers gets the signalled limit";
    EXPECT_TRUE(processor.isExpired(rx + 2001));
}

// Queued audio the group has reported keeps an idle source: a released queue for five inactivity
// limits, a buffering one until the release-on-end mode releases it.
TEST(InboundRtpProcessorState, QueuedAudioDelaysExpiry)
{
    struct Case {
        const char* name;
        std::int32_t mode;
        int packets; // 5 reach the release threshold (jitterMinMs, 100 ms)
        bool reported;
        std::int64_t keptUntil; // ms after the last packet at which it is still not expired
        bool releasedAfter;
    };
    // Five packets of 20 ms reach 100 ms and release the queue, which then lasts 5 * 500 = 2500 ms
    // once the start was reported. Unreported, the same queue gets just the plain 500 ms, and so
    // does a single buffered packet in standard mode.
    const Case cases[] = {
        {"released queue", InboundRtpProcessor::modeStandard, 5, true, 2500, true},
        {"unreported start", InboundRtpProcessor::modeStandard, 5, false, 500, true},
        {"buffering queue", InboundRtpProcessor::modeStandard, 1, true, 500, false},
    };
    for (const Case& c : cases) {
        FakeHost host;
        ConfigurationObjects::RtpProfile profile;
        profile.mode = c.mode;
        profile.inboundProcessorInactivityMs = 500;
        InboundRtpProcessor processor(host, kSsrc, profile);
        // Stands in for the group having announced the talker. Queueing is left as the constructor
        // set it, because the queue is what is being examined.
        processor.setRxStartReported(c.reported);
        InboundRtpProcessor::Outputs out;
        for (int i = 1; i <= c.packets; ++i) {
            PacketSpec spec;
            spec.sequence = static_cast<std::uint16_t>(i);
            spec.timestamp = static_cast<std::uint32_t>(i) * kFrame;
            const std::vector<unsigned char> bytes = makePacket(spec);
            ASSERT_EQ(processor.process(bytes.data(), bytes.size(), out), InboundRtpProcessor::resultProcessed);
        }
        EXPECT_EQ(processor.isQueueReleased(), c.releasedAfter) << c.name;
        EXPECT_FALSE(processor.isExpired(host.now + c.keptUntil)) << c.name;
        EXPECT_TRUE(processor.isExpired(host.now + c.keptUntil + 1)) << c.name;
    }

    // Release on end: an idle buffering queue is released once instead of expiring.
    FakeHost host;
    ConfigurationObjects::RtpProfile profile;
    profile.mode = InboundRtpProcessor::modeReleaseOnTxEnd;
    InboundRtpProcessor processor(host, kSsrc, profile);
    processor.setRxStartReported(true);
    PacketSpec spec;
    spec.sequence = 1;
    const std::vector<unsigned char> bytes = makePacket(spec);
    InboundRtpProcessor::Outputs out;
    ASSERT_EQ(processor.process(bytes.data(), bytes.size(), out), InboundRtpProcessor::resultProcessed);
    EXPECT_FALSE(processor.isQueueReleased());
    // This call is not a plain question: 600 ms is past the limit, and instead of answering yes it
    // releases the queue. The checks before and after it therefore depend on this order.
    EXPECT_FALSE(processor.isExpired(host.now + 600));
    EXPECT_TRUE(processor.isQueueReleased());
}

TEST(InboundRtpProcessorState, AliasGenerationAndCname)
{
    FakeHost host;
    InboundRtpProcessor processor(host, 0x12345678, ConfigurationObjects::RtpProfile{});
    processor.setQueueingEnabled(false);
    processor.setAliasGenerationPolicy(1);
    PacketSpec spec;
    spec.sequence = 1;
    std::vector<unsigned char> bytes = makePacket(spec);
    InboundRtpProcessor::Outputs out;
    ASSERT_EQ(processor.process(bytes.data(), bytes.size(), out), InboundRtpProcessor::resultProcessed);
    EXPECT_TRUE(out.aliasChanged);
    // The SSRC in hex, padded to 12 digits after the four letters to fill 16 characters. It is the
    // one passed to the constructor, not the kSsrc in the packet.
    EXPECT_EQ(std::string(processor.getAlias(), 16), "SSRC000012345678");
    EXPECT_EQ(processor.getManufacturedAliasType(), 2u);

    processor.setAliasFromCname("carol@example", 13);
    spec.sequence = 2;
    bytes = makePacket(spec);
    ASSERT_EQ(processor.process(bytes.data(), bytes.size(), out), InboundRtpProcessor::resultProcessed);
    // The CNAME was set between the packets, and the change is reported with the next packet
    // processed. The new alias replaces the generated one and is filled up with three blanks to 16
    // characters.
    EXPECT_TRUE(out.aliasChanged);
    EXPECT_EQ(std::string(processor.getAlias(), 16), "carol@example   ");
}

TEST(InboundRtpProcessorState, LiveCounterFollowsConstructionAndDestruction)
{
    FakeHost host;
    // The counter is shared by the whole program, so the checks compare with this starting value
    // rather than with zero.
    const std::int32_t before = InboundRtpProcessor::liveCount();
    {
        InboundRtpProcessor a(host, 1, ConfigurationObjects::RtpProfile{});
        InboundRtpProcessor b(host, 2, ConfigurationObjects::RtpProfile{});
        EXPECT_EQ(InboundRtpProcessor::liveCount(), before + 2);
    }
    EXPECT_EQ(InboundRtpProcessor::liveCount(), before);
}

} // namespace

} // namespace InboundRtpProcessorTests
