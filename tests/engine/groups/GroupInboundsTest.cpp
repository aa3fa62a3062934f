#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "engine/groups/InboundExpirySchedule.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/Uuid.hpp"
#include "tests/engine/core/EngineEventTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/DrainQueue.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace GroupInboundsTests {

using EngineEventTesting::RecordingSubscriber;

namespace {

constexpr const char* groupTag = "Group";

// One RTP packet of 20 ms of G.711 (payload type 0), with a talker header when talker is given.
struct Talker {
    uint16_t flags = 0;
    uint8_t priority = 0;
    const char* alias = nullptr;
};

std::vector<uint8_t> rtpPacket(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, const Talker* talker,
                               size_t payloadBytes = 160)
{
    std::vector<uint8_t> packet(12);
    packet[0] = talker != nullptr ? 0x90 : 0x80;
    packet[1] = 0;
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) {
        packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    if (talker != nullptr) {
        unsigned char body[HeaderExtensions::maxTalkerHeaderLength] = {};
        unsigned char alias[HeaderExtensions::aliasLength] = {};
        uint8_t extensionFlags = 0;
        if (talker->alias != nullptr) {
            HeaderExtensions::prepareAlias(talker->alias, false, 0, alias);
            extensionFlags |= HeaderExtensions::hasAlias;
        }
        size_t length = HeaderExtensions::buildEngineHeaderExtension(talker->flags, talker->priority, extensionFlags,
                                                                     body, alias, nullptr, 0, 0);
        length = (length + 3) / 4 * 4;
        packet.push_back(0x07);
        packet.push_back(0x78);
        packet.push_back(0);
        packet.push_back(static_cast<uint8_t>(length / 4));
        packet.insert(packet.end(), body, body + length);
    }
    packet.insert(packet.end(), payloadBytes, 0xFF);
    return packet;
}

nlohmann::json recorderGroup(const std::string& id)
{
    return {{"id", id},
            {"type", 1},
            {"interfaceName", "lo"},
            {"rx", {{"address", "239.7.7.8"}, {"port", 7010}}},
            {"tx", {{"address", "239.7.7.8"}, {"port", 7010}}},
            {"audio", {{"enabled", false}}},
            {"txAudio", {{"enabled", false}}}};
}

// A started engine with one recorder-shaped group; the group's own operations run on
// "engineMainQ" through onMain.
class InboundsFixture {
public:
    InboundsFixture(const TemporaryDirectory& dir, nlohmann::json group,
                    nlohmann::json internals = nlohmann::json::object())
    {
        internals["watchdog"] = {{"enabled", false}};
        const nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"internals", internals},
            {"timelines", {{"disableSigningAndVerification", true}}},
            {"database", {{"type", 2}}}};
        engine = std::make_unique<Engine>();
        EXPECT_TRUE(engine->performInitialization());
        engine->setUserIdentity("{}");
        EXPECT_TRUE(engine->setPolicy(policy.dump().c_str()));
        engine->setGroupNotificationSubscriber(&subscriber);
        EXPECT_TRUE(engine->start());
        groupId = group["id"].get<std::string>();
        engine->createGroup(group.dump().c_str());
        onMain([&] { held = RefPtr<Group>(engine->getGroup(groupId)); });
        EXPECT_TRUE(held);
    }
    ~InboundsFixture()
    {
        held = RefPtr<Group>();
        engine->stop();
        engine->performCleanup();
    }

    template <class F> void onMain(F f)
    {
        engine->getMainQueue()->submitAndWait("test", [&] { f(); });
    }

    // Processes one packet of the source on "engineMainQ", creating its processor when needed.
    int32_t feed(uint32_t ssrc, const std::vector<uint8_t>& packet)
    {
        int32_t result = -1;
        onMain([&] { result = feedNow(ssrc, packet); });
        return result;
    }
    int32_t feedNow(uint32_t ssrc, const std::vector<uint8_t>& packet) { return feedInto(group(), ssrc, packet); }
    static int32_t feedInto(Group& into, uint32_t ssrc, const std::vector<uint8_t>& packet)
    {
        InboundRtpProcessor* processor = into.findInboundProcessor(ssrc);
        if (processor == nullptr)
            processor = into.createInboundRtpProcessor(ssrc);
        if (processor == nullptr)
            return 17;
        InboundRtpProcessor::Outputs out;
        return processor->process(packet.data(), packet.size(), out);
    }

    // Events of one name, as recorded ("name|id|texts...").
    std::vector<std::string> events(const std::string& name)
    {
        std::vector<std::string> out;
        for (const std::string& line : subscriber.events()) {
            if (line.rfind(name + "|", 0) == 0)
                out.push_back(line);
        }
        return out;
    }

    void drain() { drainQueue(engine->getMainQueue()); }

    Group& group() { return *held; }

    std::unique_ptr<Engine> engine;
    RecordingSubscriber subscriber;
    std::string groupId;
    RefPtr<Group> held;
};

} // namespace

TEST(GroupInbounds, FirstProcessorForcesReleaseOnTxEndMode)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    for (int configured : {0, 1}) {
        nlohmann::json config = recorderGroup("M" + std::to_string(configured));
        config["rtpProfile"] = {{"mode", configured}};
        InboundsFixture t(dir, config);
        t.onMain([&] {
            EXPECT_EQ(t.group().getConfiguration().rtpProfile.mode, configured);
            InboundRtpProcessor* processor = t.group().createInboundRtpProcessor(7);
            ASSERT_NE(processor, nullptr);
            EXPECT_EQ(t.group().getConfiguration().rtpProfile.mode, InboundRtpProcessor::modeReleaseOnTxEnd);
            EXPECT_EQ(processor->getProfile().mode, InboundRtpProcessor::modeReleaseOnTxEnd);
            // Nothing plays the recorder's sources out.
            EXPECT_FALSE(processor->isQueueingEnabled());
            EXPECT_EQ(t.group().findInboundProcessor(7), processor);
        });
    }
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, groupTag, "forced RTP profile mode to jmReleaseOnTxEnd for 7"), 2);
}

