/*
 * Covers the JSON form of the RTP header, of the blob description that contains one, and of the
 * telephone event. The header's payload type acts as its presence mark: while it is negative the
 * header is written as null, inside a blob as well as alone. Reading clears the object first and
 * then converts value by value, whereas text that cannot be parsed leaves it untouched.
 */
#include "shared/descriptors/RtpDescriptors.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace RtpDescriptorsTests {

using namespace ConfigurationObjects;
using nlohmann::json;

TEST(RtpDescriptors, RtpHeaderWritesNullWithoutPayloadType)
{
    RtpHeader header;
    EXPECT_EQ(header.serialize(-1), "null");
    // 0 is a valid payload type, so the mark for "no header" has to be the default of -1 and not
    // 0.
    header.pt = 0;
    EXPECT_EQ(header.serialize(-1), R"({"marker":false,"pt":0,"seq":0,"ssrc":0,"ts":0})");
}

TEST(RtpDescriptors, BlobInfoAlwaysWritesSevenKeys)
{
    BlobInfo blob;
    EXPECT_EQ(blob.serialize(-1),
              R"({"payloadType":0,"rtpHeader":null,"size":0,"source":"","target":"","txnId":"","txnTimeoutSecs":0})");
    // Setting the payload type turns the null into an object with five keys. The blob's own key
    // count stays at seven either way.
    blob.rtpHeader.pt = 0;
    const json j = json::parse(blob.serialize(-1));
    EXPECT_EQ(j.size(), 7u);
    EXPECT_EQ(j["rtpHeader"].size(), 5u);
}

TEST(RtpDescriptors, BlobInfoReadsAndResets)
{
    BlobInfo blob;
    // The numbers probe the conversions. 5000000000 needs more than 32 bits, 70000 keeps its low
    // 16 bits and becomes 4464, -1 wraps to 4294967295, and 12.9 is cut to 12.
    ASSERT_TRUE(blob.deserialize(R"({"size":5000000000,"source":"{s}","target":"{t}","payloadType":42,
        "rtpHeader":{"pt":96,"marker":true,"seq":70000,"ssrc":-1,"ts":12.9},"txnId":"x","txnTimeoutSecs":30})"));
    EXPECT_EQ(blob.size, 5000000000ull);
    EXPECT_EQ(blob.source, "{s}");
    EXPECT_EQ(blob.target, "{t}");
    EXPECT_EQ(blob.payloadType, 42);
    EXPECT_EQ(blob.rtpHeader.pt, 96);
    EXPECT_TRUE(blob.rtpHeader.marker);
    EXPECT_EQ(blob.rtpHeader.seq, 70000 & 0xffff);
    EXPECT_EQ(blob.rtpHeader.ssrc, 4294967295u);
    EXPECT_EQ(blob.rtpHeader.ts, 12u);
    EXPECT_EQ(blob.txnId, "x");
    EXPECT_EQ(blob.txnTimeoutSecs, 30);

    BlobInfo back;
    ASSERT_TRUE(back.deserialize(blob.serialize(-1)));
    EXPECT_EQ(back, blob);

    // A second read starts from the cleared blob; wrong types give the defaults.
    ASSERT_TRUE(blob.deserialize(R"({"size":true,"payloadType":"6","rtpHeader":{"marker":1}})"));
    EXPECT_EQ(blob, BlobInfo());
    EXPECT_EQ(blob.rtpHeader.pt, -1);

    blob.txnId = "kept";
    EXPECT_FALSE(blob.deserialize(""));
    EXPECT_FALSE(blob.deserialize("{]"));
    EXPECT_EQ(blob.txnId, "kept");
    // A bare number is valid JSON, so the read succeeds and clears the blob, "kept" included.
    EXPECT_TRUE(blob.deserialize("7"));
    EXPECT_EQ(blob, BlobInfo());
}

TEST(RtpDescriptors, RtpHeaderTextEntryPoints)
{
    RtpHeader header;
    header.seq = 9;
    EXPECT_FALSE(header.deserialize(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(header.deserialize("{\"pt\":1}x"));
    EXPECT_EQ(header.seq, 9);
    ASSERT_TRUE(header.deserialize(R"({"pt":8,"seq":3})"));
    EXPECT_EQ(header.pt, 8);
    EXPECT_EQ(header.seq, 3);
    EXPECT_EQ(header.ssrc, 0u);
}

TEST(RtpDescriptors, SampleValues)
{
    BlobInfo blob;
    blob.txnId = "old";
    // The fill resets the blob before setting samples, so the old txnId disappears. The sample
    // header has payload type 0, which is what makes it appear in the text.
    blob.fillWithExampleValues();
    EXPECT_FALSE(blob.isExampleFilled());
    EXPECT_EQ(blob.txnId, "");
    EXPECT_EQ(json::parse(blob.serialize(-1))["rtpHeader"],
              (json{{"pt", 0}, {"marker", false}, {"seq", 123}, {"ssrc", 12345678}, {"ts", 87654321}}));

    Rfc4733Event event;
    event.id = 5;
    event.fillWithExampleValues();
    EXPECT_FALSE(event.isExampleFilled());
    EXPECT_EQ(event.serialize(-1), R"({"duration":0,"end":false,"id":0,"reserved":0,"volume":0})");
}

TEST(RtpDescriptors, Rfc4733EventsAsBlobBytes)
{
    Rfc4733Event first;
    first.id = 11;
    first.end = true;
    first.volume = 10;
    first.duration = 1600;
    json events = json::array();
    events.push_back(json::parse(first.serialize(-1)));
    EXPECT_EQ(events.dump(), R"([{"duration":1600,"end":true,"id":11,"reserved":0,"volume":10}])");
}

TEST(RtpDescriptors, InvalidUtf8IsReplacedAndTheDescriptorKept)
{
    BlobInfo blob;
    blob.target = "\xed\xa0\x80"; // an encoded surrogate is not valid UTF-8
    blob.size = 5;
    json written = json::parse(blob.serialize(-1));
    EXPECT_EQ(written["size"], 5);
    // Only the presence of a replacement character is checked, since decoders may differ in how
    // many they put in for these three bytes.
    EXPECT_NE(written.value("target", "").find("\xef\xbf\xbd"), std::string::npos);
}

} // namespace RtpDescriptorsTests
