#include "shared/config/TxAudio.hpp"

#include "tests/shared/support/JsonTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace TxAudioTests {

using ConfigurationObjects::AdvancedTxParams;
using ConfigurationObjects::TxAudio;
using ConfigurationObjects::TxAudioUri;
using nlohmann::json;
using namespace JsonTestSupport;

TEST(TxAudio, ClearAndReaderDefaultsDifferOnlyInEncoder)
{
    const TxAudio constructed;
    TxAudio cleared;
    from_json(json::parse(R"({"encoder":5,"enabled":false,"framingMs":1})"), cleared);
    cleared.resolvedEncoder = 9;
    cleared.clear();
    const TxAudio present = readFrom<TxAudio>("{}");
    const TxAudio notAnObject = readFrom<TxAudio>("7");

    EXPECT_EQ(constructed.encoder, 0);
    EXPECT_EQ(cleared.encoder, 0);
    EXPECT_EQ(cleared.resolvedEncoder, 0);
    EXPECT_EQ(present.encoder, 21);
    EXPECT_EQ(notAnObject.encoder, 21);

    json c = writtenOf(constructed);
    json p = writtenOf(present);
    EXPECT_EQ(writtenOf(cleared), c);
    EXPECT_EQ(writtenOf(notAnObject), p);
    c.erase("encoder");
    p.erase("encoder");
    EXPECT_EQ(c, p);
    EXPECT_EQ(p, json::parse(R"({"enabled":true,"encoderName":"","framingMs":60,"blockCount":0,"fdx":false,
        "noHdrExt":false,"hdrExtType":0,"maxTxSecs":0,"extensionSendInterval":10,"initialHeaderBurst":5,
        "trailingHeaderBurst":5,"startTxNotifications":5,"customRtpPayloadType":-1,"resetRtpOnTx":true,
        "enableSmoothing":true,"dtx":false,"smoothedHangTimeMs":0})"));
}

TEST(TxAudio, ValuesAreStoredAsGivenAndResolvedEncoderIsNeverWritten)
{
    const char* text = R"({"enabled":false,"encoder":65536,"encoderName":"ctOpus8000","framingMs":25,
        "blockCount":2,"fdx":true,"noHdrExt":true,"hdrExtType":3,"maxTxSecs":30,"extensionSendInterval":4,
        "initialHeaderBurst":7,"trailingHeaderBurst":6,"startTxNotifications":0,"customRtpPayloadType":96,
        "resetRtpOnTx":false,"enableSmoothing":false,"dtx":true,"smoothedHangTimeMs":250})";
    TxAudio t = readFrom<TxAudio>(text);
    EXPECT_EQ(t.framingMs, 25); // the running group adjusts its own copy, not the configuration
    EXPECT_EQ(t.initialHeaderBurst, 7); // likewise with noHdrExt
    EXPECT_EQ(writtenOf(t), json::parse(text));

    t.resolvedEncoder = 118;
    const TxAudio copy(t);
    EXPECT_EQ(copy.resolvedEncoder, 118);
    EXPECT_FALSE(writtenOf(t).contains("resolvedEncoder"));
    EXPECT_EQ(readFrom<TxAudio>(writtenOf(t)).resolvedEncoder, 0);

    // Wrong types take the reader's defaults.
    const TxAudio wrong = readFrom<TxAudio>(R"({"encoder":true,"enabled":1,"framingMs":"40","hdrExtType":false})");
    EXPECT_EQ(wrong.encoder, 21);
    EXPECT_TRUE(wrong.enabled);
    EXPECT_EQ(wrong.framingMs, 60);
    EXPECT_EQ(wrong.hdrExtType, 0);
}

TEST(AdvancedTxParams, ReadsEveryKeyWithLowBitConversions)
{
    struct Case {
        const char* text;
        uint16_t flags;
        uint8_t priority;
        uint32_t txId;
        const char* uri;
        int repeat;
    };
    const std::vector<Case> cases = {
        {"{}", 0, 0, 0, "", 0},
        {R"({"priority":300})", 0, 44, 0, "", 0},
        {R"({"flags":-1})", 65535, 0, 0, "", 0},
        {R"({"flags":65537,"txId":-1})", 1, 0, 4294967295u, "", 0},
        {R"({"txId":-1.5,"priority":2.9})", 0, 2, 4294967295u, "", 0},
        {R"({"audioUri":"x"})", 0, 0, 0, "", 0},
        {R"({"audioUri":{"uri":"file:///a.wav","repeatCount":3}})", 0, 0, 0, "file:///a.wav", 3},
        {R"({"audioUri":{"repeatCount":"3"}})", 0, 0, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AdvancedTxParams p;
        ASSERT_TRUE(p.deserialize(c.text));
        EXPECT_EQ(p.flags, c.flags);
        EXPECT_EQ(p.priority, c.priority);
        EXPECT_EQ(p.txId, c.txId);
        EXPECT_EQ(p.audioUri.uri, c.uri);
        EXPECT_EQ(p.audioUri.repeatCount, c.repeat);
    }
    AdvancedTxParams p;
    EXPECT_FALSE(p.deserialize(nullptr));
    EXPECT_FALSE(p.deserialize(""));
    EXPECT_FALSE(p.deserialize("{} {}"));
    EXPECT_TRUE(p.deserialize("5")); // no required key: a non-object reads as all defaults
}

TEST(AdvancedTxParams, WritesEveryKeyAndReadsBackEqual)
{
    AdvancedTxParams p;
    ASSERT_TRUE(p.deserialize(R"({"flags":4,"priority":200,"subchannelTag":9,"includeNodeId":true,"alias":"A1",
        "muted":true,"txId":3000000000,"audioUri":{"uri":"u","repeatCount":-1},"aliasSpecializer":12,
        "receiverRxMuteForAliasSpecializer":true,"reBegin":true})"));
    const json j = writtenOf(p);
    EXPECT_EQ(j.size(), 11u);
    EXPECT_TRUE(j["txId"].is_number_unsigned());
    EXPECT_TRUE(j["priority"].is_number_unsigned());
    EXPECT_EQ(j["txId"], 3000000000u);
    EXPECT_EQ(readAndWrite<AdvancedTxParams>(j), j);

    // A fresh object writes all zeros.
    EXPECT_EQ(writtenOf(AdvancedTxParams{}), json::parse(R"({"flags":0,"priority":0,"subchannelTag":0,
        "includeNodeId":false,"alias":"","muted":false,"txId":0,"audioUri":{"uri":"","repeatCount":0},
        "aliasSpecializer":0,"receiverRxMuteForAliasSpecializer":false,"reBegin":false})"));

    // Example mode is never entered.
    p.fillWithExampleValues();
    EXPECT_FALSE(p.isExampleFilled());
    TxAudioUri u;
    u.fillWithExampleValues();
    EXPECT_FALSE(u.isExampleFilled());
}

} // namespace TxAudioTests