TEST(GroupInbounds, ZombieComesBackWithinItsLifetimeAndIsReplacedAfter)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    InboundsFixture t(dir, recorderGroup("Z"));
    t.onMain([&] {
        Group& g = t.group();
        const int64_t lifetime = g.getConfiguration().rtpProfile.zombieLifetimeMs;
        InboundRtpProcessor* first = g.createInboundRtpProcessor(42);
        ASSERT_NE(first, nullptr);
        const std::string firstId = first->getId();

        g.cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(first);
        EXPECT_EQ(g.activeInboundCount(), 0u);
        EXPECT_EQ(g.zombieInboundCount(), 1u);
        EXPECT_EQ(g.findInboundProcessor(42), nullptr); // the lookup cache let go of it
        const int64_t expiry = first->getZombieExpiryMs();
        EXPECT_GE(expiry, Utils::getMonotonicMs() + lifetime - 1000);

        // Housekeeping before the expiry keeps the zombie; the source comes back to the same object.
        g.removeExpiredZombieInboundRtpProcessors(expiry - 1);
        InboundRtpProcessor* again = g.createInboundRtpProcessor(42);
        ASSERT_EQ(again, first);
        EXPECT_EQ(again->getId(), firstId);
        EXPECT_EQ(again->getZombieExpiryMs(), 0);
        EXPECT_EQ(g.zombieInboundCount(), 0u);

        // After its lifetime the zombie is gone and the source gets a new processor.
        g.cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(again);
        g.removeExpiredZombieInboundRtpProcessors(again->getZombieExpiryMs());
        EXPECT_EQ(g.zombieInboundCount(), 0u);
        // (A new object: the creation line below is written twice.)
        InboundRtpProcessor* fresh = g.createInboundRtpProcessor(42);
        ASSERT_NE(fresh, nullptr);

        // 0 removes every zombie whatever its expiry.
        g.cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(fresh);
        ASSERT_NE(g.createInboundRtpProcessor(43), nullptr);
        g.cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(g.findInboundProcessor(43));
        EXPECT_EQ(g.zombieInboundCount(), 2u);
        g.removeExpiredZombieInboundRtpProcessors(0);
        EXPECT_EQ(g.zombieInboundCount(), 0u);
    });
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, groupTag, "resurrected inbound zombie processor for 42"), 1);
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, groupTag, "created inbound processor for 42"), 2);
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, groupTag, "removed zombie inbound processor for 42"), 2);
}

TEST(GroupInbounds, LiveProcessorsPerGroupAreCappedByEvictingTheZombieNearestExpiry)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    InboundsFixture t(dir, recorderGroup("C"));
    t.onMain([&] {
        Group& g = t.group();
        // Every source made at one moment: none is idle long enough to give up its slot.
        static ManualClock fixed{5000};
        g.setClockForTesting(&fixed);
        const uint64_t deniedBefore = Engine::rtpProcessorsDenied.load();
        for (uint32_t ssrc = 1; ssrc <= Group::maxLiveInboundProcessors; ++ssrc)
            ASSERT_NE(g.createInboundRtpProcessor(ssrc), nullptr);
        // Every live processor active: a new source is refused, the others go on.
        EXPECT_EQ(g.createInboundRtpProcessor(1000), nullptr);
        EXPECT_EQ(Engine::rtpProcessorsDenied.load(), deniedBefore + 1);
        EXPECT_EQ(g.activeInboundCount(), Group::maxLiveInboundProcessors);

        // Two zombies: the one nearer its expiry makes room first.
        g.cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(g.findInboundProcessor(5));
        g.cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(g.findInboundProcessor(9));
        ASSERT_NE(g.createInboundRtpProcessor(1000), nullptr);
        EXPECT_EQ(g.zombieInboundCount(), 1u);
        // 9 is still a zombie: it comes back as itself, without needing room.
        ASSERT_NE(g.createInboundRtpProcessor(9), nullptr);
        EXPECT_EQ(g.zombieInboundCount(), 0u);
        EXPECT_EQ(g.activeInboundCount(), Group::maxLiveInboundProcessors);
        EXPECT_EQ(g.createInboundRtpProcessor(5), nullptr);
    });
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, groupTag, "resurrected inbound zombie processor for 9"), 1);
}

// Spoofed sources fill as many groups to their cap as a sender likes: the refusals share one line
// for the whole process within its interval, not one a group.
TEST(GroupInbounds, GroupsRefusingSourcesAtTheirCapShareOneLine)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    InboundsFixture t(dir, recorderGroup("C"));
    const std::vector<std::string> ids = {"C", "D", "E", "F"};
    for (size_t i = 1; i < ids.size(); ++i)
        t.engine->createGroup(recorderGroup(ids[i]).dump().c_str());
    t.onMain([&] {
        static ManualClock fixed{5000};
        for (const std::string& id : ids) {
            Group* g = t.engine->getGroup(id);
            ASSERT_NE(g, nullptr) << id;
            g->setClockForTesting(&fixed);
            for (uint32_t ssrc = 1; ssrc <= Group::maxLiveInboundProcessors; ++ssrc)
                ASSERT_NE(g->createInboundRtpProcessor(ssrc), nullptr) << id << " " << ssrc;
            EXPECT_EQ(g->createInboundRtpProcessor(1000), nullptr) << id;
        }
    });
    size_t refusals = 0;
    for (const std::string& line : log.logger.texts(ILogger::levelWarning, groupTag))
        refusals += line.find("refused a processor") != std::string::npos ? 1 : 0;
    EXPECT_EQ(refusals, 1u);
}

