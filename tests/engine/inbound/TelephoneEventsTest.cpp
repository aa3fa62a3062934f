/*
 * Builds RTP packets by hand and checks what TelephoneEvents::decode makes of them: JSON text plus
 * a BlobInfo filled from the RTP header. One test also captures the debug log through the global
 * logger, and the other covers payloads that do not divide into whole four-byte events.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/inbound/TelephoneEvents.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

namespace TelephoneEventsTests {

namespace {

std::vector<unsigned char> eventPacket(const std::vector<unsigned char>& payload)
{
    // Twelve header bytes, no CSRCs or extension: marker bit with payload type 101, sequence 7,
    // timestamp 0x3E8 = 1000, SSRC 0x2A = 42.
    std::vector<unsigned char> p = {0x80, 0x80 | 101, 0x00, 0x07, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x2A};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

TEST(TelephoneEventsTest, OneEventBecomesABlobOfPayloadTypeSix)
{
    CapturingLogger logger;
    logger.setLevel(ILogger::levelDebug);
    setLogger(&logger);
    // In 0x8a the top bit is the end flag and the low six bits are volume 10; 0x0320 is duration
    // 800.
    const auto packet = eventPacket({0x0a, 0x8a, 0x03, 0x20});
    std::string json;
    ConfigurationObjects::BlobInfo info;
    const bool decoded = TelephoneEvents::decode(packet.data(), packet.size(), json, info);
    // Detached before the first ASSERT, which would return and leave the global pointer on a dead
    // local.
    setLogger(nullptr);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(json, R"([{"duration":800,"end":true,"id":10,"reserved":0,"volume":10}])");
    EXPECT_EQ(info.payloadType, 6);
    EXPECT_EQ(info.size, json.size());
    EXPECT_EQ(info.rtpHeader.pt, 101);
    EXPECT_TRUE(info.rtpHeader.marker);
    EXPECT_EQ(info.rtpHeader.seq, 7);
    EXPECT_EQ(info.rtpHeader.ts, 1000u);
    EXPECT_EQ(info.rtpHeader.ssrc, 42u);
    const auto lines = logger.texts(ILogger::levelDebug, "Group");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "RFC4733: ssrc=42, ts=1000, eventId:10 ('*'), endOfEventFlag:1, reserved:0, volume:10, duration=800");
    EXPECT_EQ(lines[1], "rfc4733EventsJson: " + json);
}

TEST(TelephoneEventsTest, WholeEventsOnlyAndTooShortIsAudio)
{
    // Two events and three stray bytes: the stray bytes are not an event.
    auto packet = eventPacket({0x0b, 0x40 | 0x05, 0x00, 0xA0, 0x10, 0x00, 0x00, 0x00, 1, 2, 3});
    std::string json;
    ConfigurationObjects::BlobInfo info;
    ASSERT_TRUE(TelephoneEvents::decode(packet.data(), packet.size(), json, info));
    EXPECT_EQ(json, R"([{"duration":160,"end":false,"id":11,"reserved":1,"volume":5},)"
                    R"({"duration":0,"end":false,"id":16,"reserved":0,"volume":0}])");

    // Fifteen bytes is one short of an event, three is less than an RTP header; the old text must
    // survive both.
    json = "unchanged";
    for (const auto& shortPacket : {eventPacket({1, 2, 3}), std::vector<unsigned char>{0x80, 101, 0}}) {
        EXPECT_FALSE(TelephoneEvents::decode(shortPacket.data(), shortPacket.size(), json, info));
    }
    EXPECT_EQ(json, "unchanged");
}

} // namespace

} // namespace TelephoneEventsTests
