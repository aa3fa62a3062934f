/*
 * Tests the conversion of a radio configuration and a voice gateway configuration, given as two
 * JSON texts, into talkgroup assets. Channels and gateway elements are paired by position, and
 * each usable pair becomes one audio group whose id is a digest of name, key and addresses. Two
 * kinds of trouble are kept apart: a wrong structure or type fails the parse and empties the list,
 * while an unusable pair only drops that channel. The public builder and the inner internalParse
 * step are both called, the latter to see its error text and the dropped channels.
 */
#include "shared/descriptors/TrelliswareConfiguration.hpp"

#include "tests/shared/support/CapturingLogger.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace TrelliswareConfigurationTests {

using namespace ConfigurationObjects;
using nlohmann::json;

namespace {

// MD5 of "Alpha|K1|239.1.2.3|239.1.2.3" and of the same with "Bravo", computed with md5sum.
const char* const kAlphaId = "51BC48FB9CF0CDA134BC9315A5D3115A";
// Only the channel name differs from the text behind the first id, so comparing the two shows that
// the name takes part in the digest.
const char* const kBravoId = "BAFABE7FDACC7B669C376BDF9DE56284";
// "Charlie||10.0.0.7|10.0.0.7": an empty comsec key still takes its place in the digest.
const char* const kCharlieId = "4FA8C19EC042656157CD86D2577BD001";

// The smallest radio text that gives a usable channel. The codec string has to stay exactly like
// this, or the tests using it would fail at the codec check before reaching what they are about.
const char* const kAlpha = R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"Alpha","comsec_key":"K1"}]})";
const char* const kAlphaBravo = R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[
    {"name":"Alpha","comsec_key":"K1"},{"name":"Bravo","comsec_key":"K1"}]})";
// Holds a single element, with the same address and port on both sides. Used with the two-channel
// radio text, it leaves the second channel without a partner.
const char* const kGateway = R"([{"ingress":{"enable":true,"address":"239.1.2.3","port":5000},
                                   "egress":{"enable":true,"address":"239.1.2.3","port":5000}}])";

std::string radioWithCodec(const std::string& codec)
{
    return json{{"voice_codec", codec}, {"voice_channels", json::array({{{"name", "Alpha"}, {"comsec_key", "K1"}}})}}
        .dump();
}

// A gateway array of one element with the given ingress and egress objects.
std::string gatewayWith(const json& ingress, const json& egress)
{
    // json::array is spelled out because a plain brace list could be taken for an object. The
    // innermost braces are key and value pairs, the next level is the element, and the outer level
    // is the list of elements.
    return json::array({{{"ingress", ingress}, {"egress", egress}}}).dump();
}

// The parameters are json and not bool, string and int, so that a table row can pass a value of
// the wrong type, such as 1 for enable or "5000" for the port.
json endpoint(const json& enable, const json& address, const json& port)
{
    return {{"enable", enable}, {"address", address}, {"port", port}};
}

// The brackets are balanced, which makes the text valid JSON, so a refusal can only be due to its
// depth.
std::string deeplyNested(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// One row of the table. ok is the return value of the builder, and ids lists just the assets it is
// expected to add. The two are independent: ok with an empty ids means that the parse succeeded
// and every channel was dropped. A null logLine means that the wording is not checked, though a
// failing row still has to log something under the right tag.
struct Case {
    const char* name;
    std::string radio;
    std::string gateway;
    bool ok;
    std::vector<std::string> ids;
    const char* logLine; // expected error line under "TrelliswareParser", or null
};

} // namespace