TEST(GroupInbounds, LeaveEndsAndDestroysEverySource)
{
    TemporaryDirectory dir;
    InboundsFixture t(dir, recorderGroup("L"));
    const int32_t liveBefore = InboundRtpProcessor::liveCount();
    // Read on the main queue, next to what it is compared with: other queues' tasks may hold the
    // group for a moment, and one that ends between two reads must not read as a reference kept.
    int32_t referencesBefore = 0;
    t.onMain([&] {
        Group& g = t.group();
        referencesBefore = g.count();
        for (uint32_t ssrc : {11u, 12u, 13u})
            ASSERT_NE(g.createInboundRtpProcessor(ssrc), nullptr);
        g.cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(g.findInboundProcessor(12));
        EXPECT_TRUE(g.isExpiredInboundsTimerRunning());
        // The running expiry timer holds the group.
        EXPECT_EQ(g.count(), referencesBefore + 1);
        EXPECT_EQ(InboundRtpProcessor::liveCount(), liveBefore + 3);
    });
    t.engine->leaveGroup(t.groupId.c_str());
    t.drain();
    t.onMain([&] {
        EXPECT_EQ(t.group().activeInboundCount(), 0u);
        EXPECT_EQ(t.group().zombieInboundCount(), 0u);
        EXPECT_FALSE(t.group().isExpiredInboundsTimerRunning());
        EXPECT_EQ(t.group().findInboundProcessor(11), nullptr);
    });
    EXPECT_EQ(InboundRtpProcessor::liveCount(), liveBefore);
    // No more than before: a reference another queue held for a moment at the first read may be gone.
    EXPECT_TRUE(eventually([&] { return t.group().count() <= referencesBefore; })) << t.group().count();
}

TEST(GroupInbounds, IgnoredSourcesAndPayloadTypeTranslation)
{
    TemporaryDirectory dir;
    nlohmann::json config = recorderGroup("I");
    config["ignoreSources"] = {{{"nodeId", "{01020304-0506-0708-090a-0b0c0d0e0f10}"}, {"alias", "NOTME"}},
                               {{"alias", "EVE"}},
                               {{"nodeId", "not a uuid"}}};
    config["inboundRtpPayloadTypeTranslations"] = {
        {{"external", 96}, {"ostrel", 0}}, {{"external", 96}, {"ostrel", 8}}, {{"external", 97}, {"ostrel", 18}}};
    InboundsFixture t(dir, config);

    struct Case {
        const char* alias;
        const char* nodeId; // null: all zero
        bool ignored;
    };
    const Case cases[] = {
        {"ALICE", "{01020304-0506-0708-090a-0b0c0d0e0f10}", true}, // by node id
        {"NOTME", nullptr, false}, // an entry with a node id only matches it
        {"EVE", nullptr, true}, // by the padded alias
        {"EVE", "{11111111-2222-3333-4444-555555555555}", true},
        {"EVEN", nullptr, false},
        {"eve", nullptr, false},
        {"", nullptr, false}, // an unusable node id matches nothing
    };
    t.onMain([&] {
        for (const Case& c : cases) {
            HeaderExtensions::TalkerHeader talker;
            HeaderExtensions::prepareAlias(c.alias, false, 0, reinterpret_cast<unsigned char*>(talker.alias));
            if (c.nodeId != nullptr) {
                ASSERT_TRUE(Utils::uuidFromString(c.nodeId, talker.nodeId));
            }
            EXPECT_EQ(t.group().isSourceIgnored(talker), c.ignored) << c.alias;
        }
        EXPECT_EQ(t.group().translateInboundPayloadType(96), 0); // the first entry wins
        EXPECT_EQ(t.group().translateInboundPayloadType(97), 18);
        EXPECT_EQ(t.group().translateInboundPayloadType(8), 8);
    });
}

TEST(GroupInbounds, ExpiryTimerRunsOnlyWhileSourcesAreActiveAndLetsTheGroupGo)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger capture;
    nlohmann::json config = recorderGroup("T");
    config["name"] = "Tango Net";
    config["rtpProfile"] = {{"inboundProcessorInactivityMs", 100}};
    // The test moves the group's clock: the timer fires on its own, but a source only expires
    // when the test says so, however late a loaded machine runs the checks.
    ManualClock clockMs{1000};
    InboundsFixture t(dir, config, {{"rtpExpirationCheckIntervalMs", 20}});
    t.onMain([&] { t.group().setClockForTesting(&clockMs); });
    const int32_t referencesBefore = t.group().count();
    EXPECT_EQ(t.feed(1, rtpPacket(1, 1, 160, nullptr)), 0);
    EXPECT_EQ(t.feed(2, rtpPacket(2, 1, 160, nullptr)), 0);
    t.onMain([&] { EXPECT_TRUE(t.group().isExpiredInboundsTimerRunning()); });
    // A check the timer has queued holds the group too, for as long as it waits for its turn.
    const auto timerHoldsOneReference = [&] {
        return eventually([&] { return t.group().count() == referencesBefore + 1; });
    };
    EXPECT_TRUE(timerHoldsOneReference());

    // Both sources fall silent: they become zombies and the timer lets its reference go.
    clockMs += 1000; // past the inactivity limit, well short of a zombie's lifetime
    EXPECT_TRUE(eventually([&] {
        bool done = false;
        t.onMain([&] { done = t.group().activeInboundCount() == 0 && !t.group().isExpiredInboundsTimerRunning(); });
        return done;
    }));
    t.onMain([&] { EXPECT_EQ(t.group().zombieInboundCount(), 2u); });
    t.drain(); // the checks queued before the timer stopped
    EXPECT_EQ(t.group().count(), referencesBefore);
    // The clean-up lines name the group as its operators know it, not by its id.
    char groupAddress[32];
    std::snprintf(groupAddress, sizeof(groupAddress), "{%p}", static_cast<void*>(&t.group()));
    const std::vector<std::string> debugLines = capture.logger.texts(ILogger::levelDebug, groupTag);
    const auto seen = [&](const std::string& text) { return std::count(debugLines.begin(), debugLines.end(), text); };
    EXPECT_GE(seen(std::string(groupAddress) + " Tango Net cleanup starting"), 1);
    EXPECT_EQ(seen(std::string(groupAddress) + " Tango Net cleanup starting"),
              seen(std::string(groupAddress) + " Tango Net cleanup ended"));

    // A source that comes back starts the timer again; deleting the group with a source still
    // active leaves nothing holding it but the test.
    EXPECT_EQ(t.feed(1, rtpPacket(1, 2, 320, nullptr)), 0);
    EXPECT_TRUE(timerHoldsOneReference());
    t.engine->deleteGroup(t.groupId.c_str());
    t.drain();
    EXPECT_EQ(t.group().count(), 1);
    t.onMain([&] {
        EXPECT_EQ(t.group().activeInboundCount() + t.group().zombieInboundCount(), 0u);
        EXPECT_FALSE(t.group().isExpiredInboundsTimerRunning());
    });
}

