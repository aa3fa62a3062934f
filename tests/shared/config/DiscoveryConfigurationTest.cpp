/*
 * Checks how a discovery configuration is read from JSON, written back and copied, and how the
 * advertising delay is derived from a random number. JSON text mostly goes through readDiscovery
 * into a fresh object, whose sections are then compared with expected values or with
 * default-constructed ones. Constructed SSDP and SAP sections hold an empty address and port 0,
 * and the reader fills in well-known values once the section's key is present. A default object
 * therefore changes when written and read back, while one whose addresses are already filled comes
 * back equal.
 */
#include "shared/config/DiscoveryConfiguration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace DiscoveryConfigurationTests {

using nlohmann::json;

using namespace ConfigurationObjects;

namespace {

// Starts from a new object, so a result shows constructor defaults plus what the reader did. Tests
// about leftover state call from_json on their own object instead. json::parse throws on malformed
// text, which would fail the calling test.
DiscoveryConfiguration readDiscovery(const char* text)
{
    DiscoveryConfiguration discovery;
    from_json(json::parse(text), discovery);
    return discovery;
}

TEST(DiscoveryConfiguration, ConstructedEverythingOffAndAddressesEmpty)
{
    DiscoveryConfiguration discovery;
    EXPECT_FALSE(discovery.anyEnabled());
    EXPECT_TRUE(discovery.ssdp.address.address.empty());
    EXPECT_EQ(discovery.ssdp.address.port, 0);
    EXPECT_TRUE(discovery.sap.address.address.empty());
    EXPECT_EQ(discovery.sap.address.port, 0);
    EXPECT_EQ(discovery.ssdp.ageTimeoutMs, 30000);
    EXPECT_EQ(discovery.sap.advertising.intervalMs, 20000);
    // With no section keys present the reader adds no addresses, so reading an empty object equals
    // plain construction.
    EXPECT_EQ(readDiscovery("{}"), discovery);
}

// Enabling SAP must fill only the SAP address. The four whole-section comparisons would catch a
// default leaking into a neighbour, such as SSDP receiving its address without an "ssdp" key.
TEST(DiscoveryConfiguration, SapOnlyGetsItsWellKnownAddress)
{
    DiscoveryConfiguration discovery = readDiscovery(R"({"sap":{"enabled":true}})");
    EXPECT_TRUE(discovery.sap.enabled);
    EXPECT_EQ(discovery.sap.address.address, "224.2.127.254");
    EXPECT_EQ(discovery.sap.address.port, 9875);
    EXPECT_EQ(discovery.sap.ageTimeoutMs, 30000);
    EXPECT_FALSE(discovery.sap.advertising.enabled);
    EXPECT_EQ(discovery.sap.advertising.intervalMs, 20000);
    EXPECT_FALSE(discovery.sap.advertising.alwaysAdvertise);

    EXPECT_EQ(discovery.mirolan, DiscoveryMirolan());
    EXPECT_EQ(discovery.ssdp, DiscoverySsdp());
    EXPECT_EQ(discovery.cistech, DiscoveryCistech());
    EXPECT_EQ(discovery.trellisware, DiscoveryTrellisware());
}

TEST(DiscoveryConfiguration, SsdpAndSapAddressDefaultsOnlyWhenSectionPresent)
{
    const struct {
        const char* text;
        std::string ssdpAddress;
        int32_t ssdpPort;
    } cases[] = {
        {R"({"ssdp":{}})", "255.255.255.255", 1900},
        {R"({"ssdp":5})", "255.255.255.255", 1900}, // not an object: reset, then the defaults
        {R"({"ssdp":{"address":{"address":"239.255.255.250"}}})", "239.255.255.250", 1900},
        {R"({"ssdp":{"address":{"port":-5}}})", "255.255.255.255", 1900},
        {R"({"ssdp":{"address":{"address":"10.0.0.1","port":1901}}})", "10.0.0.1", 1901},
        {R"({"ssdp":{"address":"239.1.1.1"}})", "255.255.255.255", 1900},
        {R"({"sap":{}})", "", 0},
    };
    for (const auto& c : cases) {
        DiscoveryConfiguration discovery = readDiscovery(c.text);
        EXPECT_EQ(discovery.ssdp.address.address, c.ssdpAddress) << c.text;
        EXPECT_EQ(discovery.ssdp.address.port, c.ssdpPort) << c.text;
    }
    // SAP follows the same rule as SSDP: a section of the wrong type is still present, so it gets
    // the well-known address.
    DiscoveryConfiguration sapAsNumber = readDiscovery(R"({"sap":7})");
    EXPECT_EQ(sapAsNumber.sap.address.address, "224.2.127.254");
    EXPECT_EQ(sapAsNumber.sap.address.port, 9875);
}

// Unlike SSDP and SAP, a present cistech section keeps its empty address and port 0, so a reader
// of this configuration cannot assume an enabled section has a usable address.
TEST(DiscoveryConfiguration, CistechHasNoAddressDefault)
{
    DiscoveryConfiguration discovery = readDiscovery(R"({"cistech":{"enabled":true}})");
    EXPECT_TRUE(discovery.cistech.enabled);
    EXPECT_TRUE(discovery.cistech.address.address.empty());
    EXPECT_EQ(discovery.cistech.address.port, 0);
    EXPECT_EQ(discovery.cistech.ageTimeoutMs, 30000);
}

TEST(DiscoveryConfiguration, ReadResetsSectionsNotGiven)
{
    // The object is dirtied on purpose in two sections that the JSON below does not mention. If
    // the reader only overwrote the keys it found, the old certificate, key and CA entry would
    // survive a reload.
    DiscoveryConfiguration discovery;
    discovery.trellisware.enabled = true;
    discovery.trellisware.security.certificate = "cert";
    discovery.trellisware.security.key = "key";
    discovery.mirolan.tls.caCertificates.push_back("ca");
    from_json(json::parse(R"({"ssdp":{}})"), discovery);
    EXPECT_EQ(discovery.trellisware, DiscoveryTrellisware());
    EXPECT_EQ(discovery.mirolan, DiscoveryMirolan());
}

// One element that is not a string discards the whole list: ["a",1] reads as empty, not as {"a"}.
// A bare string is not promoted to a list of one.
TEST(DiscoveryConfiguration, SearchTermsAllOrNothing)
{
    EXPECT_EQ(readDiscovery(R"({"ssdp":{"searchTerms":["a","b"]}})").ssdp.searchTerms,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(readDiscovery(R"({"ssdp":{"searchTerms":["a",1]}})").ssdp.searchTerms.empty());
    EXPECT_TRUE(readDiscovery(R"({"ssdp":{"searchTerms":"a"}})").ssdp.searchTerms.empty());
}

TEST(DiscoveryConfiguration, MirolanReadsTlsAndSecurity)
{
    DiscoveryConfiguration discovery = readDiscovery(
        R"({"mirolan":{"enabled":true,"interfaceName":"eth0","security":{"certificate":"@certstore://id1"},)"
        R"("tls":{"verifyPeers":false,"caCertificates":["@file:///ca.pem"]}}})");
    EXPECT_TRUE(discovery.mirolan.enabled);
    EXPECT_EQ(discovery.mirolan.interfaceName, "eth0");
    EXPECT_EQ(discovery.mirolan.security.certificate, "@certstore://id1");
    EXPECT_TRUE(discovery.mirolan.security.key.empty());
    EXPECT_FALSE(discovery.mirolan.tls.verifyPeers);
    EXPECT_EQ(discovery.mirolan.tls.caCertificates, (std::vector<std::string>{"@file:///ca.pem"}));
}

TEST(DiscoveryConfiguration, WritesEverythingAndReadsBack)
{
    DiscoveryConfiguration discovery;
    json written;
    to_json(written, discovery);
    // Stops the test on a wrong section count, because operator[] on a non-const json object would
    // insert a null for a missing key and blur the checks that follow.
    ASSERT_EQ(written.size(), 5u);
    EXPECT_EQ(written["mirolan"].size(), 4u);
    EXPECT_EQ(written["ssdp"].size(), 6u);
    EXPECT_EQ(written["sap"].size(), 5u);
    EXPECT_EQ(written["cistech"].size(), 4u);
    EXPECT_EQ(written["trellisware"].size(), 2u);
    // The empty address is written as it stands. The well-known values are supplied when reading,
    // not when writing.
    EXPECT_EQ(written["ssdp"]["address"], json::parse(R"({"address":"","port":0})"));
    EXPECT_EQ(written["sap"]["advertising"],
              json::parse(R"({"alwaysAdvertise":false,"enabled":false,"intervalMs":20000})"));

    // Empty SSDP and SAP addresses come back with the reader's defaults; everything else unchanged.
    DiscoveryConfiguration back;
    from_json(written, back);
    DiscoveryConfiguration expected;
    expected.ssdp.address.address = "255.255.255.255";
    expected.ssdp.address.port = 1900;
    expected.sap.address.address = "224.2.127.254";
    expected.sap.address.port = 9875;
    EXPECT_EQ(back, expected);

    // From here the SSDP and SAP addresses are already filled, so a second round trip has nothing
    // to add and must be exact. The changed fields cover a plain section, a string list, a nested
    // flag and a nested secret. The json object is reused, so values from the first write must be
    // replaced.
    back.cistech.enabled = true;
    back.cistech.address.address = "239.0.0.9";
    back.ssdp.searchTerms = {"urn:x"};
    back.sap.advertising.alwaysAdvertise = true;
    back.trellisware.security.key = "k";
    to_json(written, back);
    DiscoveryConfiguration again;
    from_json(written, again);
    EXPECT_EQ(again, back);
}

TEST(DiscoveryConfiguration, CopyAssignmentSharesNothing)
{
    DiscoveryConfiguration source;
    source.ssdp.searchTerms = {"a"};
    source.mirolan.tls.caCertificates = {"ca"};
    source.mirolan.tls.subjectRestrictions.elements = {"cn"};
    DiscoveryConfiguration copy;
    // Assigns to an existing object instead of constructing from the source, so assignment itself
    // is exercised. The source is then changed by appending, clearing and editing in place, and
    // none of these may reach the copy's vectors.
    copy = source;
    source.ssdp.searchTerms.push_back("b");
    source.mirolan.tls.caCertificates.clear();
    source.mirolan.tls.subjectRestrictions.elements[0] = "changed";
    EXPECT_EQ(copy.ssdp.searchTerms, (std::vector<std::string>{"a"}));
    EXPECT_EQ(copy.mirolan.tls.caCertificates, (std::vector<std::string>{"ca"}));
    EXPECT_EQ(copy.mirolan.tls.subjectRestrictions.elements, (std::vector<std::string>{"cn"}));
}

TEST(Advertising, NextDelayStaysInRangeAndNeverDividesByZero)
{
    // The default interval of 20000 ms gives a half of 10000, and the delay is that half plus
    // random % half. That spans 10000 to 19999: 123456789 gives 10000 + 6789 = 16789, and 9999
    // gives the upper end exactly.
    Advertising advertising;
    for (uint32_t r : {0u, 1u, 9999u, 10000u, 123456789u, 4294967295u}) {
        const int32_t delay = advertising.nextDelayMs(r);
        EXPECT_GE(delay, 10000) << r;
        EXPECT_LE(delay, 19999) << r;
    }
    EXPECT_EQ(advertising.nextDelayMs(9999u), 19999);

    // For an interval of 4 the half is 2, so random 3 gives 2 + 3 % 2 = 3. For 2147483647 the half
    // is 1073741823 and the remainder is 3, giving 1073741826. The sum stays below twice the half,
    // so it fits in int32_t even at the largest interval.
    const struct {
        int32_t intervalMs;
        uint32_t random;
        int32_t delay;
    } cases[] = {
        {0, 5, -1}, {-10, 5, -1}, // nothing scheduled
        {1, 0, 1},  {1, 4294967295u, 1}, // half of 1 is 0: no modulo, and never a 0 ms spacing
        {2, 7, 1},  {3, 8, 1},
        {4, 3, 3},  {2147483647, 4294967295u, 1073741823 + static_cast<int32_t>(4294967295u % 1073741823u)},
    };
    for (const auto& c : cases) {
        advertising.intervalMs = c.intervalMs;
        EXPECT_EQ(advertising.nextDelayMs(c.random), c.delay) << c.intervalMs << " " << c.random;
    }
}

} // namespace

} // namespace DiscoveryConfigurationTests