// Runs each row through the public builder and checks the return value, the resulting asset ids
// and the log. Log lines are expected for dropped channels too, so a successful call can still
// leave an error line behind.
TEST(TrelliswareConfiguration, ParsingRules)
{
    // The faultless side of a pair. Rows that put it next to a faulty endpoint show that one wrong
    // side is enough.
    const json good = endpoint(true, "239.1.2.3", 5000);
    // Ports show the two kinds of trouble best. 0 and -5 are integers that cannot be used, so only
    // the channel is dropped, while a text, a real such as 5000.0 or a number above 65535 fails
    // the parse. 70000 stands on both sides, so the comparison of ports would not catch it, only
    // the range check does. 4294972296 is 2^32 + 5000 and would pass as 5000 if it were cut to 32
    // bits before the check. Addresses are compared as text, so a difference in case alone counts
    // as a mismatch.
    const Case cases[] = {
        {"one usable channel", kAlpha, kGateway, true, {kAlphaId}, nullptr},
        {"radio wrapped in a one-element array", std::string("[") + kAlpha + "]", kGateway, true, {kAlphaId}, nullptr},
        {"extra gateway elements are ignored",
         kAlpha,
         json::array({json::parse(kGateway)[0], json::parse(kGateway)[0]}).dump(),
         true,
         {kAlphaId},
         nullptr},
        {"empty comsec key",
         R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"Charlie","comsec_key":""}]})",
         gatewayWith(endpoint(true, "10.0.0.7", 6000), endpoint(true, "10.0.0.7", 6000)),
         true,
         {kCharlieId},
         nullptr},
        // The codec name must match byte for byte and in length.
        {"codec with a trailing space",
         radioWithCodec("GSM-AMR 5.9 "),
         kGateway,
         false,
         {},
         "internalParse Unsupported voice codec"},
        {"codec in lower case",
         radioWithCodec("gsm-amr 5.9"),
         kGateway,
         false,
         {},
         "internalParse Unsupported voice codec"},
        {"codec with an embedded NUL",
         radioWithCodec(std::string("GSM-AMR 5.9\0x", 13)),
         kGateway,
         false,
         {},
         "internalParse Unsupported voice codec"},
        {"codec prefix only",
         radioWithCodec("GSM-AMR 5"),
         kGateway,
         false,
         {},
         "internalParse Unsupported voice codec"},
        // Channel checks skip the channel and keep the parse.
        {"second channel without gateway element",
         kAlphaBravo,
         kGateway,
         true,
         {kAlphaId},
         "internalParse top-level checks for ingress and egress failed"},
        {"ports differ",
         kAlpha,
         gatewayWith(endpoint(true, "239.1.2.3", 5000), endpoint(true, "239.1.2.3", 5002)),
         true,
         {},
         "internalParse ingress and egress ports do not match"},
        {"addresses differ",
         kAlpha,
         gatewayWith(endpoint(true, "239.1.2.3", 5000), endpoint(true, "239.1.2.4", 5000)),
         true,
         {},
         "internalParse ingress and egress addresses do not match"},
        {"addresses differ in case only",
         kAlpha,
         gatewayWith(endpoint(true, "host.example", 5000), endpoint(true, "HOST.example", 5000)),
         true,
         {},
         "internalParse ingress and egress addresses do not match"},
        {"ingress disabled",
         kAlpha,
         gatewayWith(endpoint(false, "239.1.2.3", 5000), good),
         true,
         {},
         "internalParse top-level checks for ingress and egress failed"},
        {"empty egress address",
         kAlpha,
         gatewayWith(good, endpoint(true, "", 5000)),
         true,
         {},
         "internalParse top-level checks for ingress and egress failed"},
        {"port 0",
         kAlpha,
         gatewayWith(endpoint(true, "239.1.2.3", 0), endpoint(true, "239.1.2.3", 0)),
         true,
         {},
         "internalParse top-level checks for ingress and egress failed"},
        {"negative port",
         kAlpha,
         gatewayWith(endpoint(true, "239.1.2.3", -5), endpoint(true, "239.1.2.3", -5)),
         true,
         {},
         "internalParse top-level checks for ingress and egress failed"},
        {"empty channel name",
         R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"","comsec_key":"K"}]})",
         kGateway,
         true,
         {},
         "internalParse no channel name"},
        // Element counts.
        {"no voice channels",
         R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[]})",
         kGateway,
         false,
         {},
         "internalParse No channels or voice gateway elements found"},
        {"null voice channels",
         R"({"voice_codec":"GSM-AMR 5.9","voice_channels":null})",
         kGateway,
         false,
         {},
         "internalParse No channels or voice gateway elements found"},
        {"empty gateway array", kAlpha, "[]", false, {}, "internalParse No channels or voice gateway elements found"},
        {"gateway null", kAlpha, "null", false, {}, "internalParse No channels or voice gateway elements found"},
        {"voice channels as an object",
         R"({"voice_codec":"GSM-AMR 5.9","voice_channels":{"a":{"name":"A"}}})",
         kGateway,
         false,
         {},
         nullptr},
        {"voice channels as a text",
         R"({"voice_codec":"GSM-AMR 5.9","voice_channels":"Alpha"})",
         kGateway,
         false,
         {},
         nullptr},
        {"gateway as an object", kAlpha, R"({"ingress":{},"egress":{}})", false, {}, nullptr},
        {"gateway as a number", kAlpha, "7", false, {}, nullptr},
        // Wrong kinds of values fail the whole parse.
        {"enable given as 1", kAlpha, gatewayWith(endpoint(1, "239.1.2.3", 5000), good), false, {}, nullptr},
        {"address given as a number", kAlpha, gatewayWith(good, endpoint(true, 239, 5000)), false, {}, nullptr},
        {"port given as a text", kAlpha, gatewayWith(good, endpoint(true, "239.1.2.3", "5000")), false, {}, nullptr},
        {"port given as a real", kAlpha, gatewayWith(good, endpoint(true, "239.1.2.3", 5000.0)), false, {}, nullptr},
        // A port that does not fit 16 bits would reach another port once resolved.
        {"port 65536", kAlpha, gatewayWith(good, endpoint(true, "239.1.2.3", 65536)), false, {}, nullptr},
        {"port 70000 on both sides",
         kAlpha,
         gatewayWith(endpoint(true, "239.1.2.3", 70000), endpoint(true, "239.1.2.3", 70000)),
         false,
         {},
         nullptr},
        {"port 2^31-1", kAlpha, gatewayWith(good, endpoint(true, "239.1.2.3", 2147483647)), false, {}, nullptr},
        {"port beyond 32 bits",
         kAlpha,
         gatewayWith(good, endpoint(true, "239.1.2.3", 4294972296ll)),
         false,
         {},
         nullptr},
        {"egress missing", kAlpha, json::array({{{"ingress", good}}}).dump(), false, {}, nullptr},
        {"gateway element not an object", kAlpha, "[5]", false, {}, nullptr},
        {"endpoint not an object", kAlpha, gatewayWith(good, "239.1.2.3:5000"), false, {}, nullptr},
        {"channel without comsec key",
         R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"Alpha"}]})",
         kGateway,
         false,
         {},
         nullptr},
        {"channel name not a text",
         R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":5,"comsec_key":""}]})",
         kGateway,
         false,
         {},
         nullptr},
        {"channel element not an object",
         R"({"voice_codec":"GSM-AMR 5.9","voice_channels":["Alpha"]})",
         kGateway,
         false,
         {},
         nullptr},
        {"voice codec missing",
         R"({"voice_channels":[{"name":"Alpha","comsec_key":"K1"}]})",
         kGateway,
         false,
         {},
         nullptr},
        {"voice codec not a text", R"({"voice_codec":5.9,"voice_channels":[]})", kGateway, false, {}, nullptr},
        {"voice channels missing", R"({"voice_codec":"GSM-AMR 5.9"})", kGateway, false, {}, nullptr},
        {"radio an empty array", "[]", kGateway, false, {}, nullptr},
        {"radio a number", "5", kGateway, false, {}, nullptr},
        // Texts that are not one JSON value.
        {"radio truncated", R"({"voice_codec":"GSM-AMR 5.9","voice_chan)", kGateway, false, {}, nullptr},
        {"gateway truncated", kAlpha, R"([{"ingress":{"enable":tr)", false, {}, nullptr},
        {"radio with trailing text", std::string(kAlpha) + " x", kGateway, false, {}, nullptr},
        {"gateway with a comment", kAlpha, std::string("/* c */") + kGateway, false, {}, nullptr},
        {"radio empty", "", kGateway, false, {}, nullptr},
        {"gateway empty", kAlpha, "", false, {}, nullptr},
        {"gateway nested very deeply", kAlpha, deeplyNested(200000), false, {}, nullptr},
    };
    for (const Case& c : cases) {
        // Created anew for each row, so the counts below cover this row's messages only.
        ScopedCapturingLogger capture;
        std::vector<TalkgroupAsset> assets(1);
        // This named entry shows which way a call went: it must still be first after a success and
        // be gone after a failure.
        assets[0].assetId = "earlier";
        // The texts are passed as C strings and so end at the first NUL byte. The row with a NUL
        // in the codec works because the dump holds it in escaped form.
        const bool ok = buildGroupsFromTrelliswareConfiguration(assets, c.radio.c_str(), c.gateway.c_str());
        EXPECT_EQ(ok, c.ok) << c.name;
        std::vector<std::string> ids;
        for (const TalkgroupAsset& asset : assets) {
            ids.push_back(asset.assetId);
        }
        std::vector<std::string> expected;
        if (c.ok) {
            // Success appends; failure empties the whole list, earlier entries included.
            expected.push_back("earlier");
            // For the row "one usable channel" this gives "earlier" followed by the id of Alpha.
            // For "ports differ" it gives "earlier" alone.
            expected.insert(expected.end(), c.ids.begin(), c.ids.end());
        }
        // The vectors are compared as a whole, so the order of the assets and any surplus entry
        // matter as well.
        EXPECT_EQ(ids, expected) << c.name;
        if (c.logLine != nullptr) {
            // The line has to appear exactly once, at error level and with exactly this text. This
            // also applies to rows that succeed but drop a channel.
            EXPECT_EQ(capture.logger.count(ILogger::levelError, "TrelliswareParser", c.logLine), 1) << c.name;
        }
        // Only failing rows are held to this, as a clean success logs nothing that would need
        // checking.
        if (!c.ok) {
            // Every failure says why, under the parser's tag.
            EXPECT_FALSE(capture.logger.lines().empty()) << c.name;
            for (const CapturedLine& line : capture.logger.lines()) {
                EXPECT_EQ(line.tag, "TrelliswareParser") << c.name;
                // rfind with position 0 tests whether the line starts with the prefix. The message
                // itself is printed on a mismatch because the prefix alone would not tell which
                // check fired.
                EXPECT_EQ(line.text.rfind("internalParse ", 0), 0u) << c.name << ": " << line.text;
            }
        }
    }
}