TEST(GroupInbounds, TalkersAreReportedInSsrcOrderOnlyWhenTheyChange)
{
    TemporaryDirectory dir;
    InboundsFixture t(dir, recorderGroup("K"));
    const Talker bob{0, 0, "BOB"};
    EXPECT_EQ(t.feed(305419896, rtpPacket(305419896, 1, 160, &bob)), 0);
    t.onMain([&] {
        t.group().updateTalkers();
        t.group().updateTalkers(); // no change, no event
    });
    t.drain();
    const std::vector<std::string> first = t.events("onGroupRxSpeakersChanged");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], "onGroupRxSpeakersChanged|K|"
                        R"({"list":[{"alias":"BOB","aliasSpecializer":0,"duplicateCount":0,"manufacturedAliasType":0,)"
                        R"("nodeId":"","rxFlags":0,"rxMuted":false,"ssrc":305419896,"txId":0,"txPriority":0}]}|)");

    // A second talker with a lower SSRC comes first in the list.
    const Talker amy{0, 3, "  AMY\t"};
    EXPECT_EQ(t.feed(17, rtpPacket(17, 1, 160, &amy)), 0);
    t.onMain([&] {
        const auto talkers = t.group().getTalkers();
        ASSERT_TRUE(talkers.has_value());
        ASSERT_EQ(talkers->list.size(), 2u);
        EXPECT_EQ(talkers->list[0].ssrc, 17u);
        EXPECT_EQ(talkers->list[0].alias, "AMY");
        EXPECT_EQ(talkers->list[0].txPriority, 3);
        EXPECT_EQ(talkers->list[1].alias, "BOB");
    });

    // Both end their transmissions: no list at all, reported once without JSON.
    const Talker ended{HeaderExtensions::flagEnd, 0, nullptr};
    EXPECT_EQ(t.feed(17, rtpPacket(17, 2, 320, &ended, 0)), 5);
    EXPECT_EQ(t.feed(305419896, rtpPacket(305419896, 2, 320, &ended, 0)), 5);
    t.onMain([&] {
        EXPECT_FALSE(t.group().getTalkers().has_value());
        t.group().updateTalkers();
        t.group().updateTalkers();
    });
    t.drain();
    const std::vector<std::string> all = t.events("onGroupRxSpeakersChanged");
    ASSERT_EQ(all.size(), 2u);
    // (The relay hands the subscriber an empty text for "no JSON".)
    EXPECT_EQ(all[1], "onGroupRxSpeakersChanged|K||");
}

TEST(GroupInbounds, LowerPrioritiesAreSilencedUntilTheHigherOnesLeave)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    InboundsFixture t(dir, recorderGroup("P"));
    const Talker low{0, 1, "LOW"};
    const Talker high{0, 5, "HIGH"};
    EXPECT_EQ(t.feed(1, rtpPacket(1, 1, 160, &low)), 0);
    EXPECT_EQ(t.feed(2, rtpPacket(2, 1, 160, &high)), 0);
    EXPECT_EQ(t.feed(3, rtpPacket(3, 1, 160, &high)), 0);
    t.onMain([&] {
        Group& g = t.group();
        log.logger.clear();
        g.setInboundsSilenceBasedOnPriority();
        EXPECT_TRUE(g.findInboundProcessor(1)->isSilenced());
        EXPECT_FALSE(g.findInboundProcessor(2)->isSilenced());
        EXPECT_FALSE(g.findInboundProcessor(3)->isSilenced());
        const auto lines = log.logger.texts(ILogger::levelDebug, groupTag);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(
            lines.back().find(" P setInboundsSilenceBasedOnPriority processed 3 inbounds, 1 silenced, 2 unsilenced"),
            std::string::npos)
            << lines.back();

        g.cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(g.findInboundProcessor(2));
        EXPECT_TRUE(g.findInboundProcessor(1)->isSilenced());
        g.cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(g.findInboundProcessor(3));
        EXPECT_FALSE(g.findInboundProcessor(1)->isSilenced());
    });
}

