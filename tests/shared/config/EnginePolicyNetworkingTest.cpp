/*
 * Checks how the networking policy, its RTP profile and the security policy are read from JSON and
 * written back. Results are compared with literal documents, or one value is picked out by path.
 * The tests keep two sets of defaults apart: the values a newly constructed object holds, and the
 * values a section takes when it is read but lacks keys. They also cover wrong-typed values and
 * leftovers from earlier use.
 */
#include "shared/config/EnginePolicyNetworking.hpp"

#include "tests/shared/support/JsonTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace EnginePolicyNetworkingTests {

using namespace ConfigurationObjects;
using nlohmann::json;
using namespace JsonTestSupport;

namespace {

// Holds the values of a constructed profile, not of one read from an empty object: jitterMinMs is
// 100 here but becomes 20 once {} is read. Two tests share it, so a changed default is edited
// once.
const char* const kProfileDefaults = R"({"mode":0,"jitterMaxMs":10000,"jitterMinMs":100,"jitterMaxFactor":8,
    "latePacketSequenceRange":5,"latePacketTimestampRangeMs":2000,"jitterTrimPercentage":10,
    "jitterUnderrunReductionThresholdMs":1500,"jitterUnderrunReductionAger":100,"jitterForceTrimAtMs":0,
    "jitterMaxTrimMs":250,"jitterMaxExceededClipPerc":10,"jitterMaxExceededClipHangMs":1500,
    "inboundProcessorInactivityMs":500,"rtcpPresenceTimeoutMs":45000,"zombieLifetimeMs":15000,
    "signalledInboundProcessorInactivityMs":2000})";

} // namespace

TEST(EnginePolicyNetworking, EmptySectionReadsTheDefaults)
{
    const json expected = json::parse(std::string(R"({"defaultNic":"","multicastRejoinSecs":8,
        "quaystoneRtTestIntervalMs":60000,"logRtpJitterBufferStats":false,"preventMulticastFailover":false,
        "requireMulticast":true,"addressResolutionPolicy":64,
        "qsUdpStreaming":{"enabled":false,"port":0,"keepaliveIntervalSecs":15,"priority":3,"ttl":64},
        "rtpProfile":)") + kProfileDefaults
                                      + "}");
    EXPECT_EQ(writtenOf(EnginePolicyNetworking{}), expected);

    // Touches the top level and two nested objects, so clear() passes only if it resets those too.
    EnginePolicyNetworking n;
    n.defaultNic = "eth9";
    n.rtpProfile.jitterMinMs = 33;
    n.qsUdpStreaming.ttl = 2;
    n.clear();
    EXPECT_EQ(writtenOf(n), expected);

    from_json(json::object(), n);
    EXPECT_EQ(writtenOf(n), expected); // "rtpProfile" absent: the profile keeps jitterMinMs 100
    EXPECT_EQ(n.rtpProfile.jitterMinMs, 100);
}

TEST(EnginePolicyNetworking, KeysAreReadWithTheirRules)
{
    struct Case {
        const char* input;
        const char* path;
        json expected;
    };
    // A present rtpProfile, even the non-object 5, gives jitterMinMs 20 instead of the constructed
    // 100. A wrong type such as true falls back to the default, while numbers such as ttl 0 are
    // kept as given.
    const std::vector<Case> cases = {
        {R"({"rtpProfile":{}})", "/rtpProfile/jitterMinMs", 20},
        {R"({"rtpProfile":5})", "/rtpProfile/jitterMinMs", 20},
        {R"({"addressResolutionPolicy":46})", "/addressResolutionPolicy", 46},
        {R"({"addressResolutionPolicy":true})", "/addressResolutionPolicy", 64},
        {R"({"addressResolutionPolicy":5})", "/addressResolutionPolicy", 5},
        {R"({"requireMulticast":false})", "/requireMulticast", false},
        {R"({"multicastRejoinSecs":2})", "/multicastRejoinSecs", 2}, // the engine corrects, not the reader
        {R"({"defaultNic":"eth0"})", "/defaultNic", "eth0"},
        {R"({"qsUdpStreaming":{"enabled":true,"keepaliveIntervalSecs":90,"ttl":0}})", "/qsUdpStreaming",
         json::parse(R"({"enabled":true,"port":0,"keepaliveIntervalSecs":90,"priority":3,"ttl":0})")},
        {R"({"qsUdpStreaming":{"priority":true}})", "/qsUdpStreaming/priority", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readAndWrite<EnginePolicyNetworking>(c.input).at(json::json_pointer(c.path)), c.expected) << c.input;
    }
    EngineNetworkingQsUdpStreaming s;
    s.fillWithExampleValues();
    EXPECT_FALSE(s.isExampleFilled());
}

