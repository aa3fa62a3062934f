#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/codecs/IEncoder.hpp"
#include "engine/codecs/RtpPayloadManager.hpp"
#include "engine/inbound/HeaderExtensions.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace GroupConfigureTests {

using GroupEngineTesting::StartedEngine;

namespace {

// An audio group without devices, with the given transmit settings.
nlohmann::json audioGroup(const std::string& id, const nlohmann::json& txAudio)
{
    nlohmann::json group = GroupEngineTesting::rawGroup(id, 1);
    group["audio"] = {{"enabled", false}};
    group["txAudio"] = txAudio;
    return group;
}

struct TimingSeen {
    bool hasEncoder = false;
    int32_t framingMs = 0; // the group's own copy after configuration
    TransmitTiming timing;
    std::size_t encodedBytes = 0;
    std::size_t encodedSamples = 0;
    std::size_t leftPending = 0;
};

// What the group made of its mixing encoder, and what that encoder does with one bridged frame
// (bridgePcmSamplesNeeded samples of 8 kHz mono).
TimingSeen inspect(StartedEngine& t, Group& group)
{
    TimingSeen seen;
    t.onMainQueue([&] {
        seen.framingMs = group.getConfiguration().txAudio.framingMs;
        seen.timing = group.getTxTiming();
        IEncoder* encoder = group.getBridgingMixingEntry().encoder.get();
        seen.hasEncoder = encoder != nullptr;
        if (encoder == nullptr || seen.timing.bridgePcmSamplesNeeded == 0)
            return;
        // Kept stopped while the group is idle; mixing starts it.
        EXPECT_TRUE(encoder->start());
        const std::vector<short> frame(seen.timing.bridgePcmSamplesNeeded, 1000);
        encoder->pushSamples(frame.data(), frame.size(), 2);
        std::vector<unsigned char> payload(IEncoder::kMaxPayloadBytes);
        seen.encodedBytes = encoder->encode(payload.data(), payload.size(), &seen.encodedSamples);
        seen.leftPending = encoder->pendingSamples();
    });
    return seen;
}

// The mixing encoder sets the bridge timing: its frame is the transmit period, whatever the
// engine's internal format (16 kHz stereo here), and one period of 8 kHz mono makes one payload.
TEST(GroupConfigure, BridgeTimingComesFromTheMixingEncoder)
{
    TemporaryDirectory dir;
    StartedEngine t(dir);
    struct Case {
        const char* name;
        nlohmann::json txAudio;
        int32_t framingMs;
        double smoothingTxMs;
        std::size_t samplesNeeded;
        uint16_t payloadType;
        uint16_t tsMultiplier;
        uint16_t framingSize;
        std::size_t payloadBytes; // 0: only more than none
    };
    const Case cases[] = {
        {"G.711 mu-law, 20 ms", {{"encoder", 1}, {"framingMs", 20}}, 20, 20, 160, 0, 8, 20, 160},
        {"framing off the 10 ms grid becomes 10", {{"encoder", 1}, {"framingMs", 25}}, 10, 10, 80, 0, 8, 10, 80},
        {"custom payload type",
         {{"encoder", 2}, {"framingMs", 60}, {"customRtpPayloadType", 101}},
         60,
         60,
         480,
         101,
         8,
         60,
         480},
        {"Opus keeps its own frame", {{"encoder", 21}, {"framingMs", 25}}, 10, 60, 480, 118, 48, 60, 0},
        {"receive only, codec by name",
         {{"enabled", false}, {"encoder", 0}, {"encoderName", "CTG711ALAW"}, {"framingMs", 40}},
         40,
         40,
         320,
         8,
         8,
         40,
         320},
        {"receive only, default codec", {{"enabled", false}}, 60, 60, 480, 118, 48, 60, 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "T" + std::to_string(index++);
        RefPtr<Group> group = t.create(audioGroup(id, c.txAudio));
        ASSERT_TRUE(group);
        const TimingSeen seen = inspect(t, *group);
        ASSERT_TRUE(seen.hasEncoder);
        EXPECT_EQ(seen.framingMs, c.framingMs);
        EXPECT_TRUE(seen.timing.bridgeTimingInitialised);
        EXPECT_FALSE(seen.timing.txInfoProvided);
        EXPECT_DOUBLE_EQ(seen.timing.smoothingTxMs, c.smoothingTxMs);
        EXPECT_EQ(seen.timing.bridgePcmSamplesNeeded, c.samplesNeeded);
        EXPECT_EQ(seen.timing.txPayloadType, c.payloadType);
        EXPECT_EQ(seen.timing.txTsMultiplier, c.tsMultiplier);
        EXPECT_EQ(seen.timing.txFramingSize, c.framingSize);
        if (c.payloadBytes != 0) {
            EXPECT_EQ(seen.encodedBytes, c.payloadBytes);
        } else {
            EXPECT_GT(seen.encodedBytes, 0u);
        }
        EXPECT_EQ(seen.encodedSamples, c.samplesNeeded);
        EXPECT_EQ(seen.leftPending, 0u);
    }
}

// Bridge transmitters set up their own encoders the same way later; only the first encoder that
// starts fixes the timing, so a per-source codec of another framing cannot change the period.
TEST(GroupConfigure, OnlyTheFirstBridgeEncoderFixesTheTiming)
{
    TemporaryDirectory dir;
    StartedEngine t(dir);
    RefPtr<Group> group = t.create(audioGroup("F1", {{"encoder", 1}, {"framingMs", 20}}));
    ASSERT_TRUE(group);
    t.onMainQueue([&] {
        RtpPayloadManager* codecs = t.engine->getRtpPayloadManager();
        EXPECT_FALSE(group->initializeBridgeTxTiming(nullptr));
        std::unique_ptr<IEncoder> opus = codecs->createEncoder(codecs->keyForCodecType(21), false);
        ASSERT_TRUE(opus);
        EXPECT_TRUE(group->initializeBridgeTxTiming(opus.get()));
        // Set up like the mixing encoder: 8 kHz mono at the group's framing, started.
        EXPECT_EQ(opus->getSamplingRate(), 8000);
        EXPECT_EQ(opus->getChannels(), 1);
        EXPECT_EQ(opus->getInternalRate(), 8000);
        EXPECT_EQ(opus->getFramingMs(), 20);
        const TransmitTiming& timing = group->getTxTiming();
        EXPECT_DOUBLE_EQ(timing.smoothingTxMs, 20);
        EXPECT_EQ(timing.bridgePcmSamplesNeeded, 160u);
        EXPECT_EQ(timing.txPayloadType, 0);
        EXPECT_EQ(timing.txTsMultiplier, 8);
    });
}

// A receive-only group that names no codec has nothing to mix with: it is still created, with no
// mixing encoder and no bridge timing.
TEST(GroupConfigure, GroupWithoutCodecIsCreatedWithoutMixingEncoder)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    StartedEngine t(dir);
    RefPtr<Group> group = t.create(audioGroup("R1", {{"enabled", false}, {"encoder", 0}}));
    ASSERT_TRUE(group);
    const TimingSeen seen = inspect(t, *group);
    EXPECT_FALSE(seen.hasEncoder);
    EXPECT_FALSE(seen.timing.bridgeTimingInitialised);
    EXPECT_EQ(seen.timing.bridgePcmSamplesNeeded, 0u);
    EXPECT_TRUE(log.logger.texts(ILogger::levelError, "Group").empty());
}

// The named codec is resolved for every audio group, transmitting or not, since the mixing
// encoder is made from it: one the table does not know is refused either way.
TEST(GroupConfigure, UnknownCodecIsRefusedWhetherOrNotTheGroupTransmits)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    StartedEngine t(dir);
    struct Case {
        nlohmann::json txAudio;
        std::string error;
    };
    const Case cases[] = {
        {{{"enabled", false}, {"encoder", 0}, {"encoderName", "ctNoSuchCodec"}},
         "unsupported audio encoder 0/ctNoSuchCodec"},
        {{{"enabled", false}, {"encoder", 99}}, "unsupported audio encoder 99/"},
        {{{"enabled", true}, {"encoder", 99}}, "encoder 99 is not supported on this platform"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.txAudio.dump());
        log.logger.clear();
        t.subscriber.clear();
        t.engine->createGroup(audioGroup("U1", c.txAudio).dump().c_str());
        t.drain();
        const std::string failed = R"(onGroupCreateFailed|U1|{"groupCreationDetail":{"id":"U1","status":-9}})";
        EXPECT_EQ(t.subscriber.events(), std::vector<std::string>{failed});
        EXPECT_EQ(log.logger.count(ILogger::levelError, "Engine", c.error), 1);
    }
}