TEST(GroupInbounds, DrainedNoticeZombifiesOnlyAnEndedSourceWithNothingQueued)
{
    TemporaryDirectory dir;
    const Talker talking{0, 0, "A"};
    const Talker ended{HeaderExtensions::flagEnd, 0, nullptr};
    struct Case {
        const char* name;
        bool lazyClosure;
        bool queueing; // the queue keeps the audio, so it is not empty at the notice
        bool endFirst;
        bool zombified;
    };
    const Case cases[] = {
        {"ended and empty", false, false, true, true},
        {"still talking", false, false, false, false},
        {"ended, audio queued", false, true, true, false},
        {"lazy closure", true, false, true, false},
    };
    for (const Case& c : cases) {
        nlohmann::json internals = {{"enableLazySpeakerClosure", c.lazyClosure}};
        InboundsFixture t(dir, recorderGroup("D"), internals);
        t.onMain([&] { t.group().setInboundQueueingForTesting(c.queueing); });
        EXPECT_EQ(t.feed(9, rtpPacket(9, 1, 160, &talking)), 0) << c.name;
        if (c.endFirst) {
            EXPECT_EQ(t.feed(9, rtpPacket(9, 2, 320, &ended, 0)), 5) << c.name;
        }
        t.onMain([&] {
            t.group().notifyInboundRtpProcessorDrained(9);
            t.group().notifyInboundRtpProcessorDrained(10); // unknown: nothing
            EXPECT_EQ(t.group().zombieInboundCount(), c.zombified ? 1u : 0u) << c.name;
            EXPECT_EQ(t.group().activeInboundCount(), c.zombified ? 0u : 1u) << c.name;
        });
    }
}