// Each argument is null once while the other is valid, so neither check can hide behind the other.
TEST(TrelliswareConfiguration, NullTextsFail)
{
    ScopedCapturingLogger capture;
    std::vector<TalkgroupAsset> assets(2);
    EXPECT_FALSE(buildGroupsFromTrelliswareConfiguration(assets, nullptr, kGateway));
    EXPECT_TRUE(assets.empty());
    // The first call has emptied the vector, so it needs an entry again for the second emptying to
    // be visible.
    assets.resize(1);
    EXPECT_FALSE(buildGroupsFromTrelliswareConfiguration(assets, kAlpha, nullptr));
    EXPECT_TRUE(assets.empty());
}

TEST(TrelliswareConfiguration, UsableChannelBecomesAnAudioGroup)
{
    std::vector<TalkgroupAsset> assets;
    // The ingress has an additional key, which must be ignored and not treated as a wrong
    // structure.
    ASSERT_TRUE(buildGroupsFromTrelliswareConfiguration(
        assets, kAlpha,
        R"([{"ingress":{"enable":true,"address":"239.1.2.3","port":5000,"extra":1},
              "egress":{"enable":true,"address":"239.1.2.3","port":5000}}])"));
    ASSERT_EQ(assets.size(), 1u);
    const TalkgroupAsset& asset = assets[0];
    EXPECT_EQ(asset.assetId, kAlphaId);

    Group expected;
    // Starting from a cleared group means that the comparison below also covers the fields not set
    // here: the parser must leave them at their defaults.
    expected.clear();
    expected.type = 1;
    // The group and its asset carry the same id, and here it is the digest and not a device id.
    expected.id = kAlphaId;
    expected.name = "Alpha";
    expected.source = "com.vellumar.ostrel.mirolan.trellisware";
    expected.rx.address = "239.1.2.3";
    expected.rx.port = 5000;
    // Has to come after the address and port are set, since it copies them. Sending and receiving
    // use the same endpoint, which is why a pair with differing addresses or ports is dropped.
    expected.tx = expected.rx;
    // The codec text "GSM-AMR 5.9" leads to encoder 12 with 20 ms framing. Both values are
    // expected again on the parsed channel in the last test.
    expected.txAudio.encoder = 12;
    expected.txAudio.framingMs = 20;
    EXPECT_EQ(asset.group, expected);
    // Nothing is taken from the comsec key but the id.
    EXPECT_EQ(asset.group.cryptoPassword, "");

    // The group's JSON, as discovery reports it, reads back as the same group.
    Group back;
    // Uses the default-free compact layout and expects nothing to be lost, so a group passed on as
    // text can stand in for the original.
    ASSERT_TRUE(back.deserialize(asset.group.serialize(-1)));
    EXPECT_EQ(back, asset.group);
}