TEST(RtpProfile, SignalledInactivityFollowsTheInboundValue)
{
    struct Case {
        const char* input;
        int inactivity;
        int signalled;
        int jitterMin;
    };
    // An absent signalled value becomes four times the inbound one: 1000 gives 4000 and 100 gives
    // 400. An explicit 7 wins over that. The string "100" is not converted, so inbound falls back
    // to 500 and the signalled value to 4 * 500 = 2000.
    const std::vector<Case> cases = {
        {"{}", 500, 2000, 20},
        {R"({"inboundProcessorInactivityMs":1000})", 1000, 4000, 20},
        {R"({"inboundProcessorInactivityMs":100})", 100, 400, 20},
        {R"({"inboundProcessorInactivityMs":100,"signalledInboundProcessorInactivityMs":7})", 100, 7, 20},
        {R"({"inboundProcessorInactivityMs":"100","jitterMinMs":150})", 500, 2000, 150},
    };
    for (const auto& c : cases) {
        RtpProfile p;
        EXPECT_EQ(p.jitterMinMs, 100);
        from_json(json::parse(c.input), p);
        EXPECT_EQ(p.inboundProcessorInactivityMs, c.inactivity) << c.input;
        EXPECT_EQ(p.signalledInboundProcessorInactivityMs, c.signalled) << c.input;
        EXPECT_EQ(p.jitterMinMs, c.jitterMin) << c.input;
    }
}

TEST(RtpProfile, WritesSeventeenKeysAndReadsBackEqual)
{
    EXPECT_EQ(writtenOf(RtpProfile{}), json::parse(kProfileDefaults));
    // Three keys are given, yet seventeen come out, since the others are filled with defaults. The
    // fraction in mode is cut off, so 2.9 becomes 2.
    const json j = readAndWrite<RtpProfile>(R"({"rtcpPresenceTimeoutMs":30000,"mode":2.9,"jitterMaxTrimMs":-1})");
    EXPECT_EQ(j.size(), 17u);
    EXPECT_EQ(j["rtcpPresenceTimeoutMs"], 30000);
    EXPECT_EQ(j["mode"], 2);
    EXPECT_EQ(readAndWrite<RtpProfile>(j), j);
}

TEST(EnginePolicySecurity, Table)
{
    const json defaults = json::parse(R"({"certificate":{"certificate":"","key":""},"caCertificates":[],
        "useOsTrustStore":true})");
    EXPECT_EQ(writtenOf(EnginePolicySecurity{}), defaults);

    struct Case {
        const char* input;
        const char* written;
    };
    // A null written text stands for the defaults. The list ["A",5] must come back empty: one
    // element that is not a string discards the whole list, not just that element.
    const std::vector<Case> cases = {
        {"{}", nullptr},
        {R"({"caCertificates":["A",5]})", nullptr},
        {R"({"useOsTrustStore":"no","certificate":7})", nullptr},
        {R"({"certificate":{"certificate":"@certstore://e","key":"@certstore://e"},"caCertificates":["A","B"],
            "useOsTrustStore":false})",
         R"({"certificate":{"certificate":"@certstore://e","key":"@certstore://e"},"caCertificates":["A","B"],
            "useOsTrustStore":false})"},
    };
    for (const auto& c : cases) {
        EnginePolicySecurity s;
        // Gives every row an old entry that must disappear, even when the input has no
        // caCertificates key.
        s.caCertificates = {"stale"};
        from_json(json::parse(c.input), s);
        EXPECT_EQ(writtenOf(s), c.written ? json::parse(c.written) : defaults) << c.input;
    }
}

} // namespace EnginePolicyNetworkingTests