// A codec table entry this build cannot encode: only a group that mixes bridged audio into one
// stream needs the mixing encoder, so that group is refused with status 0 and nothing of it stays
// in the engine (the id is free again); any other group is created and still records.
TEST(GroupConfigure, EncoderThatCannotBeMadeFailsOnlyMixedStreamGroups)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    const nlohmann::json rtpMap =
        nlohmann::json::array({{{"ostrelType", 1}, {"rtpPayloadType", 0}, {"name", "ctNotACodec"}},
                               {{"ostrelType", 2}, {"rtpPayloadType", 8}, {"name", "ctG711alaw"}}});
    StartedEngine t(dir, {{"rtpMap", rtpMap}});
    nlohmann::json mixed = audioGroup("E1", {{"encoder", 1}});
    mixed["bridgeTargetOutputDetail"] = {{"mode", 2}};
    t.engine->createGroup(mixed.dump().c_str());
    t.drain();
    EXPECT_EQ(t.subscriber.events(),
              std::vector<std::string>{R"(onGroupCreateFailed|E1|{"groupCreationDetail":{"id":"E1","status":0}})"});
    EXPECT_EQ(log.logger.count(ILogger::levelError, "Group", "queueToTransmitter: cannot create encoder"), 1);
    t.onMainQueue([&] { EXPECT_EQ(t.engine->getGroup("E1"), nullptr); });
    t.subscriber.clear();
    EXPECT_TRUE(t.create(audioGroup("E1", {{"encoder", 2}})));

    for (const int mode : {0, 1, 3}) {
        SCOPED_TRACE(mode);
        const std::string id = "R" + std::to_string(mode);
        nlohmann::json config = audioGroup(id, {{"encoder", 1}});
        config["bridgeTargetOutputDetail"] = {{"mode", mode}};
        RefPtr<Group> group = t.create(config);
        ASSERT_TRUE(group);
        t.onMainQueue([&] { EXPECT_EQ(group->getBridgingMixingEntry().encoder, nullptr); });
    }
    EXPECT_EQ(log.logger.count(ILogger::levelError, "Group", "queueToTransmitter: cannot create encoder"), 1);
}