// Spoofed sources flood a group while one talker sends: the group never holds more than its cap
// of live processors, the talker is recorded whole and leaving lets every processor go.
// The flood comes in bursts of more new sources than the cap, each within one task on
// "engineMainQ" where no expiry check can run, so every burst meets the cap however slow the
// machine; between bursts the spoofs are let expire (the state is waited for), so the next burst
// finds them as zombies and must make room by evicting them.
TEST(GroupInbounds, FloodOfSourcesStaysUnderTheCapAndSparesTheTalker)
{
    TemporaryDirectory dir;
    nlohmann::json config = recorderGroup("F");
    config["timeline"] = {{"enabled", true}};
    // Headerless spoofs expire after 500 ms; the talker, which sends headers, only after a long
    // stall, so a slow machine cannot end its recording early.
    config["rtpProfile"] = {{"signalledInboundProcessorInactivityMs", 30000}};
    // The group's clock is the test's: a burst takes no time however slow the machine, so no spoof
    // is idle long enough to be evicted for the next, and the talker is never quiet long enough.
    // Declared before the engine, which reads it until the engine is gone.
    ManualClock clockMs{1000000};
    InboundsFixture t(dir, config, {{"rtpExpirationCheckIntervalMs", 50}});
    const int32_t liveBefore = InboundRtpProcessor::liveCount();
    constexpr uint32_t talkerSsrc = 0x7A1C0000;
    constexpr int talkerPackets = 100; // 2 s of audio, 20 ms a packet
    constexpr int bursts = 3;
    constexpr uint32_t burstSize = Group::maxLiveInboundProcessors + 44;
    constexpr uint32_t spoofed = bursts * burstSize;
    const Talker named{0, 0, "TALKER"};
    const Talker ended{HeaderExtensions::flagEnd, 0, "TALKER"};

    t.onMain([&] { t.group().setClockForTesting(&clockMs); });

    size_t maxLive = 0;
    size_t refused = 0;
    uint32_t nextSpoof = 1;
    for (int packet = 0; packet < talkerPackets; ++packet) {
        const bool burst = packet % (talkerPackets / bursts) == 0 && nextSpoof <= spoofed;
        clockMs += 20;
        t.onMain([&] {
            const auto seq = static_cast<uint16_t>(packet + 1);
            EXPECT_EQ(
                t.feedNow(talkerSsrc, rtpPacket(talkerSsrc, seq, 160u * seq, packet % 10 == 0 ? &named : nullptr)), 0);
            for (uint32_t i = 0; burst && i < burstSize; ++i, ++nextSpoof) {
                if (t.feedNow(nextSpoof, rtpPacket(nextSpoof, 1, 160, nullptr)) == 17)
                    ++refused;
            }
            maxLive = std::max(maxLive, t.group().activeInboundCount() + t.group().zombieInboundCount());
        });
        if (burst) {
            // Every spoof expires; the talker stays.
            clockMs += 600;
            EXPECT_TRUE(eventually(
                [&] {
                    size_t active = 0;
                    t.onMain([&] { active = t.group().activeInboundCount(); });
                    return active == 1;
                },
                std::chrono::seconds(60)));
        }
    }
    EXPECT_EQ(nextSpoof, spoofed + 1);
    EXPECT_LE(maxLive, Group::maxLiveInboundProcessors);
    EXPECT_GT(refused, 0u);
    // In each burst the talker and the spoofs that fit make the cap (evicted zombies make room);
    // every other spoof is refused.
    EXPECT_EQ(refused, bursts * (burstSize - (Group::maxLiveInboundProcessors - 1)));
    t.onMain([&] {
        InboundRtpProcessor* talker = t.group().findInboundProcessor(talkerSsrc);
        ASSERT_NE(talker, nullptr);
        EXPECT_EQ(talker->getPacketsReceived(), static_cast<uint64_t>(talkerPackets));
        EXPECT_EQ(
            t.feedNow(talkerSsrc, rtpPacket(talkerSsrc, talkerPackets + 1, 160u * (talkerPackets + 1), &ended, 0)), 5);
    });

    t.engine->leaveGroup(t.groupId.c_str());
    t.drain();
    EXPECT_EQ(InboundRtpProcessor::liveCount(), liveBefore);
    t.onMain([&] { EXPECT_FALSE(t.group().isExpiredInboundsTimerRunning()); });

    // The talker's one recording holds all its audio.
    EXPECT_TRUE(eventually([&] {
        for (const std::string& line : t.events("onGroupTimelineEventEnded")) {
            if (line.find("\"alias\":\"TALKER\"") != std::string::npos)
                return true;
        }
        return false;
    }));
    int talkerEvents = 0;
    for (const std::string& line : t.events("onGroupTimelineEventEnded")) {
        const size_t json = line.find('{');
        const auto event = nlohmann::json::parse(line.substr(json, line.rfind('}') - json + 1), nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << line;
        const auto& body = event.contains("ostrelEvent") ? event["ostrelEvent"] : event;
        if (body.value("alias", "") != "TALKER")
            continue;
        ++talkerEvents;
        // Every packet is in it; the decoder's resampler keeps less than one frame back.
        const int64_t ms = body["audio"]["ms"].get<int64_t>();
        EXPECT_GT(ms, 20 * talkerPackets - 20) << line;
        EXPECT_LE(ms, 20 * talkerPackets) << line;
    }
    EXPECT_EQ(talkerEvents, 1);
}

// A speaker's thread polls a source (160 samples every 20 ms, as an output would) while
// "engineMainQ" feeds it, silences it, zombifies it and brings it back. Run under ThreadSanitizer.
TEST(GroupInbounds, PollingThreadMeetsEveryMainQueueChange)
{
    TemporaryDirectory dir;
    nlohmann::json config = recorderGroup("S");
    // A loaded machine may stall the test between feeds for longer than the usual inactivity
    // limits; the source must not expire meanwhile.
    config["rtpProfile"] = {{"inboundProcessorInactivityMs", 60000}, {"signalledInboundProcessorInactivityMs", 60000}};
    InboundsFixture t(dir, config);
    constexpr uint32_t ssrc = 77;
    const Talker low{0, 1, "LOW"};
    const Talker high{0, 5, "HIGH"};
    InboundRtpProcessor* source = nullptr;
    t.onMain([&] {
        t.group().setInboundQueueingForTesting(true);
        EXPECT_EQ(t.feedNow(ssrc, rtpPacket(ssrc, 1, 160, &low)), 0);
        source = t.group().findInboundProcessor(ssrc);
    });
    ASSERT_NE(source, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> polls{0};
    std::thread speaker([&] {
        int16_t pcm[160 * 2];
        while (!stop.load()) {
            bool muted = false;
            int32_t left = 0, right = 0, gain = 0;
            source->getSourceState(&muted, &left, &right, &gain);
            source->pollSourceAudio(pcm, 160, polls.load() % 2 == 1);
            ++polls;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    uint16_t sequence = 1;
    // At least twenty rounds, and on until the speaker has polled often enough to have met them:
    // a starved speaker thread only makes the test go on longer.
    const int64_t giveUpMs = Utils::getMonotonicMs() + 30000;
    for (int round = 0; round < 20 || (polls.load() <= 5 && Utils::getMonotonicMs() < giveUpMs); ++round) {
        t.onMain([&] {
            Group& g = t.group();
            for (int i = 0; i < 5; ++i) {
                ++sequence;
                EXPECT_EQ(t.feedNow(ssrc, rtpPacket(ssrc, sequence, 160u * sequence, &low)), 0);
            }
            // A louder source silences ours, then leaves again.
            EXPECT_EQ(t.feedNow(1000 + round, rtpPacket(1000 + round, 1, 160, &high)), 0);
            g.setInboundsSilenceBasedOnPriority();
            g.cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(g.findInboundProcessor(1000 + round));
            // Ours stops and comes back as the same object.
            g.cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(g.findInboundProcessor(ssrc));
            EXPECT_EQ(g.createInboundRtpProcessor(ssrc), source);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    speaker.join();
    EXPECT_GT(polls.load(), 5u);
    t.onMain([&] {
        EXPECT_EQ(t.group().findInboundProcessor(ssrc), source);
        EXPECT_FALSE(source->isSilenced());
    });
}

// A speaker thread polls three sources (160 samples every 20 ms) while "engineMainQ" feeds them,
// silences by priority, zombifies one, lets another drain after its end, and resurrects both.
// Built with -fsanitize=thread this is the race check of playout against the group.
TEST(JitterQueueGroupThreads, SpeakerPollsWhileTheMainQueueChangesTheSources)
{
    TemporaryDirectory dir;
    InboundsFixture t(dir, recorderGroup("T"));
    t.onMain([&] { t.group().setInboundQueueingForTesting(true); });
    const Talker low{HeaderExtensions::flagStart, 1, "LOW"};
    const Talker high{HeaderExtensions::flagStart, 5, "HIGH"};
    const Talker ended{HeaderExtensions::flagEnd, 5, nullptr};
    const uint32_t ssrcs[] = {1, 2, 3};
    InboundRtpProcessor* processors[3] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(t.feed(ssrcs[i], rtpPacket(ssrcs[i], 1, 160, i == 0 ? &low : &high)), 0);
        t.onMain([&] { processors[i] = t.group().findInboundProcessor(ssrcs[i]); });
        ASSERT_NE(processors[i], nullptr);
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> delivered{0};
    std::thread speaker([&] {
        std::vector<int16_t> mix(160);
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            std::fill(mix.begin(), mix.end(), 0);
            for (InboundRtpProcessor* p : processors)
                delivered += p->pollSourceAudio(mix.data(), mix.size(), true);
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });

    for (uint16_t sequence = 2; sequence < 60; ++sequence) {
        t.onMain([&] {
            Group& g = t.group();
            for (int i = 0; i < 3; ++i) {
                const bool endNow = i == 2 && sequence % 15 == 0;
                const std::vector<uint8_t> packet =
                    rtpPacket(ssrcs[i], sequence, sequence * 160u, endNow ? &ended : nullptr, endNow ? 0 : 160);
                (void)t.feedNow(ssrcs[i], packet);
                // Within the zombie lifetime a returning source gets its object back, so the
                // speaker's pointer stays good.
                EXPECT_EQ(g.findInboundProcessor(ssrcs[i]), processors[i]);
            }
            g.setInboundsSilenceBasedOnPriority();
            if (sequence % 10 == 0)
                g.cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(g.findInboundProcessor(ssrcs[1]));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    speaker.join();
    t.drain();
    EXPECT_GT(delivered.load(), 0u);
}

namespace {

// Many recorder groups of one engine, each with the test's clock; made beside the fixture's own.
std::vector<RefPtr<Group>> makeClockedGroups(InboundsFixture& t, const nlohmann::json& rtpProfile, int count,
                                             IClock* clock)
{
    for (int g = 0; g < count; ++g) {
        nlohmann::json config = recorderGroup("N" + std::to_string(g));
        config["rtpProfile"] = rtpProfile;
        t.engine->createGroup(config.dump().c_str());
    }
    std::vector<RefPtr<Group>> groups;
    t.onMain([&] {
        for (int g = 0; g < count; ++g) {
            groups.emplace_back(t.engine->getGroup("N" + std::to_string(g)));
            if (groups.back())
                groups.back()->setClockForTesting(clock);
        }
    });
    return groups;
}

// Returns once the engine's expiry checks have made two passes from now: one whole pass at least
// has seen whatever the test set before.
bool twoMorePasses(InboundsFixture& t)
{
    const uint64_t from = t.engine->getInboundExpirySchedule().passCount();
    return eventually([&] { return t.engine->getInboundExpirySchedule().passCount() >= from + 2; });
}

} // namespace

// The groups' checks share the engine's schedule: a source expires by its own last packet and its
// group's clock, not before, wherever the group falls in a pass, and a group leaves the checks (and
// lets go of its reference) with its last source. Groups without sources are never listed.
TEST(GroupInbounds, SourcesOfManyGroupsExpireOnTimeFromOneSchedule)
{
    TemporaryDirectory dir;
    ManualClock clockMs{1000}; // before the engine, which reads it until the engine is gone
    InboundsFixture t(dir, recorderGroup("Q"), {{"rtpExpirationCheckIntervalMs", 5}});
    constexpr int groupCount = 200;
    const std::vector<RefPtr<Group>> groups =
        makeClockedGroups(t, {{"inboundProcessorInactivityMs", 100}}, groupCount, &clockMs);
    ASSERT_EQ(groups.size(), static_cast<size_t>(groupCount));
    InboundExpirySchedule& schedule = t.engine->getInboundExpirySchedule();
    std::vector<int32_t> referencesBefore;
    t.onMain([&] {
        for (const RefPtr<Group>& group : groups) {
            ASSERT_TRUE(group);
            referencesBefore.push_back(group->count());
        }
        // Every group's source sends at 1000; the odd groups' sources once more at 1050.
        for (int g = 0; g < groupCount; ++g)
            EXPECT_EQ(InboundsFixture::feedInto(*groups[g], 7, rtpPacket(7, 1, 160, nullptr)), 0);
        EXPECT_EQ(schedule.listedCount(), static_cast<size_t>(groupCount));
        EXPECT_EQ(t.group().isExpiredInboundsTimerRunning(), false);
    });
    clockMs = 1050;
    t.onMain([&] {
        for (int g = 1; g < groupCount; g += 2)
            EXPECT_EQ(InboundsFixture::feedInto(*groups[g], 7, rtpPacket(7, 2, 320, nullptr)), 0);
    });
    const auto activeGroups = [&](int parity) {
        int active = 0;
        t.onMain([&] {
            for (int g = parity; g < groupCount; g += 2) {
                const bool listed = groups[g]->isExpiredInboundsTimerRunning();
                EXPECT_EQ(listed, groups[g]->activeInboundCount() == 1) << g;
                active += listed ? 1 : 0;
            }
        });
        return active;
    };

    // At the limit nothing has expired yet.
    clockMs = 1100;
    ASSERT_TRUE(twoMorePasses(t));
    EXPECT_EQ(activeGroups(0), groupCount / 2);
    EXPECT_EQ(activeGroups(1), groupCount / 2);

    // Past it, the sources heard last at 1000 go; those heard at 1050 stay, pass after pass.
    clockMs = 1101;
    EXPECT_TRUE(eventually([&] { return activeGroups(0) == 0; }));
    ASSERT_TRUE(twoMorePasses(t));
    EXPECT_EQ(activeGroups(1), groupCount / 2);
    t.onMain([&] { EXPECT_EQ(schedule.listedCount(), static_cast<size_t>(groupCount / 2)); });

    clockMs = 1151;
    EXPECT_TRUE(eventually([&] { return activeGroups(1) == 0; }));
    t.onMain([&] {
        EXPECT_EQ(schedule.listedCount(), 0u);
        for (int g = 0; g < groupCount; ++g) {
            EXPECT_EQ(groups[g]->zombieInboundCount(), 1u) << g;
            EXPECT_EQ(groups[g]->count(), referencesBefore[g]) << g;
        }
    });
}

// Groups deleted or left while listed are taken off the checks at once: no later pass calls into
// them (their clocks count the calls), and the rest go on being checked.
TEST(GroupInbounds, AGroupStoppedWhileListedIsNeverCheckedAgain)
{
    TemporaryDirectory dir;
    constexpr int groupCount = 60;
    // The clocks come before the engine, which reads them until the engine is gone.
    ManualClock clockMs{1000};
    // Counts the reads made once the groups are stopped.
    class CountingClock : public ManualClock {
    public:
        using ManualClock::ManualClock;
        int64_t nowNs() override
        {
            if (stopped)
                ++reads;
            return ManualClock::nowNs();
        }
        std::atomic<bool> stopped{false};
        std::atomic<int> reads{0};
    };
    CountingClock deletedClock{1000};
    InboundsFixture t(dir, recorderGroup("S"), {{"rtpExpirationCheckIntervalMs", 1}});
    // The first third is deleted, the second left; the last third stays listed.
    const std::vector<RefPtr<Group>> groups =
        makeClockedGroups(t, {{"inboundProcessorInactivityMs", 100000}}, groupCount, &deletedClock);
    ASSERT_EQ(groups.size(), static_cast<size_t>(groupCount));
    t.onMain([&] {
        for (int g = 0; g < groupCount; ++g) {
            ASSERT_TRUE(groups[g]);
            EXPECT_EQ(InboundsFixture::feedInto(*groups[g], 9, rtpPacket(9, 1, 160, nullptr)), 0);
        }
        // Only the deleted groups' reads are counted: housekeeping still visits a group that left.
        for (int g = groupCount / 3; g < groupCount; ++g)
            groups[g]->setClockForTesting(&clockMs);
    });
    ASSERT_TRUE(twoMorePasses(t));
    for (int g = 0; g < 2 * groupCount / 3; ++g) {
        const std::string id = "N" + std::to_string(g);
        if (g < groupCount / 3)
            t.engine->deleteGroup(id.c_str());
        else
            t.engine->leaveGroup(id.c_str());
    }
    t.drain();
    deletedClock.stopped = true;
    ASSERT_TRUE(twoMorePasses(t));
    EXPECT_EQ(deletedClock.reads.load(), 0);
    t.onMain([&] {
        EXPECT_EQ(t.engine->getInboundExpirySchedule().listedCount(), static_cast<size_t>(groupCount / 3));
        for (int g = 0; g < groupCount; ++g) {
            const bool survivor = g >= 2 * groupCount / 3;
            EXPECT_EQ(groups[g]->isExpiredInboundsTimerRunning(), survivor) << g;
            EXPECT_EQ(groups[g]->activeInboundCount(), survivor ? 1u : 0u) << g;
        }
    });
}

// A crowd of bridged sources falling silent together goes in one expiry pass, and each group lists
// its talkers and weighs their priorities once for the pass, not once per source: a walk of the
// others per source, at 250 sources a group, held the main queue for seconds in the sanitizer
// build, until its watchdog aborted the process.
TEST(GroupInbounds, ACrowdOfBridgedSourcesExpiringTogetherCostsEachGroupOneWalk)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ManualClock clockMs{1000}; // before the engine, which reads it until the engine is gone
    InboundsFixture t(dir, recorderGroup("Q"), {{"rtpExpirationCheckIntervalMs", 5}});
    constexpr int groupCount = 2;
    constexpr uint32_t perGroup = 250;
    const std::vector<RefPtr<Group>> groups =
        makeClockedGroups(t, {{"inboundProcessorInactivityMs", 100}}, groupCount, &clockMs);
    ASSERT_EQ(groups.size(), static_cast<size_t>(groupCount));
    t.engine->createBridge(R"({"id":"B","groups":["N0","N1"]})");
    t.drain();
    t.onMain([&] {
        for (const RefPtr<Group>& group : groups) {
            ASSERT_TRUE(group);
            for (uint32_t ssrc = 1; ssrc <= perGroup; ++ssrc) {
                const Talker talker{0, static_cast<uint8_t>(ssrc % 3), "CROWD"};
                ASSERT_EQ(InboundsFixture::feedInto(*group, ssrc, rtpPacket(ssrc, 1, 160, &talker)), 0);
                group->findInboundProcessor(ssrc)->setBridged(true);
            }
            group->updateTalkers();
            EXPECT_EQ(group->activeInboundCount(), perGroup);
        }
    });
    log.logger.clear();

    clockMs += 100000;
    EXPECT_TRUE(eventually([&] {
        bool gone = true;
        t.onMain([&] {
            for (const RefPtr<Group>& group : groups)
                gone = gone && group->activeInboundCount() == 0;
        });
        return gone;
    }));
    t.drain();
    const std::vector<std::string> lines = log.logger.texts(ILogger::levelDebug, groupTag);
    for (int g = 0; g < groupCount; ++g) {
        const std::string id = "N" + std::to_string(g);
        t.onMain([&] { EXPECT_EQ(groups[g]->zombieInboundCount(), perGroup); });
        // One weighing of the priorities, over none left.
        std::vector<std::string> weighings;
        for (const std::string& line : lines) {
            if (line.find(" " + id + " setInboundsSilenceBasedOnPriority processed ") != std::string::npos)
                weighings.push_back(line);
        }
        ASSERT_EQ(weighings.size(), 1u) << id;
        EXPECT_NE(weighings[0].find("processed 0 inbounds"), std::string::npos) << weighings[0];
        // The crowd once, then no talker at all.
        int reports = 0;
        for (const std::string& event : t.events("onGroupRxSpeakersChanged"))
            reports += event.rfind("onGroupRxSpeakersChanged|" + id + "|", 0) == 0 ? 1 : 0;
        EXPECT_EQ(reports, 2) << id;
    }
}

} // namespace GroupInboundsTests
