/*
 * Drives a group's receive side inside a real engine and checks the outcome through return codes,
 * counters, captured log lines and the events a host would see. Datagrams are built by hand as
 * bytes, then enter either at processInboundPacket on the engine's main queue or one step earlier
 * at onPacketReceived, where drops, impairments and capture apply. A Group subclass replaces the
 * connection state and the end of a transmission, so that most tests need no socket. The fixture
 * owns engine and subscriber, and group state is changed on the main queue or while that queue has
 * nothing to do with the group. Clocks, loggers and directories are declared ahead of the fixture
 * because the engine uses them until it has stopped.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/AudioOutput.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/Uuid.hpp"
#include "tests/engine/core/EngineEventTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/DrainQueue.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/Sockets.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace GroupReceiveTests {

using EngineEventTesting::RecordingSubscriber;
using Bytes = std::vector<uint8_t>;

namespace {

// A group whose connection state the test sets, and whose own transmission ends are recorded.
class ReceivingGroup : public Group {
public:
    using Group::Group;
    // Both answers come from plain flags, so a test can take the group out of the joined or
    // connected state without any network. They start out true, which lets a newly added group
    // process packets at once.
    bool isJoined() const override { return joinedForTest; }
    bool isConnected() const override { return connectedForTest; }
    // Replaces the base behaviour instead of extending it: the status is noted and the own
    // transmission is marked as over. Clearing the flag matters for arbitration, which leaves a
    // group that is not transmitting alone, so one defeat gives one entry.
    void endTx(int32_t status) override
    {
        endedWith.push_back(status);
        ownTx.transmitting = false;
    }

    bool joinedForTest = true;
    bool connectedForTest = true;
    // Statuses in the order of the calls; an empty list means that nothing ended the own
    // transmission.
    std::vector<int32_t> endedWith;
};

// The defaults already describe a valid packet, so a test sets only the fields its case depends
// on. An empty extension leaves the extension out of the datagram altogether, bit included.
struct Rtp {
    uint8_t pt = 0;
    uint32_t ssrc = 0x11223344;
    uint16_t seq = 1;
    uint32_t ts = 160;
    bool marker = false;
    Bytes extension; // profile, length and body, whole words
    Bytes payload;
};

// Writes the twelve-byte fixed header in network byte order, then extension and payload. There is
// no length check, so a test can cut or patch the bytes afterwards to make a malformed packet.
Bytes build(const Rtp& r)
{
    // The first byte is version 2 with no contributing sources, and 0x10 is added when an
    // extension follows. In the second byte the marker is the top bit over seven bits of payload
    // type: marker with type 101 (0x65) gives 0xE5.
    Bytes p = {static_cast<uint8_t>(r.extension.empty() ? 0x80 : 0x90),
               static_cast<uint8_t>((r.marker ? 0x80 : 0) | (r.pt & 0x7f)),
               static_cast<uint8_t>(r.seq >> 8),
               static_cast<uint8_t>(r.seq),
               static_cast<uint8_t>(r.ts >> 24),
               static_cast<uint8_t>(r.ts >> 16),
               static_cast<uint8_t>(r.ts >> 8),
               static_cast<uint8_t>(r.ts),
               static_cast<uint8_t>(r.ssrc >> 24),
               static_cast<uint8_t>(r.ssrc >> 16),
               static_cast<uint8_t>(r.ssrc >> 8),
               static_cast<uint8_t>(r.ssrc)};
    // The extension has to come before the payload, since a receiver finds the payload by skipping
    // the length stated in the extension.
    p.insert(p.end(), r.extension.begin(), r.extension.end());
    p.insert(p.end(), r.payload.begin(), r.payload.end());
    return p;
}

// Puts the four-byte extension header in front of a body. The length field counts 32-bit words of
// the body without that header, so the body has to be padded first.
Bytes extension(uint16_t profile, const Bytes& body)
{
    Bytes padded = body;
    // Rounds up to whole words with zero bytes: a body of 5 gives (5 + 3) / 4 * 4 = 8 bytes and a
    // length of 2. A body of 8 stays at 8, and an empty one stays empty.
    padded.resize((body.size() + 3) / 4 * 4, 0);
    const size_t words = padded.size() / 4;
    Bytes out = {static_cast<uint8_t>(profile >> 8), static_cast<uint8_t>(profile), static_cast<uint8_t>(words >> 8),
                 static_cast<uint8_t>(words)};
    out.insert(out.end(), padded.begin(), padded.end());
    return out;
}

// Builds the routing part of a blob with a fixed source, the bytes 0xA0 to 0xAF, so that tests can
// work out the source text of the event. A null target addresses every node and is reported to the
// host as the all-zero id.
Bytes blobRouting(uint8_t payloadType, const uint8_t* target)
{
    uint8_t source[16];
    for (int i = 0; i < 16; ++i)
        source[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t body[HeaderExtensions::blobRoutingBodyLength];
    HeaderExtensions::buildBlobRoutingBody(payloadType, source, target, body);
    // The size comes from sizeof, which works because body is an array here; as a pointer it would
    // give the pointer's size.
    return Bytes(body, body + sizeof(body));
}

// Lines of this level from the groups that contain the fragment.
int linesWith(CapturingLogger& logger, int level, const std::string& fragment)
{
    int n = 0;
    // A line counts once however often it holds the fragment, so the result is a number of lines
    // and not of matches.
    for (const std::string& line : logger.texts(level, "Group"))
        n += line.find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

// Takes the characters without a terminating zero, so "hello" becomes five bytes and byte counts
// in the expectations equal the string length.
Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Holds one initialized engine with a recording subscriber and gives tests two ways in. The
// receive calls return the result of processing directly; admit goes through the admission and
// leaves only its effects to look at. Tests construct it last, after whatever the engine's tasks
// may read.
class ReceiveFixture {
public:
    explicit ReceiveFixture(const TemporaryDirectory& dir)
    {
        engine = std::make_unique<Engine>();
        // EXPECT is used here because the fatal ASSERT macros return from the enclosing function,
        // which a constructor does not allow.
        EXPECT_TRUE(engine->performInitialization());
        engine->setUserIdentity("{}");
        // All files land below the test's temporary directory, so that directory has to outlive
        // the fixture. The watchdog and the timelines are switched off, which keeps their activity
        // out of the tests.
        const nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}},
            {"timelines", {{"enabled", false}}}};
        EXPECT_TRUE(engine->setPolicy(policy.dump().c_str()));
        engine->setGroupNotificationSubscriber(&subscriber);
    }
    // The destructor body runs before the members go. The subscriber is declared after the engine
    // and is therefore destroyed first, so the engine must be stopped and cleaned up here, while
    // the subscriber it was given still exists.
    ~ReceiveFixture()
    {
        engine->stop();
        engine->performCleanup();
    }

    // Makes, configures and registers a group (the registry keeps it).
    ReceivingGroup* add(nlohmann::json config)
    {
        ReceivingGroup* group = nullptr;
        // Creation, configuration and registration happen in one task on the main queue, the
        // thread that later processes the group's packets. The call waits, so writing to the local
        // pointer by reference is sound.
        run([&] {
            ConfigurationObjects::Group settings;
            // The settings pass through JSON text and the real deserializer, so a test's config is
            // read by field name with the product's own defaults for what it leaves out.
            EXPECT_TRUE(settings.deserialize(config.dump()));
            group = new ReceivingGroup(engine.get(), engine->getMainQueue(), settings.id, settings.type);
            int32_t status = 0;
            EXPECT_TRUE(group->configure(settings, status));
            EXPECT_TRUE(engine->registerGroup(group));
        });
        return group;
    }

    // Blocks until the body has run on the main queue, which is why callers may capture locals by
    // reference and read the results straight afterwards. Code that is already on that queue calls
    // receiveNow instead of going through here again.
    template <class F> void run(F body)
    {
        engine->getMainQueue()->submitAndWait("test", [&] { body(); });
    }

    // The task body on "engineMainQ", as the admission would queue it.
    int32_t receive(Group* group, const Bytes& datagram, uint64_t context = 0)
    {
        int32_t result = -1;
        run([&] { result = receiveNow(group, datagram, context); });
        return result;
    }
    // The same, on "engineMainQ" already.
    int32_t receiveNow(Group* group, const Bytes& datagram, uint64_t context = 0)
    {
        // The smart pointer takes over the reference that comes with the allocation and drops it
        // on return. The group is only lent the buffer for the call.
        RefPtr<ReferencedBuffer> buffer =
            RefPtr<ReferencedBuffer>::adopt(engine->allocatePacketBuffer(datagram.data(), datagram.size()));
        return group->processInboundPacket(context, buffer.get());
    }

    // The admission on this thread, standing in for a reader thread.
    void admit(Group* group, const Bytes& datagram, uint64_t context = 0)
    {
        // Unlike in receiveNow, nothing here adopts the buffer: it is handed over as a raw pointer
        // and not touched again. The processing is queued, so the drain is needed before a test
        // may look at counters.
        group->onPacketReceived(context, engine->allocatePacketBuffer(datagram.data(), datagram.size()));
        drain();
    }

    void drain() { drainQueue(engine->getMainQueue()); }

    // Event lines so far, starting with the given name.
    std::vector<std::string> events(const std::string& name)
    {
        // Callbacks may still be queued when a test asks, so the queue is emptied before the
        // recorded lines are read.
        drain();
        std::vector<std::string> out;
        // The separator is part of the comparison, and a match counts only at position 0. Without
        // the bar, a name that begins another event's name would pick up that event's lines too.
        for (const std::string& line : subscriber.events())
            if (line.rfind(name + "|", 0) == 0)
                out.push_back(line);
        return out;
    }

    std::unique_ptr<Engine> engine;
    RecordingSubscriber subscriber;
};

// The smallest config of an audio group (type 1). Both audio directions are disabled, so no device
// is opened, and receive and transmit share one multicast address.
nlohmann::json audioGroup(const std::string& id)
{
    return {{"id", id},
            {"type", 1},
            {"rx", {{"address", "239.7.7.7"}, {"port", 7000}}},
            {"tx", {{"address", "239.7.7.7"}, {"port", 7000}}},
            {"audio", {{"enabled", false}}},
            {"txAudio", {{"enabled", false}}}};
}

// Works on its own copy, so the caller's config keeps its type. In these tests type 2 makes a
// presence group and type 3 a raw one, which passes datagrams on as they are.
nlohmann::json withType(nlohmann::json config, int type)
{
    config["type"] = type;
    return config;
}

} // namespace

// Hands result codes straight to the accounting, with no packet involved. Three outcomes are told
// apart: nothing is counted, an error is counted with a log line and a report to the host, or an
// error is counted silently.
TEST(GroupReceiveAccounting, EachResultPicksItsCounterAndLine)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);

    using R = ConfigurationObjects::GroupHealthReport;
    // The pointer to member lets one loop check a different counter for each row. A null counter
    // also implies a null line.
    struct Case {
        int32_t result;
        uint64_t R::*counter; // null: nothing counted
        const char* line; // null: counted without a line or a report
    };
    const Case cases[] = {
        {Group::rxProcessed, nullptr, nullptr},
        {Group::rxNotRtp, &R::notRtpErrors, "not RTP"},
        {Group::rxIgnored, nullptr, nullptr},
        {Group::rxDecryptionFailed, &R::decryptionErrors, "failed to decrypt inbound packet of 77 bytes"},
        {Group::rxTagMismatch, nullptr, nullptr},
        {Group::rxHeaderOnly, nullptr, nullptr},
        {Group::rxNoDecoder, &R::unsupportDecoderErrors, "cannot locate decoder for payload type 99"},
        {Group::rxDecodeFailed, &R::decoderFailures, "cannot decode payload"},
        {Group::rxNoPoolPacket, &R::inboundRtpPacketAllocationFailures, "cannot allocate RTP packet"},
        {Group::rxLoadFailed, &R::inboundRtpPacketLoadFailures, "cannot load RTP packet"},
        {Group::rxDecoderStartFailed, &R::decoderStartFailures, "cannot start decoder"},
        {Group::rxLate, &R::latePacketsDiscarded, "late packet discarded"},
        {Group::rxInsertionFailed, &R::jitterBufferInsertionFailures, "jitter buffer insertion failure"},
        {Group::rxPresenceUnreadable, &R::presenceDeserializationFailures, "failed to deserialize presence data"},
        {Group::rxSourceIgnored, nullptr, nullptr},
        // A refused source asks again with its next packet; its refusal has a line of its own for
        // the process, not one for each group.
        {Group::rxNoProcessor, &R::inboundRtpProcessorAllocationFailures, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A fresh group each time, so that every error is the first within the report interval,
        // and 30 s on, past the process's interval for the line.
        ReceivingGroup* group = t.add(audioGroup("A" + std::to_string(n++)));
        t.subscriber.clear();
        log.logger.clear();
        // The group's id has already advanced n, so the first case runs at 30000 and the second at
        // 60000. Each step is exactly one interval, just enough for the process-wide line to come
        // out again.
        const int64_t now = 30000 * n;
        t.run([&] { group->accountInboundResult(c.result, 77, 99, now); });
        const R& report = group->getHealthReport();
        const std::vector<std::string> lines = log.logger.texts(ILogger::levelError, "Group");
        // Comparing against a default report covers more than the counters: the id and the time of
        // the last error must be untouched as well.
        if (c.counter == nullptr) {
            EXPECT_EQ(report, R{}) << c.result;
            EXPECT_TRUE(lines.empty()) << c.result;
            EXPECT_TRUE(t.events("onGroupHealthReport").empty()) << c.result;
            continue;
        }
        EXPECT_EQ(report.*(c.counter), 1u) << c.result;
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty()) << c.result;
            EXPECT_TRUE(t.events("onGroupHealthReport").empty()) << c.result;
            continue;
        }
        // Starts from an empty report and sets only what one error should change, so an error that
        // also raised a second counter would fail the comparison.
        R expected;
        expected.id = group->getId();
        expected.lastErrorTs = static_cast<uint64_t>(now);
        expected.*(c.counter) = 1;
        EXPECT_EQ(report, expected) << c.result;
        // Must be fatal, because the next check reads the first element.
        ASSERT_EQ(lines.size(), 1u) << c.result;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        const auto reports = t.events("onGroupHealthReport");
        ASSERT_EQ(reports.size(), 1u) << c.result;
        // The event text is built from the expected report with the product's own JSON builder, so
        // this pins the content of the report and not the layout of the JSON.
        EXPECT_EQ(reports[0], "onGroupHealthReport|" + group->getId() + "|"
                                  + ConfigurationObjects::buildGroupHealthReportJson(expected) + "|");
    }
}

// The interval limits lines and reports but not counting. The errors at 1000 and 30999 are 29999
// ms apart, one short of the interval, so the second raises the counter and moves the time of the
// last error without being announced.
TEST(GroupReceiveAccounting, ErrorsWithinThirtySecondsGiveOneLineAndOneReport)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    ReceivingGroup* group = t.add(audioGroup("A"));
    t.run([&] {
        group->accountInboundResult(Group::rxNotRtp, 3, 0, 1000);
        group->accountInboundResult(Group::rxNotRtp, 3, 0, 30999);
    });
    EXPECT_EQ(group->getHealthReport().notRtpErrors, 2u);
    EXPECT_EQ(group->getHealthReport().lastErrorTs, 30999u);
    EXPECT_EQ(log.logger.texts(ILogger::levelError, "Group").size(), 1u);
    EXPECT_EQ(t.events("onGroupHealthReport").size(), 1u);

    // At 30 s after the first line the next error is reported again.
    t.run([&] { group->accountInboundResult(Group::rxLate, 3, 0, 31000); });
    EXPECT_EQ(log.logger.texts(ILogger::levelError, "Group").size(), 2u);
    EXPECT_EQ(t.events("onGroupHealthReport").size(), 2u);
}

// A sender reaches as many groups as it likes with junk: the process logs one line for the interval
// and says how many it held back, while each group still reports its own errors to the host.
TEST(GroupReceiveAccounting, ErrorsOfManyGroupsShareTheProcesssLine)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    std::vector<ReceivingGroup*> groups;
    for (int n = 0; n < 5; ++n)
        groups.push_back(t.add(audioGroup("J" + std::to_string(n))));
    // All five errors carry the same time, so only the first group's error can produce the line.
    // The reports to the host are limited for each group on its own, and so all five come out.
    t.run([&] {
        for (ReceivingGroup* group : groups)
            group->accountInboundResult(Group::rxNotRtp, 3, 0, 1000);
    });
    EXPECT_EQ(log.logger.texts(ILogger::levelError, "Group").size(), 1u);
    EXPECT_EQ(t.events("onGroupHealthReport").size(), groups.size());
    for (ReceivingGroup* group : groups)
        EXPECT_EQ(group->getHealthReport().notRtpErrors, 1u) << group->getId();

    // This is exactly 30000 ms after the printed line. Five errors with one printed leave four
    // held back, the number the new line has to state.
    t.run([&] { groups[0]->accountInboundResult(Group::rxNotRtp, 3, 0, 31000); });
    const std::vector<std::string> lines = log.logger.texts(ILogger::levelError, "Group");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("not RTP (4 similar lines held back)"), std::string::npos) << lines[1];
}

// Sends malformed or unwanted datagrams through the whole path and checks that each is refused for
// the right reason. The totals at the end separate three things: traffic, traffic errors and the
// health report.
TEST(GroupReceivePath, PacketsThePathRefusesAreCountedByResult)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    nlohmann::json config = audioGroup("A");
    // With loopback off, a packet carrying the group's own transmit SSRC is dropped; that SSRC is
    // set directly below.
    config["allowLoopback"] = false;
    ReceivingGroup* group = t.add(config);
    group->ownTx.ssrc = 0x0BADF00D;

    // Payload type 123 is ignored only together with SSRC 0, as the last check shows by changing
    // nothing but the SSRC.
    Rtp cas;
    cas.pt = 123;
    cas.ssrc = 0;
    cas.ts = 0;
    Rtp casFromSource = cas;
    casFromSource.ssrc = 1;
    Rtp loopback;
    loopback.ssrc = 0x0BADF00D;
    // No decoder belongs to payload type 50, so this packet passes the header checks and fails
    // only at the choice of a decoder.
    Rtp unknownType;
    unknownType.pt = 50;
    unknownType.payload = {1, 2, 3};
    // The packet is 12 + 3 = 15 bytes long, while two contributing sources alone would need 12 + 8
    // = 20. The header therefore points past the end and the packet must count as not RTP.
    Bytes twoCsrcs = build(unknownType);
    twoCsrcs[0] = 0x92; // two contributing sources and an extension, cut short

    struct Case {
        const char* name;
        Bytes datagram;
        int32_t result;
    };
    const Case cases[] = {
        {"short", {0x80, 0, 0}, Group::rxNotRtp},
        {"version 1", {0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, Group::rxNotRtp},
        {"csrcs beyond the end", twoCsrcs, Group::rxNotRtp},
        {"CAS", build(cas), Group::rxIgnored},
        {"own SSRC", build(loopback), Group::rxIgnored},
        {"no decoder", build(unknownType), Group::rxNoDecoder},
    };
    uint64_t packets = 0, bytes = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(t.receive(group, c.datagram), c.result) << c.name;
        ++packets;
        bytes += c.datagram.size();
    }
    // Refused packets still count as traffic, with their full datagram size. None of them raises
    // the traffic error count; the reasons appear in the health report, with three rows of the
    // table not being RTP and one lacking a decoder.
    EXPECT_EQ(group->getRxTraffic().packets, packets);
    EXPECT_EQ(group->getRxTraffic().bytes, bytes);
    EXPECT_EQ(group->getRxTraffic().errors, 0u);
    EXPECT_EQ(group->getHealthReport().notRtpErrors, 3u);
    EXPECT_EQ(group->getHealthReport().unsupportDecoderErrors, 1u);
    // Payload type 123 from a real source is audio like any other.
    EXPECT_NE(t.receive(group, build(casFromSource)), Group::rxIgnored);
}

// Each condition is switched off alone while the other holds, so neither can hide a missing check
// of the other. The last step repeats the same datagram with both restored, which shows that the
// state and not the content caused the refusals.
TEST(GroupReceivePath, NothingIsProcessedUnlessJoinedConnectedAndNotLeaving)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    // A raw group reports a processed datagram to the host, so the absence of that event proves
    // that processing stopped early.
    ReceivingGroup* group = t.add(withType(audioGroup("R"), 3));
    const Bytes datagram = text("hello");
    group->connectedForTest = false;
    EXPECT_EQ(t.receive(group, datagram), Group::rxIgnored);
    group->connectedForTest = true;
    group->joinedForTest = false;
    EXPECT_EQ(t.receive(group, datagram), Group::rxIgnored);
    EXPECT_TRUE(t.events("onGroupRawReceived").empty());
    // Counted as traffic, not as errors.
    EXPECT_EQ(group->getRxTraffic().packets, 2u);
    EXPECT_EQ(group->getHealthReport(), ConfigurationObjects::GroupHealthReport{});

    group->joinedForTest = true;
    EXPECT_EQ(t.receive(group, datagram), Group::rxProcessed);
    EXPECT_EQ(t.events("onGroupRawReceived"), (std::vector<std::string>{"onGroupRawReceived|R|hello|"}));
}

// The admission drops the exact five bytes "275RR" and nothing longer. One more byte makes an
// ordinary datagram: the audio group counts it and then finds it too short for an RTP header.
TEST(GroupReceiveAdmission, RangerPacketsAreDroppedBeforeCountingAndEmptyOnesWarned)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    ReceivingGroup* audio = t.add(audioGroup("A"));
    t.admit(audio, text("275RR"));
    EXPECT_EQ(audio->getRxTraffic().packets, 0u);
    t.admit(audio, text("275RRx"));
    EXPECT_EQ(audio->getRxTraffic().packets, 1u);
    EXPECT_EQ(audio->getHealthReport().notRtpErrors, 1u);
    // An empty datagram is a third case: it is neither counted as traffic nor passed on, but
    // leaves a warning.
    t.admit(audio, {});
    EXPECT_EQ(audio->getRxTraffic().packets, 1u);
    EXPECT_EQ(linesWith(log.logger, ILogger::levelWarning, "no data in inbound packet"), 1);

    // A raw group hands "275RRx" on whole and drops "275RR" too.
    ReceivingGroup* raw = t.add(withType(audioGroup("R"), 3));
    t.admit(raw, text("275RR"));
    t.admit(raw, text("275RRx"));
    EXPECT_EQ(t.events("onGroupRawReceived"), (std::vector<std::string>{"onGroupRawReceived|R|275RRx|"}));
}

// With a loss of 100 percent the outcome does not depend on chance, so exact numbers can be
// expected.
TEST(GroupReceiveAdmission, ConfiguredLossOfAHundredDropsEverything)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    nlohmann::json lossy = withType(audioGroup("L"), 3);
    lossy["rxImpairment"] = {{"lossPercentage", 100}};
    ReceivingGroup* dropping = t.add(lossy);
    // An unimpaired group fed in the same rounds shows that the loss setting acts on its own group
    // only.
    ReceivingGroup* clean = t.add(withType(audioGroup("C"), 3));
    for (int i = 0; i < 20; ++i) {
        t.admit(dropping, text("x"));
        t.admit(clean, text("y"));
    }
    // Loss is applied before traffic is counted, hence zero packets. Its warning is not held back
    // like the lines a sender can cause: twenty drops give twenty lines.
    EXPECT_EQ(dropping->getRxTraffic().packets, 0u);
    EXPECT_EQ(clean->getRxTraffic().packets, 20u);
    EXPECT_EQ(log.logger.count(ILogger::levelWarning, "Group", "enforced rx loss impairment - dropping packet"), 20);
}

// A jitter impairment holds each datagram back on a timer. Sleeping it out on the receive thread
// stalled every group that thread reads for: with delays of up to 23 days a sleeping admission
// would not come back for weeks.
TEST(GroupReceiveAdmission, JitterHoldsDatagramsBackWithoutStallingTheReceiveThread)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    nlohmann::json held = withType(audioGroup("J"), 3);
    // 2000000000 ms is about 23.1 days (2000000000 / 86400000). The setting is an upper limit for
    // the delay, so the final check tolerates one datagram that happened to get a short one.
    held["rxImpairment"] = {{"jitterMs", 2000000000}};
    ReceivingGroup* stalled = t.add(held);
    nlohmann::json brief = withType(audioGroup("B"), 3);
    // A few milliseconds at most, so this group shows that held datagrams do arrive in the end.
    brief["rxImpairment"] = {{"jitterMs", 5}};
    ReceivingGroup* jittery = t.add(brief);
    ReceivingGroup* clean = t.add(withType(audioGroup("C"), 3));
    for (int i = 0; i < 10; ++i) {
        t.admit(stalled, text("x"));
        t.admit(jittery, text("y"));
        t.admit(clean, text("z"));
    }
    // In each round the clean group is served after the two delayed ones, so ten packets at this
    // point show that their delays did not hold up this thread.
    EXPECT_EQ(clean->getRxTraffic().packets, 10u);
    // Held datagrams arrive once their delay has passed, all of them.
    EXPECT_TRUE(eventually([&] {
        // The counter is read on the main queue, where the delayed packets are processed, and
        // polled because their timers fire at no fixed moment.
        std::uint64_t packets = 0;
        t.run([&] { packets = jittery->getRxTraffic().packets; });
        return packets == 10u;
    }));
    // Those held for days are still waiting, and go with the engine's stop.
    EXPECT_LE(stalled->getRxTraffic().packets, 1u);
}

TEST(GroupReceivePath, RawGroupsReportBytesUnlessPacketEventsAreOff)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    ReceivingGroup* raw = t.add(withType(audioGroup("R"), 3));
    nlohmann::json quietConfig = withType(audioGroup("Q"), 3);
    // Only the event is suppressed: the datagram still counts as processed, so the result alone
    // would not reveal the setting.
    quietConfig["disablePacketEvents"] = true;
    ReceivingGroup* quiet = t.add(quietConfig);
    EXPECT_EQ(t.receive(raw, text("abc")), Group::rxProcessed);
    EXPECT_EQ(t.receive(quiet, text("abc")), Group::rxProcessed);
    EXPECT_EQ(t.events("onGroupRawReceived"), (std::vector<std::string>{"onGroupRawReceived|R|abc|"}));
}

// A raw group is used because it reports the decrypted bytes unchanged, so the event shows
// directly whether decryption gave back the original text.
TEST(GroupReceivePath, EncryptedGroupsDecryptAndCountWhatDoesNotDecrypt)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    nlohmann::json config = withType(audioGroup("E"), 3);
    config["cryptoPassword"] = "00112233445566778899aabbccddeeff";
    ReceivingGroup* group = t.add(config);

    const Bytes clear = text("secret words");
    // Encryption may lengthen the data, so the buffer has 64 bytes to spare and is cut to the
    // returned length afterwards. Leftover bytes would become part of the datagram and spoil it.
    Bytes sealed(clear.size() + 64);
    size_t sealedLength = 0;
    // The group's own encryptor seals the text, so both sides use the key made from the same
    // config. It runs on the main queue like other work on the group.
    t.run(
        [&] { sealedLength = group->getCrypto().encryptor()->process(clear.data(), clear.size(), 0, sealed.data()); });
    // A length of zero means there is nothing to send, so the test ends here instead of going on
    // with an empty datagram.
    ASSERT_GT(sealedLength, 0u);
    sealed.resize(sealedLength);
    EXPECT_EQ(t.receive(group, sealed), Group::rxProcessed);
    EXPECT_EQ(t.events("onGroupRawReceived"), (std::vector<std::string>{"onGroupRawReceived|E|secret words|"}));

    // Plain text sent to an encrypted group is refused and not passed on as it is. It has 17
    // characters, the size the log line must give.
    EXPECT_EQ(t.receive(group, text("not sealed at all")), Group::rxDecryptionFailed);
    EXPECT_EQ(group->getHealthReport().decryptionErrors, 1u);
    EXPECT_EQ(linesWith(log.logger, ILogger::levelError, "failed to decrypt inbound packet of 17 bytes"), 1);
}

// Event packets do not reach a decoder; they are turned into JSON and reported as a blob. The
// configured payload id is what marks them, and a payload that does not fit the four-byte event
// format sends the packet down the ordinary audio path.
TEST(GroupReceivePath, TelephoneEventsBecomeOneBlobOfPayloadTypeSix)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    nlohmann::json config = audioGroup("D");
    config["rfc4733RtpPayloadId"] = 101;
    ReceivingGroup* group = t.add(config);

    Rtp events;
    events.pt = 101;
    events.ssrc = 7;
    events.seq = 9;
    events.ts = 1000;
    events.marker = true;
    // One event of four bytes: id 0x0a is 10, 0x8a holds the end bit 0x80 and volume 10, and
    // 0x0320 is a duration of 800.
    events.payload = {0x0a, 0x8a, 0x03, 0x20};
    EXPECT_EQ(t.receive(group, build(events)), Group::rxProcessed);
    const std::string json = R"([{"duration":800,"end":true,"id":10,"reserved":0,"volume":10}])";
    // The size is the length of the JSON text handed to the host and not that of the four received
    // bytes. Source, target and transaction are empty because an event packet carries no routing.
    const nlohmann::json info = {
        {"payloadType", 6},    {"rtpHeader", {{"marker", true}, {"pt", 101}, {"seq", 9}, {"ssrc", 7}, {"ts", 1000}}},
        {"size", json.size()}, {"source", ""},
        {"target", ""},        {"txnId", ""},
        {"txnTimeoutSecs", 0}};
    const auto blobs = t.events("onGroupBlobReceived");
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0], "onGroupBlobReceived|D|" + info.dump() + "|" + json + "|");

    // Three payload bytes are not an event: the packet goes on as audio (no decoder for 101).
    events.payload = {0x0a, 0x8a, 0x03};
    EXPECT_EQ(t.receive(group, build(events)), Group::rxNoDecoder);
    // The count is unchanged, which shows that the rejected payload produced no second blob.
    EXPECT_EQ(t.events("onGroupBlobReceived").size(), 1u);
}

// A payload type belongs to the application only while it is registered. The same packet is sent
// before and after the removal, so the registration alone decides between the event and the
// missing decoder.
TEST(GroupReceivePath, ApplicationPayloadTypesGoToTheHostWithTheirHeader)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    ReceivingGroup* group = t.add(audioGroup("P"));
    t.run([&] { group->registerRtpPayloadId(96); });
    Rtp app;
    app.pt = 96;
    app.ssrc = 5;
    app.seq = 6;
    app.ts = 7;
    app.payload = text("app");
    EXPECT_EQ(t.receive(group, build(app)), Group::rxProcessed);
    // The expected header text has its keys in alphabetical order because the JSON library sorts
    // them.
    EXPECT_EQ(
        t.events("onGroupRtpReceived"),
        (std::vector<std::string>{R"(onGroupRtpReceived|P|{"marker":false,"pt":96,"seq":6,"ssrc":5,"ts":7}|app|)"}));

    // Once removed, type 96 is treated as audio again, and no decoder is known for it.
    t.run([&] { group->unregisterRtpPayloadId(96); });
    EXPECT_EQ(t.receive(group, build(app)), Group::rxNoDecoder);
    EXPECT_EQ(t.events("onGroupRtpReceived").size(), 1u);
}

// All five packets give the same result, processed, whoever they are meant for. Only the events
// and the warning tell the cases apart: two blobs are reported, two for another node vanish, and
// one has no bytes.
TEST(GroupReceivePath, BlobsForThisNodeOrEveryNodeAreReportedOthersConsumedSilently)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    ReceivingGroup* audio = t.add(audioGroup("A"));
    ReceivingGroup* presence = t.add(withType(audioGroup("P"), 2));
    const uint8_t* me = t.engine->getNodeIdBytes();
    uint8_t other[16];
    // Flipping the bits of one byte gives an id that is certain to differ from this node's,
    // whatever that id is.
    std::memcpy(other, me, 16);
    other[0] ^= 0xff;
    std::string sourceText;
    // The same bytes that blobRouting writes as the source, needed here to form the text expected
    // in the events.
    const uint8_t source[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    Utils::formatUuid(source, sourceText);
    std::string meText;
    Utils::formatUuid(me, meText);
    const std::string zeroText = "{00000000-0000-0000-0000-000000000000}";

    Rtp toMe;
    // Payload type 66 together with an extension of profile 0x0779 marks an RTP packet as a blob;
    // the routing travels in that extension.
    toMe.pt = 66;
    toMe.seq = 2;
    toMe.ts = 3;
    toMe.ssrc = 4;
    toMe.extension = extension(0x0779, blobRouting(12, me));
    toMe.payload = text("blob!");
    Rtp toOther = toMe;
    toOther.extension = extension(0x0779, blobRouting(12, other));
    // Copied from the blob addressed to this node, so the missing payload is the only reason for
    // the warning.
    Rtp empty = toMe;
    empty.payload.clear();

    EXPECT_EQ(t.receive(audio, build(toMe)), Group::rxProcessed);
    EXPECT_EQ(t.receive(audio, build(toOther)), Group::rxProcessed);
    EXPECT_EQ(t.receive(audio, build(empty)), Group::rxProcessed);
    EXPECT_EQ(linesWith(log.logger, ILogger::levelWarning, "no blob bytes in processAsBlob"), 1);

    // On a presence group the routing body stands at the very start of the datagram, with no RTP
    // header around it. That is why the info expected for this blob has a null header.
    Bytes toAll = blobRouting(7, nullptr);
    const Bytes body = text("presence blob");
    toAll.insert(toAll.end(), body.begin(), body.end());
    Bytes presenceToOther = blobRouting(7, other);
    presenceToOther.insert(presenceToOther.end(), body.begin(), body.end());
    EXPECT_EQ(t.receive(presence, toAll), Group::rxProcessed);
    EXPECT_EQ(t.receive(presence, presenceToOther), Group::rxProcessed);

    const nlohmann::json audioInfo = {
        {"payloadType", 12},  {"rtpHeader", {{"marker", false}, {"pt", 66}, {"seq", 2}, {"ssrc", 4}, {"ts", 3}}},
        {"size", 5},          {"source", sourceText},
        {"target", meText},   {"txnId", ""},
        {"txnTimeoutSecs", 0}};
    // The null target given to blobRouting comes back as the all-zero id, and the size covers the
    // text without the routing in front of it.
    const nlohmann::json presenceInfo = {{"payloadType", 7},     {"rtpHeader", nullptr}, {"size", body.size()},
                                         {"source", sourceText}, {"target", zeroText},   {"txnId", ""},
                                         {"txnTimeoutSecs", 0}};
    EXPECT_EQ(t.events("onGroupBlobReceived"),
              (std::vector<std::string>{"onGroupBlobReceived|A|" + audioInfo.dump() + "|blob!|",
                                        "onGroupBlobReceived|P|" + presenceInfo.dump() + "|presence blob|"}));
}

// Follows one node through its life: the first descriptor discovers it, the second refreshes it,
// and one whose next update equals its own time takes it out.
TEST(GroupReceivePresence, NodesAreDiscoveredRediscoveredAndLeave)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    ReceivingGroup* group = t.add(withType(audioGroup("P"), 2));
    const auto descriptor = [](const std::string& node, uint32_t ts, uint32_t next) {
        return nlohmann::json{{"ts", ts}, {"nextUpdate", next}, {"identity", {{"nodeId", node}}}}.dump();
    };
    // The three descriptors continue each other in time: 100 with the next due at 130, 130 with
    // the next at 160, then 160 with the next at 160, which means leaving.
    const std::string first = descriptor("{n1}", 100, 130);
    const std::string again = descriptor("{n1}", 130, 160);
    const std::string leaves = descriptor("{n1}", 160, 160);
    // A node that was never known can also announce that it leaves. This must neither create an
    // entry nor raise an event, and the event list below would show either.
    EXPECT_EQ(t.receive(group, text(descriptor("{n2}", 100, 100))), Group::rxProcessed); // unknown, leaving
    EXPECT_EQ(t.receive(group, text(first)), Group::rxProcessed);
    EXPECT_EQ(t.receive(group, text(again)), Group::rxProcessed);
    EXPECT_EQ(group->getPresenceNodes().size(), 1u);
    EXPECT_EQ(t.receive(group, text(leaves)), Group::rxProcessed);
    EXPECT_EQ(group->getPresenceNodes().size(), 0u);
    t.drain();
    // The three event names share this prefix, so one pass keeps their order relative to each
    // other, which separate queries by full name would lose.
    std::vector<std::string> nodeEvents;
    for (const std::string& line : t.subscriber.events())
        if (line.rfind("onGroupNode", 0) == 0)
            nodeEvents.push_back(line);
    // The event for the departure carries the last stored descriptor, the one from time 130, and
    // not the one that announced the leaving.
    EXPECT_EQ(nodeEvents, (std::vector<std::string>{"onGroupNodeDiscovered|P|" + first + "|",
                                                    "onGroupNodeRediscovered|P|" + again + "|",
                                                    "onGroupNodeUndiscovered|P|" + again + "|"}));

    EXPECT_EQ(t.receive(group, text("{not json")), Group::rxPresenceUnreadable);
    EXPECT_EQ(group->getHealthReport().presenceDeserializationFailures, 1u);
}

// Node ids come from the sender, so the table has a fixed limit. Ten nodes too many must leave it
// exactly full with a single warning, while nodes already inside are still updated.
TEST(GroupReceivePresence, SpoofedNodesStopAtTheCapWithOneWarning)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    ReceivingGroup* group = t.add(withType(audioGroup("P"), 2));
    t.run([&] {
        // The whole flood runs inside one task, which avoids waiting for the queue once for each
        // of the many datagrams.
        for (size_t i = 0; i < Group::maxPresenceNodes + 10; ++i) {
            const std::string d =
                nlohmann::json{{"ts", 1}, {"nextUpdate", 1000000}, {"identity", {{"nodeId", "n" + std::to_string(i)}}}}
                    .dump();
            RefPtr<ReferencedBuffer> buffer =
                RefPtr<ReferencedBuffer>::adopt(t.engine->allocatePacketBuffer(d.data(), d.size()));
            group->processInboundPacket(0, buffer.get());
        }
    });
    EXPECT_EQ(group->getPresenceNodes().size(), Group::maxPresenceNodes);
    EXPECT_EQ(linesWith(log.logger, ILogger::levelWarning, "presence node table full"), 1);
    // Known nodes still refresh.
    const std::string known = nlohmann::json{{"ts", 2}, {"nextUpdate", 9}, {"identity", {{"nodeId", "n0"}}}}.dump();
    // Forgets the events of the flood, so that the count below belongs to the refresh alone.
    t.subscriber.clear();
    EXPECT_EQ(t.receive(group, text(known)), Group::rxProcessed);
    EXPECT_EQ(t.events("onGroupNodeRediscovered").size(), 1u);
}

// Checks the number printed with a repeated warning. The manual clock moves only when told to, so
// the whole first batch falls into one interval.
TEST(GroupReceivePresence, TheNextFullTableLineSaysHowManyWereHeldBack)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ManualClock clock; // outlives the engine, whose tasks read it
    ReceiveFixture t(dir);
    ReceivingGroup* group = t.add(withType(audioGroup("P"), 2));
    t.run([&] { group->setClockForTesting(&clock); });
    // Runs on across calls, so each new batch consists of ids the table has not seen; a repeated
    // id would refresh an entry and not be refused.
    size_t next = 0;
    const auto newNodes = [&](size_t count) {
        t.run([&] {
            for (size_t i = 0; i < count; ++i, ++next) {
                const std::string d = nlohmann::json{{"ts", 1},
                                                     {"nextUpdate", 1000000},
                                                     {"identity", {{"nodeId", "n" + std::to_string(next)}}}}
                                          .dump();
                RefPtr<ReferencedBuffer> buffer =
                    RefPtr<ReferencedBuffer>::adopt(t.engine->allocatePacketBuffer(d.data(), d.size()));
                group->processInboundPacket(0, buffer.get());
            }
        });
    };
    newNodes(Group::maxPresenceNodes + 8); // the first refusal is said, seven are held back
    // Moves on by exactly the interval, the earliest time at which the warning may come again. The
    // one further refusal below then prints it, together with the seven that stayed silent.
    clock += Group::tableFullWarningIntervalMs;
    newNodes(1);
    const std::vector<std::string> lines = log.logger.texts(ILogger::levelWarning, "Group");
    std::vector<std::string> full;
    for (const std::string& line : lines)
        if (line.find("presence node table full") != std::string::npos)
            full.push_back(line);
    // Fatal because both elements are read next. The first line must not mention held-back lines,
    // since nothing came before it.
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[0].find("held back"), std::string::npos) << full[0];
    EXPECT_NE(full[1].find("new nodes are not recorded (7 similar lines held back)"), std::string::npos) << full[1];
}

// A sender reaches as many groups as it likes: each line it can cause on a group comes out once an
// interval for the whole process, and the next one says how many were held back over all groups.
TEST(GroupReceiveLines, ASenderOverManyGroupsGetsOneLineOfEachKindAnInterval)
{
    uint32_t next = 0; // fresh node ids and SSRCs
    const auto presenceNode = [&next] {
        return text(
            nlohmann::json{{"ts", 1}, {"nextUpdate", 1000000}, {"identity", {{"nodeId", "n" + std::to_string(next++)}}}}
                .dump());
    };
    // A sender report and a source description naming a fresh SSRC.
    const auto rtcpName = [&next] {
        // Starts at 0x10000 and grows, so each report names an SSRC the table does not know. That
        // keeps the entries clear of the sender's SSRC 9.
        const uint32_t ssrc = 0x10000 + next++;
        // The sender report states a length of 6, which means 6 + 1 = 7 words or 28 bytes;
        // resizing fills the rest with zeros.
        Bytes compound = {0x80, 200, 0, 6, 0, 0, 0, 9};
        compound.resize(28, 0);
        // One chunk with a stated length of 2, so 3 words or 12 bytes: the header, the SSRC, and a
        // one-character name closed by a zero byte.
        const Bytes sdes = {0x81,
                            202,
                            0,
                            2,
                            static_cast<uint8_t>(ssrc >> 24),
                            static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8),
                            static_cast<uint8_t>(ssrc),
                            1,
                            1,
                            'x',
                            0};
        compound.insert(compound.end(), sdes.begin(), sdes.end());
        return compound;
    };
    // The null target addresses this node among all others. A blob for someone else would be
    // dropped before its missing bytes were noticed.
    Rtp emptyBlob;
    emptyBlob.pt = 66;
    emptyBlob.extension = extension(0x0779, blobRouting(12, nullptr));

    // What a sender sends a group for one line: for a table, as many new entries as fill it, and one.
    using Send = std::function<void(ReceiveFixture&, ReceivingGroup*)>;
    // The number of groups is 200 where one datagram causes the line and 24 where a table has to
    // be filled first in each group, which costs far more packets.
    struct Case {
        const char* name;
        int type; // of the groups
        size_t groups;
        Send send;
        const char* line;
    };
    const Case cases[] = {
        {"empty datagram", 1, 200, [](ReceiveFixture& t, ReceivingGroup* g) { t.admit(g, {}); },
         "no data in inbound packet"},
        {"blob without bytes", 1, 200,
         [&](ReceiveFixture& t, ReceivingGroup* g) { EXPECT_EQ(t.receive(g, build(emptyBlob)), Group::rxProcessed); },
         "no blob bytes in processAsBlob"},
        {"presence node table full", 2, 24,
         [&](ReceiveFixture& t, ReceivingGroup* g) {
             // Already on the main queue inside this task, hence receiveNow. The loop fills the
             // table and the call after it is the one refused. When the same group is used again
             // its table is still full, so only that refused call remains.
             t.run([&] {
                 while (g->getPresenceNodes().size() < Group::maxPresenceNodes)
                     t.receiveNow(g, presenceNode());
                 t.receiveNow(g, presenceNode());
             });
         },
         "presence node table full"},
        {"rtcp name table full", 1, 24,
         [&](ReceiveFixture& t, ReceivingGroup* g) {
             // The context value 1 makes the group read the datagram as RTCP. Filling the table
             // causes no line; the single name beyond its capacity does.
             t.run([&] {
                 while (g->getRtcpCnames().size() < RtcpCnameTable::kDefaultCapacity)
                     t.receiveNow(g, rtcpName(), 1);
                 t.receiveNow(g, rtcpName(), 1);
             });
         },
         "rtcp cname table full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        ManualClock clock; // outlives the engine, whose tasks read it
        ReceiveFixture t(dir);
        std::vector<ReceivingGroup*> groups;
        for (size_t n = 0; n < c.groups; ++n) {
            groups.push_back(t.add(withType(audioGroup("G" + std::to_string(n)), c.type)));
            t.run([&] { groups.back()->setClockForTesting(&clock); });
        }
        // Reads all lines logged since the case began, so the count goes from one to two and does
        // not start again for the second round.
        const auto lines = [&] {
            t.drain();
            std::vector<std::string> out;
            for (const std::string& line : log.logger.texts(ILogger::levelWarning, "Group"))
                if (line.find(c.line) != std::string::npos)
                    out.push_back(line);
            return out;
        };
        for (ReceivingGroup* group : groups)
            c.send(t, group);
        const std::vector<std::string> first = lines();
        EXPECT_EQ(first.size(), 1u);
        // A plain check with continue in place of ASSERT lets the remaining cases run, and it
        // protects the element access below.
        if (first.size() != 1)
            continue;
        EXPECT_EQ(first[0].find("held back"), std::string::npos) << first[0];

        // After one full interval a single group sends again. That is enough to print the line,
        // with the count gathered over all groups.
        clock += LogThrottle::defaultIntervalMs;
        c.send(t, groups.back());
        const std::vector<std::string> both = lines();
        EXPECT_EQ(both.size(), 2u);
        // One group's line was printed and the others' were held back: 199 for 200 groups, 23 for
        // 24.
        const std::string heldBack = "(" + std::to_string(c.groups - 1) + " similar lines held back)";
        EXPECT_NE(both.back().find(heldBack), std::string::npos) << both.back();
    }
}

// A source's lines (late packets, a switch of codec, concealment that fails) likewise: one of each
// kind an interval for all the sources of every group.
TEST(GroupReceiveLines, ASourcesLinesAreHeldForTheProcessByKind)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ManualClock clock;
    ReceiveFixture t(dir);
    std::vector<ReceivingGroup*> groups;
    for (int n = 0; n < 200; ++n) {
        groups.push_back(t.add(audioGroup("S" + std::to_string(n))));
        t.run([&] { groups.back()->setClockForTesting(&clock); });
    }
    using ReceiveLine = IInboundRtpProcessorHost::ReceiveLine;
    // A null return means the line is held back. Otherwise the returned text is a note to append
    // to the line, empty when nothing has been suppressed since the last one.
    const auto admitted = [&](ReceiveLine kind, std::vector<std::string>& notes) {
        t.run([&] {
            for (ReceivingGroup* group : groups)
                if (const char* note = group->admitReceiveLine(kind))
                    notes.push_back(note);
        });
    };
    // The enumerator count ends the list, so a new kind of line is covered without a change here.
    // The clock stands still, so an empty note for each kind shows that no kind uses up another's
    // turn.
    for (size_t k = 0; k < static_cast<size_t>(ReceiveLine::count); ++k) {
        const auto kind = static_cast<ReceiveLine>(k);
        std::vector<std::string> notes;
        admitted(kind, notes);
        EXPECT_EQ(notes, std::vector<std::string>{""}) << k;
    }
    // One step of the clock serves all kinds, since each had its line at the same time. Of the 200
    // requests per kind one was granted, which leaves 199 for the note.
    clock += LogThrottle::defaultIntervalMs;
    for (size_t k = 0; k < static_cast<size_t>(ReceiveLine::count); ++k) {
        std::vector<std::string> notes;
        admitted(static_cast<ReceiveLine>(k), notes);
        EXPECT_EQ(notes, std::vector<std::string>{" (199 similar lines held back)"}) << k;
    }
}

TEST(GroupReceivePath, RtcpSourceDescriptionsNameTheirSource)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    ReceivingGroup* group = t.add(audioGroup("A"));
    // A sender report (28 bytes) followed by a source description with one CNAME chunk.
    Bytes compound = {0x80, 200, 0, 6, 0, 0, 0, 9};
    // A stated length of 6 means 7 words, 28 bytes, so the source description begins exactly where
    // the report ends.
    compound.resize(28, 0);
    const std::string cname = "alice@example";
    // The length field stays 0 until the size is known. The chunk is for SSRC 0x3039, followed by
    // item type 1 and the length of the name.
    Bytes sdes = {0x81, 202, 0, 0, 0, 0, 0x30, 0x39, 1, static_cast<uint8_t>(cname.size())};
    sdes.insert(sdes.end(), cname.begin(), cname.end());
    // A zero byte ends the item list, then the chunk is padded to whole words: 10 + 13 + 1 = 24
    // bytes need no padding here. The length field holds the words less one, 24 / 4 - 1 = 5.
    sdes.push_back(0);
    sdes.resize((sdes.size() + 3) / 4 * 4, 0);
    sdes[3] = static_cast<uint8_t>(sdes.size() / 4 - 1);
    compound.insert(compound.end(), sdes.begin(), sdes.end());

    EXPECT_EQ(t.receive(group, compound, 1), Group::rxProcessed);
    const RtcpCnameTable::Entry* entry = group->getRtcpCnames().find(0x3039);
    // The entry is dereferenced next, so a missing one has to stop the test.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->text(), cname);

    // A description whose length runs past the datagram changes nothing.
    Bytes broken = sdes;
    // Claims (40 + 1) * 4 = 164 bytes where only 24 are present. The SSRC becomes 0x303a, so a
    // name taken over by mistake would show under a new key and could not be confused with the
    // valid entry.
    broken[3] = 40;
    broken[7] = 0x3a;
    EXPECT_EQ(t.receive(group, broken, 1), Group::rxProcessed);
    EXPECT_EQ(group->getRtcpCnames().find(0x303a), nullptr);
    EXPECT_EQ(group->getHealthReport(), ConfigurationObjects::GroupHealthReport{});
}

// A higher remote priority ends the own transmission in either mode. At equal priority only half
// duplex yields, and then by comparing SSRC first and sequence second, with a full tie also
// yielding.
TEST(GroupReceiveArbitration, OwnTransmissionYieldsToHigherOrAlgorithmicallyLargerTalkers)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    // The two priorities in the detail stay 0 when the pair of SSRC and sequence decided; they are
    // filled in only when priority did.
    struct Case {
        const char* name;
        bool fdx;
        bool transmitting;
        uint8_t mine;
        uint8_t remote;
        uint32_t ssrc; // own SSRC is 1000, own last sequence 50
        uint16_t seq;
        bool aborted;
        int32_t localInDetail;
        int32_t remoteInDetail;
        bool algorithmic;
    };
    // The own pair is (1000, 50). A remote (1000, 51) is larger and wins, while (999, 65535) loses
    // in spite of its high sequence because the SSRC is compared first.
    const Case cases[] = {
        {"half duplex, higher remote", false, true, 3, 4, 1, 1, true, 3, 4, false},
        {"half duplex, lower remote", false, true, 3, 2, 5000, 1, false, 0, 0, false},
        {"half duplex, equal, larger SSRC", false, true, 3, 3, 1001, 0, true, 0, 0, true},
        {"half duplex, equal, same SSRC larger seq", false, true, 3, 3, 1000, 51, true, 0, 0, true},
        {"half duplex, equal pair", false, true, 3, 3, 1000, 50, true, 0, 0, true},
        {"half duplex, equal, smaller pair", false, true, 3, 3, 1000, 49, false, 0, 0, false},
        {"half duplex, equal, smaller SSRC", false, true, 3, 3, 999, 65535, false, 0, 0, false},
        {"full duplex, equal", true, true, 3, 3, 5000, 1, false, 0, 0, false},
        {"full duplex, higher remote", true, true, 3, 9, 1, 1, true, 3, 9, false},
        {"not transmitting", false, false, 0, 200, 1, 1, false, 0, 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        nlohmann::json config = audioGroup("T" + std::to_string(n++));
        config["txAudio"]["fdx"] = c.fdx;
        ReceivingGroup* group = t.add(config);
        // Filled in order: transmitting, SSRC, last sequence, priority and transmission id. A new
        // group for each case keeps an earlier defeat from influencing the next one.
        group->ownTx = {c.transmitting, 1000, 50, c.mine, 0x0A0B0C0D};
        t.subscriber.clear();
        bool aborted = false;
        t.run([&] { aborted = group->arbitrateAgainstOwnTransmission(c.remote, c.ssrc, c.seq); });
        EXPECT_EQ(aborted, c.aborted) << c.name;
        EXPECT_EQ(group->wasAlgorithmicallyUsurped(), c.algorithmic) << c.name;
        const auto usurped = t.events("onGroupTxUsurpedByPriority");
        // Without a defeat there must be no trace at all, neither an event nor an ended
        // transmission.
        if (!c.aborted) {
            EXPECT_TRUE(usurped.empty()) << c.name;
            EXPECT_TRUE(group->endedWith.empty()) << c.name;
            continue;
        }
        ConfigurationObjects::GroupTxDetail detail;
        detail.id = group->getId();
        detail.status = -6;
        detail.localPriority = c.localInDetail;
        detail.remotePriority = c.remoteInDetail;
        detail.txId = 0x0A0B0C0D;
        EXPECT_EQ(usurped, (std::vector<std::string>{"onGroupTxUsurpedByPriority|" + group->getId() + "|"
                                                     + ConfigurationObjects::buildGroupTxDetailJson(detail)}))
            << c.name;
        // The host is told status -6 in the event, while the transmission itself is ended with
        // status 2, and only once.
        EXPECT_EQ(group->endedWith, (std::vector<int32_t>{2})) << c.name;
    }
}

// Runs the real way in, from a socket to the host's events. The group is made through the engine's
// own calls and not by the fixture, so its connection state is genuine.
TEST(GroupReceiveAdmission, DatagramsOfAJoinedGroupAreCapturedAndReported)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        ReceiveFixture t(dir);
        nlohmann::json config = withType(audioGroup("G1"), 3);
        config["interfaceName"] = "lo";
        config["rxCapture"] = {{"enabled", true}, {"filePrefix", "site1-"}};
        t.engine->createGroup(config.dump().c_str());
        t.engine->joinGroup("G1");
        // Multicast sent before the group is connected would simply be lost, so sending waits for
        // the event.
        ASSERT_TRUE(eventually([&] { return !t.events("onGroupConnected").empty(); }));

        ScopedSocket sender(AF_INET, SOCK_DGRAM);
        // The group listens on the loopback interface, so the sender has to send its multicast out
        // through that interface too.
        ASSERT_TRUE(sendMulticastVia(sender.fd, "127.0.0.1"));
        sockaddr_in to = ipv4Endpoint("239.7.7.7", 7000);
        for (const char* datagram : {"275RR", "first words", "second words"})
            ASSERT_GT(
                sendto(sender.fd, datagram, std::strlen(datagram), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        // Only two events are awaited for three datagrams, because the first is dropped at the
        // admission and never reported.
        ASSERT_TRUE(eventually([&] { return t.events("onGroupRawReceived").size() >= 2; }));
        EXPECT_EQ(t.events("onGroupRawReceived"), (std::vector<std::string>{"onGroupRawReceived|G1|first words|",
                                                                            "onGroupRawReceived|G1|second words|"}));

        // Every datagram is captured as received, the ranger packet included.
        t.engine->leaveGroup("G1");
        // The capture file is read next, so the work queued by leaving has to be finished first.
        t.drain();
        std::ifstream file(dir.path("data") + "/capture/G1/site1-rx.pcap", std::ios::binary);
        // A capture file holds the datagrams byte for byte, so searching the raw content is enough
        // and no parsing is needed.
        const std::string captured((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        for (const char* datagram : {"275RR", "first words", "second words"})
            EXPECT_NE(captured.find(datagram), std::string::npos) << datagram;
    });
}

namespace {

// A G.711 packet of one source, with a talker header when flags, priority, alias or tag are given.
Bytes talkerPacket(uint32_t ssrc, uint16_t seq, uint16_t flags = 0, uint8_t priority = 0, const char* alias = nullptr,
                   uint16_t specializer = 0, uint16_t tag = 0, bool withPayload = true)
{
    Rtp r;
    r.pt = 0;
    r.ssrc = ssrc;
    r.seq = seq;
    // The timestamp advances by 160 for each packet, matching the 160 payload bytes, so sequence 3
    // has timestamp 480. Deriving it from the sequence keeps packets of one source consistent.
    r.ts = 160u * seq;
    unsigned char prepared[HeaderExtensions::aliasLength];
    // The alias field is prepared even without an alias; whether it goes into the header is
    // decided by the flags below.
    HeaderExtensions::prepareAlias(alias == nullptr ? "" : alias, specializer != 0, specializer, prepared);
    // A tag of 0 stands for no sub-channel, so the flag is set only for other values.
    uint8_t xflags =
        (alias != nullptr ? HeaderExtensions::hasAlias : 0) | (tag != 0 ? HeaderExtensions::hasSubChannelTag : 0);
    unsigned char body[HeaderExtensions::maxTalkerHeaderLength] = {};
    // The builder returns how many bytes it used, and only those are wrapped; the extension helper
    // pads them to whole words under profile 0x0778, which differs from that of blobs.
    const size_t n =
        HeaderExtensions::buildEngineHeaderExtension(flags, priority, xflags, body, prepared, nullptr, tag, 0);
    r.extension = extension(0x0778, Bytes(body, body + n));
    if (withPayload)
        r.payload.assign(160, 0x55);
    return build(r);
}

} // namespace

// Sends several sources through one group and checks what it makes of them: start of reception,
// talker list, sub-channel filter, receive mute and error counts. Each source uses an SSRC of its
// own and needs two packets before it is accepted.
TEST(GroupReceiveAudio, TheGroupReactsToWhatItsSourcesReport)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    nlohmann::json config = audioGroup("A");
    config["specializerAffinities"] = {7};
    ReceivingGroup* group = t.add(config);

    // A new source's first packet waits on probation for the next, which proves it; then the first
    // accepted packet starts reception once, and the talker is reported.
    EXPECT_EQ(t.receive(group, talkerPacket(0x100, 1, 0, 2, "ANN")), Group::rxOnProbation);
    // A source on probation must stay invisible to the host, since a single stray packet could
    // otherwise start reception.
    EXPECT_TRUE(t.events("onGroupRxStarted").empty());
    EXPECT_EQ(t.receive(group, talkerPacket(0x100, 2, 0, 2, "ANN")), Group::rxProcessed);
    EXPECT_EQ(t.events("onGroupRxStarted").size(), 1u);
    EXPECT_TRUE(group->isRxActive());
    EXPECT_EQ(group->getMaxRxPriority(), 2);
    const auto talkers = t.events("onGroupRxSpeakersChanged");
    ASSERT_EQ(talkers.size(), 1u);
    EXPECT_NE(talkers[0].find("ANN"), std::string::npos);

    // A packet of another sub-channel is dropped without counting anything.
    EXPECT_EQ(t.receive(group, talkerPacket(0x200, 0, 0, 0, "TAGGED", 0, 9)), Group::rxOnProbation);
    EXPECT_EQ(t.receive(group, talkerPacket(0x200, 1, 0, 0, "TAGGED", 0, 9)), Group::rxTagMismatch);
    // A packet for another sub-channel is normal traffic, so the mismatch is not an error.
    EXPECT_EQ(group->getRxTraffic().errors, 0u);

    // A talker asking for a receive mute with a listed specializer is muted; an unlisted one is not.
    EXPECT_EQ(t.receive(group, talkerPacket(0x300, 0, HeaderExtensions::flagRxMuteSpc, 0, "SPC", 7)),
              Group::rxOnProbation);
    EXPECT_EQ(t.receive(group, talkerPacket(0x300, 1, HeaderExtensions::flagRxMuteSpc, 0, "SPC", 7)),
              Group::rxProcessed);
    EXPECT_EQ(
        linesWith(log.logger, ILogger::levelInformation, "received specializer of 7 which requires local rx mute"), 1);
    EXPECT_EQ(t.receive(group, talkerPacket(0x400, 0, HeaderExtensions::flagRxMuteSpc, 0, "NOSPC")),
              Group::rxOnProbation);
    EXPECT_EQ(t.receive(group, talkerPacket(0x400, 1, HeaderExtensions::flagRxMuteSpc, 0, "NOSPC")),
              Group::rxProcessed);
    EXPECT_EQ(linesWith(log.logger, ILogger::levelWarning, "specializer-based RX mute but no specializer"), 1);

    // A duplicate is the processor's error: counted in rxTraffic.errors and the health report.
    EXPECT_EQ(t.receive(group, talkerPacket(0x100, 3, 0, 2, "ANN")), Group::rxProcessed);
    // The same sequence number again, 3, after it was accepted just above. The failed insertion is
    // reported as a result and appears in both error counts.
    EXPECT_EQ(t.receive(group, talkerPacket(0x100, 3, 0, 2, "ANN")), Group::rxInsertionFailed);
    EXPECT_EQ(group->getRxTraffic().errors, 1u);
    EXPECT_EQ(group->getHealthReport().jitterBufferInsertionFailures, 1u);
}

// Reception as the host sees it: a start and an end, strictly alternating, however many sources
// the group holds. A source on another sub-channel sits in the table without ever being heard; it
// must neither hide a start nor keep one from being ended.
TEST(GroupReceiveAudio, ReceptionStartsAndEndsInTurnWhateverElseIsInTheTable)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    ManualClock clockMs{1000000};
    nlohmann::json config = audioGroup("A");
    // A source counts as inactive after 100 ms, far less than the 1000 ms by which the test moves
    // the clock.
    config["rtpProfile"] = {{"inboundProcessorInactivityMs", 100}};
    ReceivingGroup* group = t.add(config);
    t.run([&] { group->setClockForTesting(&clockMs); });
    // Condenses all events since the start into letters, S for a start and E for an end. A doubled
    // start or a missing end then shows up as a wrong string.
    const auto reception = [&] {
        std::string seen;
        t.drain();
        for (const std::string& line : t.subscriber.events()) {
            if (line.rfind("onGroupRxStarted|", 0) == 0)
                seen += 'S';
            else if (line.rfind("onGroupRxEnded|", 0) == 0)
                seen += 'E';
        }
        return seen;
    };
    // Calls the expiry directly after moving the clock, so the test depends neither on a timer nor
    // on real time. All sources are silent over that second, so all of them expire.
    const auto expireSilentSources = [&] {
        clockMs += 1000;
        t.run([&] { group->checkForExpiredInboundsTask(); });
    };
    // The sequence numbers continue through the whole test, including the silence, as they would
    // for a source that merely paused.
    uint16_t tagged = 1;
    uint16_t talker = 1;
    const auto otherSubChannel = [&] { return t.receive(group, talkerPacket(0x200, tagged++, 0, 0, "TAGGED", 0, 9)); };
    const auto talk = [&] { return t.receive(group, talkerPacket(0x100, talker++, 0, 2, "ANN")); };

    // The unheard source comes first: the talker after it still starts reception.
    EXPECT_EQ(otherSubChannel(), Group::rxOnProbation);
    EXPECT_EQ(otherSubChannel(), Group::rxTagMismatch);
    EXPECT_EQ(talk(), Group::rxOnProbation);
    EXPECT_EQ(talk(), Group::rxProcessed);
    EXPECT_EQ(reception(), "S");
    EXPECT_EQ(talk(), Group::rxProcessed);
    EXPECT_EQ(reception(), "S");

    // Both fall silent and leave the table: reception ends. The other sub-channel is back before the
    // talker's next transmission, which starts reception again.
    expireSilentSources();
    EXPECT_FALSE(group->isRxActive());
    EXPECT_EQ(reception(), "SE");
    // No probation this time: both sources had proven themselves before the pause and carry on
    // their sequences, so the first packet of each is judged at once.
    EXPECT_EQ(otherSubChannel(), Group::rxTagMismatch);
    EXPECT_EQ(talk(), Group::rxProcessed);
    EXPECT_TRUE(group->isRxActive());
    EXPECT_EQ(reception(), "SES");

    // Leaving ends what was being received: the next join starts afresh.
    t.run([&] { group->leave(false); });
    EXPECT_FALSE(group->isRxActive());
    EXPECT_EQ(reception(), "SESE");
}

// The talkers a group hears are the sources of its speaker (here the built-in device that plays
// to nothing) from their first accepted packet; deleting the group takes them off and gives the
// speaker back.
TEST(GroupReceiveAudio, TalkersPlayOnTheGroupsSpeakerUntilTheGroupIsDeleted)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    int32_t virtualOutput = -1;
    for (const auto& descriptor : t.engine->getAudioDeviceDescriptors()) {
        // The device is picked by its name because ids are given out at run time; the check below
        // ends the test if it was not found.
        if (descriptor.name == "76964560-4910-4523-9F06-0CA9ADCB7490")
            virtualOutput = descriptor.deviceId;
    }
    ASSERT_GT(virtualOutput, 0);
    nlohmann::json config = audioGroup("S");
    config["audio"] = {{"enabled", true}, {"inputId", -1}, {"outputId", virtualOutput}};
    ReceivingGroup* group = t.add(config);
    // This reference keeps the speaker object alive after the group has given it back, so its
    // counters can still be read at the end.
    RefPtr<AudioOutput> speaker;
    t.run([&] { speaker = RefPtr<AudioOutput>(group->getAudioOutput()); });
    ASSERT_TRUE(speaker);
    // The use count is about users of the speaker, here the group, and does not include the
    // reference held by the test.
    EXPECT_EQ(1, speaker->useCount());

    EXPECT_EQ(t.receive(group, talkerPacket(0x100, 1, 0, 2, "ANN")), Group::rxOnProbation);
    EXPECT_EQ(t.receive(group, talkerPacket(0x100, 2, 0, 2, "ANN")), Group::rxProcessed);
    EXPECT_EQ(t.receive(group, talkerPacket(0x200, 1, 0, 2, "BOB")), Group::rxOnProbation);
    EXPECT_EQ(t.receive(group, talkerPacket(0x200, 2, 0, 2, "BOB")), Group::rxProcessed);
    // Two accepted talkers make two sources. Each was sent twice because the first packet is still
    // on probation and adds nothing.
    t.run([&] { EXPECT_EQ(2u, speaker->sourceCount()); });

    t.engine->deleteGroup("S");
    t.drain();
    t.run([&] {
        EXPECT_EQ(0u, speaker->sourceCount());
        EXPECT_EQ(0, speaker->useCount());
        // The engine let it go: the next request makes a new speaker.
        AudioOutput* again = t.engine->createAudioOutput(virtualOutput);
        // Comparing addresses is meaningful only because the test still holds the old speaker;
        // freed memory could have been handed out again at the same address.
        EXPECT_NE(speaker.get(), again);
        // Gives back the speaker requested just above, so that it does not stay in use when the
        // engine stops.
        t.engine->releaseAudioOutput(again);
    });
}

TEST(GroupReceiveAudio, AHigherTalkerEndsTheOwnHalfDuplexTransmission)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    ReceivingGroup* group = t.add(audioGroup("A"));
    // The group transmits with priority 2, between the two talkers: LOW with 1 must leave it alone
    // and HIGH with 3 must end it.
    group->ownTx = {true, 0x0F, 10, 2, 0x55};
    EXPECT_EQ(t.receive(group, talkerPacket(0x100, 1, 0, 1, "LOW")), Group::rxOnProbation);
    EXPECT_EQ(t.receive(group, talkerPacket(0x100, 2, 0, 1, "LOW")), Group::rxProcessed);
    EXPECT_TRUE(group->endedWith.empty());
    EXPECT_EQ(t.receive(group, talkerPacket(0x200, 1, 0, 3, "HIGH")), Group::rxOnProbation);
    // HIGH's first packet is still on probation and must not end anything, otherwise one unproven
    // packet could silence the group.
    EXPECT_TRUE(group->endedWith.empty());
    EXPECT_EQ(t.receive(group, talkerPacket(0x200, 2, 0, 3, "HIGH")), Group::rxProcessed);
    EXPECT_EQ(group->endedWith, (std::vector<int32_t>{2}));
    // The transmission id 0x55 appears as 85. Both priorities are named since the higher one
    // decided.
    EXPECT_EQ(
        t.events("onGroupTxUsurpedByPriority"),
        (std::vector<std::string>{
            R"(onGroupTxUsurpedByPriority|A|{"groupTxDetail":{"id":"A","localPriority":2,"remotePriority":3,"status":-6,"txId":85}})"}));
}

TEST(GroupReceiveAudio, PriorityTranslationAndRtcpNamesApplyToNewSources)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    nlohmann::json config = audioGroup("A");
    config["priorityTranslation"] = {{"rx", {{"address", "239.7.7.8"}, {"port", 7001}}},
                                     {"tx", {{"address", "239.7.7.8"}, {"port", 7001}}},
                                     {"priority", 9}};
    ReceivingGroup* group = t.add(config);
    // The context value 2 marks the packets as received on the translation address. The talker's
    // own priority 1 is then replaced by the configured 9, which the maximum below shows.
    EXPECT_EQ(t.receive(group, talkerPacket(0x100, 1, 0, 1, "ANN"), 2), Group::rxOnProbation);
    EXPECT_EQ(t.receive(group, talkerPacket(0x100, 2, 0, 1, "ANN"), 2), Group::rxProcessed);
    EXPECT_EQ(group->getMaxRxPriority(), 9);

    // RTCP names a source before it talks: a talker without alias takes the name.
    const std::string cname = "bob@host";
    // A source description on its own, without a sender report before it, for SSRC 0x200. The
    // length field is set once the size is known.
    Bytes sdes = {0x81, 202, 0, 0, 0, 0, 0x02, 0x00, 1, static_cast<uint8_t>(cname.size())};
    sdes.insert(sdes.end(), cname.begin(), cname.end());
    // Reserves one byte for the closing zero and rounds up: 10 + 8 = 18 bytes become (18 + 1 + 3)
    // / 4 * 4 = 20, giving a length field of 20 / 4 - 1 = 4.
    sdes.resize((sdes.size() + 1 + 3) / 4 * 4, 0);
    sdes[3] = static_cast<uint8_t>(sdes.size() / 4 - 1);
    EXPECT_EQ(t.receive(group, sdes, 1), Group::rxProcessed);
    // Has no extension and therefore no alias, so the name can only come from the RTCP table.
    Rtp plain;
    plain.ssrc = 0x200;
    plain.payload.assign(160, 0x55);
    EXPECT_EQ(t.receive(group, build(plain)), Group::rxOnProbation);
    plain.seq = 2;
    EXPECT_EQ(t.receive(group, build(plain)), Group::rxProcessed);
    bool named = false;
    // The speaker event may come more than once, so it is enough that one of the lines holds the
    // name.
    for (const std::string& line : t.events("onGroupRxSpeakersChanged"))
        named = named || line.find(cname) != std::string::npos;
    EXPECT_TRUE(named);
}

TEST(GroupReceiveAudio, WrappedHeadersLoopbackAndIgnoredAudio)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ReceiveFixture t(dir);
    ReceivingGroup* group = t.add(audioGroup("A"));
    nlohmann::json loopConfig = audioGroup("L");
    loopConfig["allowLoopback"] = true;
    ReceivingGroup* loop = t.add(loopConfig);
    nlohmann::json ignoringConfig = audioGroup("I");
    ignoringConfig["ignoreAudioTraffic"] = true;
    ReceivingGroup* ignoring = t.add(ignoringConfig);

    // A talker header wrapped in a blob: SSRC 0x777, payload type 0, alias "WRAPPED".
    unsigned char alias[HeaderExtensions::aliasLength];
    HeaderExtensions::prepareAlias("WRAPPED", false, 0, alias);
    unsigned char body[HeaderExtensions::maxTalkerHeaderLength] = {};
    const size_t n =
        HeaderExtensions::buildEngineHeaderExtension(0, 0, HeaderExtensions::hasAlias, body, alias, nullptr, 0, 0);
    // The SSRC stands in bytes four to seven, and the talker header follows directly after these
    // ten bytes.
    Bytes wrapper = {0, 1, 0, 0, 0, 0, 0x07, 0x77, 0, 0};
    wrapper.insert(wrapper.end(), body, body + n);
    Rtp blob;
    blob.pt = 66;
    // Deliberately not the SSRC inside the wrapper: the talker must be reported as 1911, which is
    // 0x777, and not under the outer one.
    blob.ssrc = 0x999;
    // The routing type '*' is what makes the group unwrap the blob and not report it, and the null
    // target addresses every node.
    blob.extension = extension(0x0779, blobRouting('*', nullptr));
    blob.payload = wrapper;
    // The rebuilt packet is header-only: its talker is known from then on (once the next wrapper,
    // by the blobs' sequence, proves the source).
    EXPECT_EQ(t.receive(group, build(blob)), Group::rxOnProbation);
    blob.seq = 2;
    EXPECT_EQ(t.receive(group, build(blob)), Group::rxHeaderOnly);
    const auto talkers = t.events("onGroupRxSpeakersChanged");
    ASSERT_EQ(talkers.size(), 1u);
    EXPECT_NE(talkers[0].find("WRAPPED"), std::string::npos);
    EXPECT_NE(talkers[0].find("\"ssrc\":1911"), std::string::npos);
    EXPECT_TRUE(t.events("onGroupBlobReceived").empty());
    // A version-1 wrapper too long to stand for a header is dropped.
    blob.payload.resize(57, 0);
    EXPECT_EQ(t.receive(group, build(blob)), Group::rxIgnored);

    Rtp own;
    own.ssrc = 0x4242;
    own.payload.assign(160, 0x55);
    // The incoming SSRC equals the group's own, which a group without loopback ignores. Here the
    // packet must go through probation like any other source and end up in the table.
    loop->ownTx.ssrc = 0x4242;
    EXPECT_EQ(t.receive(loop, build(own)), Group::rxOnProbation);
    own.seq = 2;
    EXPECT_EQ(t.receive(loop, build(own)), Group::rxProcessed);
    EXPECT_EQ(loop->activeInboundCount(), 1u);

    // The same packet is accepted at once, without probation, and no source is created: audio is
    // dropped before a source would be looked up.
    EXPECT_EQ(t.receive(ignoring, build(own)), Group::rxProcessed);
    EXPECT_EQ(ignoring->activeInboundCount(), 0u);
}

} // namespace GroupReceiveTests