TEST(TrelliswareConfiguration, RenamingAChannelChangesItsId)
{
    std::vector<TalkgroupAsset> assets;
    const std::string renamed =
        R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"Bravo","comsec_key":"K1"}]})";
    // The gateway and the key are the same as for Alpha, so the new name is the only cause of the
    // new id. Whoever stores these ids must expect a renamed channel to look like a new one.
    ASSERT_TRUE(buildGroupsFromTrelliswareConfiguration(assets, renamed.c_str(), kGateway));
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets[0].assetId, kBravoId);
    // The id inside the group has to change together with the asset's id, or the two would no
    // longer refer to the same channel.
    EXPECT_EQ(assets[0].group.id, kBravoId);
}

TEST(TrelliswareConfiguration, InternalParseReportsWhy)
{
    ScopedCapturingLogger capture;
    std::string error;
    // A failed parse returns null and puts the reason in the string. The reason comes without the
    // "internalParse " prefix that the log lines carry.
    EXPECT_EQ(internalParse(radioWithCodec("AMR").c_str(), kGateway, &error), nullptr);
    EXPECT_EQ(error, "Unsupported voice codec");
    EXPECT_EQ(internalParse(kAlpha, "[]", &error), nullptr);
    // The string still held the codec message from the call before, so this also shows that a new
    // error replaces the old one and is not appended to it.
    EXPECT_EQ(error, "No channels or voice gateway elements found");

    auto configuration = internalParse(kAlphaBravo, kGateway, &error);
    ASSERT_NE(configuration, nullptr);
    // Both channels are returned although the gateway has one element. The dropped channel stays
    // in the list and is marked, so code that walks this list has to look at valid first. The
    // builder leaves such a channel out, as the two-channel row in the table shows.
    ASSERT_EQ(configuration->channels.size(), 2u);
    const TrelliswareChannel& alpha = configuration->channels[0];
    EXPECT_TRUE(alpha.valid);
    EXPECT_EQ(alpha.id, kAlphaId);
    // The key is kept on the parsed channel. In the group built from it, only the digest reflects
    // the key.
    EXPECT_EQ(alpha.comsecKey, "K1");
    EXPECT_EQ(alpha.encoder, 12);
    EXPECT_EQ(alpha.framingMs, 20);
    const TrelliswareChannel& bravo = configuration->channels[1];
    EXPECT_FALSE(bravo.valid);
    // The pairing check comes before the id is computed, so a channel without a gateway element
    // has no id, and its endpoint fields keep their defaults of false and 0.
    EXPECT_EQ(bravo.id, "");
    EXPECT_FALSE(bravo.ingressEnabled);
    EXPECT_EQ(bravo.egressPort, 0);
}

} // namespace TrelliswareConfigurationTests
