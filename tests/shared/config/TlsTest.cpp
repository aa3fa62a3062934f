#include "shared/config/Tls.hpp"

#include "tests/shared/support/JsonTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace TlsTests {

using namespace ConfigurationObjects;
using nlohmann::json;
using namespace JsonTestSupport;

TEST(Tls, Table)
{
    const json constructed = json::parse(R"({"verifyPeers":true,"allowSelfSignedCertificates":false,
        "caCertificates":[],"subjectRestrictions":{"type":0,"elementsType":0,"elements":[]},
        "issuerRestrictions":{"type":0,"elementsType":0,"elements":[]},"crlSerials":[],"useOsTrustStore":true})");
    EXPECT_EQ(writtenOf(Tls{}), constructed);

    struct Case {
        const char* input;
        const char* key;
        json expected;
    };
    const std::vector<Case> cases = {
        {"{}", "verifyPeers", true},
        {R"({"verifyPeers":false})", "verifyPeers", false},
        {R"({"verifyPeers":0})", "verifyPeers", true},
        {R"({"allowSelfSignedCertificates":true})", "allowSelfSignedCertificates", true},
        {R"({"caCertificates":["a",5]})", "caCertificates", json::array()},
        {R"({"caCertificates":["a","b"]})", "caCertificates", json::parse(R"(["a","b"])")},
        {R"({"crlSerials":"01"})", "crlSerials", json::array()},
        {R"({"useOsTrustStore":false})", "useOsTrustStore", false},
        {R"({"subjectRestrictions":{"type":2,"elementsType":1.9,"elements":["CN=x"]}})", "subjectRestrictions",
         json::parse(R"({"type":2,"elementsType":1,"elements":["CN=x"]})")},
        {R"({"issuerRestrictions":{"type":true,"elements":[1]}})", "issuerRestrictions",
         json::parse(R"({"type":0,"elementsType":0,"elements":[]})")},
    };
    for (const auto& c : cases) {
        const json w = readAndWrite<Tls>(c.input);
        EXPECT_EQ(w[c.key], c.expected) << c.input;
        EXPECT_EQ(readAndWrite<Tls>(w), w) << c.input;
    }
}

TEST(Tls, ClearAndAbsentRestrictionsKeepTheirKinds)
{
    Tls t;
    from_json(json::parse(R"({"verifyPeers":false,"caCertificates":["a"],"crlSerials":["1"],
        "subjectRestrictions":{"type":2,"elementsType":3,"elements":["x"]}})"),
              t);
    t.clear();
    EXPECT_TRUE(t.verifyPeers);
    EXPECT_TRUE(t.caCertificates.empty());
    EXPECT_TRUE(t.crlSerials.empty());
    EXPECT_EQ(t.subjectRestrictions.type, 2);
    EXPECT_EQ(t.subjectRestrictions.elementsType, 3);
    EXPECT_TRUE(t.subjectRestrictions.elements.empty());

    t.subjectRestrictions.elements = {"y"};
    from_json(json::parse(R"({"verifyPeers":true})"), t);
    EXPECT_EQ(t.subjectRestrictions.type, 2);
    EXPECT_TRUE(t.subjectRestrictions.elements.empty());

    // A present section starts from empty elements but takes its kinds from the text.
    from_json(json::parse(R"({"subjectRestrictions":{}})"), t);
    EXPECT_EQ(t.subjectRestrictions.type, 0);
}

TEST(SecurityCertificate, Table)
{
    EXPECT_EQ(writtenOf(SecurityCertificate{}), json::parse(R"({"certificate":"","key":""})"));
    const char* references = R"({"certificate":"@certstore://id1","key":"@file:///k.pem"})";
    EXPECT_EQ(readAndWrite<SecurityCertificate>(references), json::parse(references));
    EXPECT_EQ(readAndWrite<SecurityCertificate>(R"({"certificate":5})"), json::parse(R"({"certificate":"","key":""})"));
}

template <typename T> constexpr bool hasWriter = requires(const T& object, json& j)
{
    object.writeToJson(j);
};

TEST(FipsCryptoSettings, ReadAndExampleReset)
{
    // The settings are only ever read; the other classes here write every key.
    static_assert(!hasWriter<FipsCryptoSettings>);
    static_assert(hasWriter<Tls> && hasWriter<SecurityCertificate> && hasWriter<StringRestrictionList>);

    FipsCryptoSettings f = readFrom<FipsCryptoSettings>(
        R"({"enabled":"yes","path":"/opt/fips","debug":true,"curves":"P-384","ciphers":7})");
    EXPECT_FALSE(f.enabled);
    EXPECT_EQ(f.path, "/opt/fips");
    EXPECT_TRUE(f.debug);
    EXPECT_EQ(f.curves, "P-384");
    EXPECT_EQ(f.ciphers, "");
    f.fillWithExampleValues();
    EXPECT_FALSE(f.isExampleFilled());
    EXPECT_FALSE(f.debug);
    EXPECT_EQ(f.path, "");
}

} // namespace TlsTests
