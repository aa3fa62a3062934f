/*
 * Reads TLS, certificate and FIPS settings from JSON and compares what is written back with the
 * expected JSON. A value of the wrong type does not fail the read; the member takes its default.
 * Reading starts by resetting the object, with one exception that is pinned here: the two kind
 * numbers of a restriction section survive both clear() and a text without that section.
 */
#include "shared/config/Tls.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace ConfigurationObjects;
using nlohmann::json;

namespace {

// The unqualified call picks the to_json overload that belongs to the object's own type, so one
// helper serves every settings class here.
template <typename T>
json writtenOf(const T& object)
{
    json j;
    to_json(j, object);
    return j;
}

} // namespace

TEST(Tls, Table)
{
    const json constructed = json::parse(R"({"verifyPeers":true,"allowSelfSignedCertificates":false,
        "caCertificates":[],"subjectRestrictions":{"type":0,"elementsType":0,"elements":[]},
        "issuerRestrictions":{"type":0,"elementsType":0,"elements":[]},"crlSerials":[],"useOsTrustStore":true})");
    EXPECT_EQ(writtenOf(Tls{}), constructed);

    // Only the value under this key is compared with the expected one; the whole object is covered
    // by the second round trip in the loop.
    struct Case { const char* input; const char* key; json expected; };
    // Wrong types fall back: the number 0 is no boolean, so verifyPeers stays true, and one number
    // among the strings empties the whole list. Kinds are cut to whole numbers, so 1.9 becomes 1,
    // but a boolean kind is refused and gives 0.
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
        Tls t;
        from_json(json::parse(c.input), t);
        const json w = writtenOf(t);
        EXPECT_EQ(w[c.key], c.expected) << c.input;
        // What was written must read back to the same JSON, so a corrected value is stable after
        // the first pass.
        Tls back;
        from_json(w, back);
        EXPECT_EQ(writtenOf(back), w) << c.input;
    }
}

TEST(Tls, ClearAndAbsentRestrictionsKeepTheirKinds)
{
    Tls t;
    from_json(json::parse(R"({"verifyPeers":false,"caCertificates":["a"],"crlSerials":["1"],
        "subjectRestrictions":{"type":2,"elementsType":3,"elements":["x"]}})"), t);
    t.clear();
    EXPECT_TRUE(t.verifyPeers);
    EXPECT_TRUE(t.caCertificates.empty());
    EXPECT_TRUE(t.crlSerials.empty());
    // The kinds stay at 2 and 3 while the elements next to them are emptied.
    EXPECT_EQ(t.subjectRestrictions.type, 2);
    EXPECT_EQ(t.subjectRestrictions.elementsType, 3);
    EXPECT_TRUE(t.subjectRestrictions.elements.empty());

    // Filled again so that the next read has something to empty: without the section in the text
    // the elements go, but type stays 2.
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
    SecurityCertificate c;
    from_json(json::parse(R"({"certificate":"@certstore://id1","key":"@file:///k.pem"})"), c);
    EXPECT_EQ(writtenOf(c), json::parse(R"({"certificate":"@certstore://id1","key":"@file:///k.pem"})"));
    // The same object is read again: the number gives an empty certificate, and the absent key is
    // emptied too instead of keeping its earlier value.
    from_json(json::parse(R"({"certificate":5})"), c);
    EXPECT_EQ(writtenOf(c), json::parse(R"({"certificate":"","key":""})"));
}

TEST(FipsCryptoSettings, ReadAndExampleReset)
{
    FipsCryptoSettings f;
    from_json(json::parse(R"({"enabled":"yes","path":"/opt/fips","debug":true,"curves":"P-384","ciphers":7})"), f);
    // The string "yes" is not a boolean, so the default false applies; the number given for
    // ciphers likewise leaves an empty string.
    EXPECT_FALSE(f.enabled);
    EXPECT_EQ(f.path, "/opt/fips");
    EXPECT_TRUE(f.debug);
    EXPECT_EQ(f.curves, "P-384");
    EXPECT_EQ(f.ciphers, "");
    f.fillWithExampleValues();
    // For this class filling with example values resets the members and leaves the flag unset,
    // unlike the Sample class of the base tests, which sets it.
    EXPECT_FALSE(f.isExampleFilled());
    EXPECT_FALSE(f.debug);
    EXPECT_EQ(f.path, "");
}