// The group's own presence descriptor speaks for the engine's identity; the transmit streams get
// SSRCs of their own, and the group recognises its own looped-back packets by its transmit SSRC.
TEST(GroupConfigure, PresenceIdentityAndStreamsOfANewGroup)
{
    TemporaryDirectory dir;
    StartedEngine t(dir);
    t.engine->setUserIdentity(R"({"nodeId":"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}","userId":"u@example",)"
                              R"("displayName":"Unit One","avatar":"avatar-data"})");
    for (const int type : {1, 2, 3}) {
        SCOPED_TRACE(type);
        const std::string id = "P" + std::to_string(type);
        nlohmann::json config = type == 1 ? audioGroup(id, {{"encoder", 1}}) : GroupEngineTesting::rawGroup(id, type);
        RefPtr<Group> group = t.create(config);
        ASSERT_TRUE(group);
        t.onMainQueue([&] {
            const auto& identity = group->getPresenceDescriptor().identity;
            EXPECT_EQ(identity.nodeId, "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}");
            EXPECT_EQ(identity.userId, "u@example");
            EXPECT_EQ(identity.displayName, "Unit One");
            EXPECT_EQ(identity.avatar, "avatar-data");
            const TransmissionEntry& tx = group->getTxEntry();
            EXPECT_EQ(tx.firstPacketMark, 1);
            EXPECT_EQ(group->ownTx.ssrc, tx.ssrc);
            if (type == 1) {
                EXPECT_EQ(group->getBridgingMixingEntry().firstPacketMark, 1);
                EXPECT_NE(group->getBridgingMixingEntry().ssrc, tx.ssrc);
            }
        });
    }
}

// Mode 2 (mixed stream) prepares the mixed stream's talker header with the engine's node id;
// other modes leave the entry without one.
TEST(GroupConfigure, MixedStreamHeaderOnlyInMixedMode)
{
    TemporaryDirectory dir;
    StartedEngine t(dir);
    t.engine->setUserIdentity(R"({"nodeId":"{00112233-4455-6677-8899-aabbccddeeff}"})");
    const nlohmann::json params = {{"alias", "BRIDGE"}, {"includeNodeId", true}, {"priority", 4}, {"txId", 77}};
    for (const int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        nlohmann::json config = audioGroup("M" + std::to_string(mode), {{"encoder", 1}});
        config["bridgeTargetOutputDetail"] = {{"mode", mode}, {"mixedStreamTxParams", params}};
        RefPtr<Group> group = t.create(config);
        ASSERT_TRUE(group);
        t.onMainQueue([&] {
            const TransmissionEntry& mixing = group->getBridgingMixingEntry();
            if (mode != 2) {
                EXPECT_EQ(mixing.headerLength, 0u);
                return;
            }
            ASSERT_EQ(mixing.headerLength, 40u);
            std::vector<unsigned char> packet = {0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x07, 0x78, 0, 10};
            packet.insert(packet.end(), mixing.headerBody, mixing.headerBody + 40);
            HeaderExtensions::TalkerHeader header;
            ASSERT_EQ(HeaderExtensions::parseEngineHeaderExtension(packet.data(), packet.size(), header), 1);
            EXPECT_EQ(header.priority, 4);
            EXPECT_EQ(header.aliasText(), "BRIDGE          ");
            EXPECT_EQ(header.txId, 77u);
            const std::vector<unsigned char> node(header.nodeId, header.nodeId + 16);
            EXPECT_EQ(node, (std::vector<unsigned char>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                                        0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
        });
    }
}

} // namespace

} // namespace GroupConfigureTests
