/*
 * Feeds hand-built datagrams to the two readers of DiscoveryDatagrams and compares the records
 * they return. Each reader gets the datagram's bytes and the sender's socket address, and the
 * tests vary both, because the sender decides whether an SSDP location is accepted and is part of
 * a Cistech asset's id. Tables hold a label, an input and the expected record, and the label is
 * printed with a failed check. No sockets or manager take part, so a failure here points at the
 * parsing itself.
 */
#include "engine/discovery/DiscoveryDatagrams.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "shared/crypto/Md5.hpp"
#include "tests/engine/discovery/DiscoveryTestSupport.hpp"

namespace DiscoveryDatagramsTests {

namespace {

using DiscoveryDatagrams::CistechAnnouncement;
using DiscoveryDatagrams::SsdpNotify;
using DiscoveryTest::cistech;
using DiscoveryTest::ipv4Sender;
using DiscoveryTest::notify;

// Passes the string by pointer and length, so embedded NULs would reach the reader. The default
// sender is the host named in the location fragment below, so a test that says nothing about the
// sender passes the address check.
SsdpNotify readNotify(const std::string& datagram, const std::vector<unsigned char>& sender = ipv4Sender("127.0.0.1"))
{
    return DiscoveryDatagrams::readSsdpNotify(reinterpret_cast<const unsigned char*>(datagram.data()), datagram.size(),
                                              sender.data(), sender.size());
}

CistechAnnouncement readCistech(const std::string& datagram,
                                const std::vector<unsigned char>& sender = ipv4Sender("10.0.0.7"))
{
    return DiscoveryDatagrams::readCistechAnnouncement(reinterpret_cast<const unsigned char*>(datagram.data()),
                                                       datagram.size(), sender.data(), sender.size());
}

// Each header fragment carries its own line end, so fragments can be joined in any order and left
// out one at a time. A row that spells its own request line also adds the closing blank line
// itself.
const std::string id = "X-MIROLAN-ID: dev-1\r\n";
const std::string cv3 = "X-MIROLAN-CV: 3\r\n";
const std::string here = "LOCATION: http://127.0.0.1:8080/cfg\r\n";

// A location on the sender of exactly length bytes.
std::string longLocation(size_t length)
{
    // The prefix is 22 characters, so a length of 30 adds 8 times 'p'. The length must be at least
    // 22, since the unsigned subtraction would wrap below that.
    std::string location = "http://127.0.0.1:8080/";
    return location + std::string(length - location.size(), 'p');
}

} // namespace

TEST(DiscoveryDatagrams, SsdpNotifyTable)
{
    const int64_t maxVersion = std::numeric_limits<int64_t>::max();
    // Only the first accepted row is wholly ordinary; the others each move one thing. A cv of 0
    // counts as no version and leaves the record incomplete, and a malformed header line ends the
    // reading but keeps what came before it.
    const struct {
        const char* what;
        std::string datagram;
        SsdpNotify::Outcome outcome;
        // Compared for refused rows too. A datagram that is no NOTIFY leaves it 0, while one that
        // lacks an id or has a field over its limit still yields the 3 it carried, so a filled
        // version does not mean an accepted record.
        int64_t version;
        // 900 is the fallback when the cache header is absent, has no max-age, or says 0; a
        // max-age of 60 is taken as it stands. The 20-digit value exceeds 9223372036854775807 and
        // is held at that maximum instead of wrapping negative.
        int64_t validity;
    } cases[] = {
        {"complete, max-age 1800", notify(id + cv3 + here + "CACHE-CONTROL: max-age=1800\r\n"), SsdpNotify::accepted, 3,
         1800},
        {"lower-case notify", "notify * HTTP/1.1\r\n" + id + cv3 + here + "\r\n", SsdpNotify::accepted, 3, 900},
        {"asterisk without a space", "NOTIFY *HTTP/1.1\r\n" + id + cv3 + here + "\r\n", SsdpNotify::notNotify, 0, 900},
        {"no line end", "NOTIFY * HTTP/1.1 X-MIROLAN-ID: dev-1", SsdpNotify::notNotify, 0, 900},
        {"another method", "M-SEARCH * HTTP/1.1\r\n" + id + cv3 + here + "\r\n", SsdpNotify::notNotify, 0, 900},
        {"cv 0", notify(id + "X-MIROLAN-CV: 0\r\n" + here), SsdpNotify::incomplete, 0, 900},
        {"no id", notify(cv3 + here), SsdpNotify::incomplete, 3, 900},
        {"no location", notify(id + cv3), SsdpNotify::incomplete, 3, 900},
        {"max-age 0", notify(id + cv3 + here + "CACHE-CONTROL: max-age=0\r\n"), SsdpNotify::accepted, 3, 900},
        {"no max-age parameter", notify(id + cv3 + here + "CACHE-CONTROL: no-cache\r\n"), SsdpNotify::accepted, 3, 900},
        {"names in any case, the later wins",
         notify("x-mirolan-id: dev-1\r\nX-Mirolan-Cv: 2\r\nx-mirolan-cv: \t+7 and more\r\n" + here
                + "cache-control: public, MAX-AGE = 60\r\n"),
         SsdpNotify::accepted, 7, 60},
        {"version past 32 bits", notify(id + "X-MIROLAN-CV: 5000000000\r\n" + here), SsdpNotify::accepted, 5000000000,
         900},
        {"version and max-age past 64 bits saturate",
         notify(id + "X-MIROLAN-CV: 99999999999999999999\r\n" + here
                + "CACHE-CONTROL: max-age=99999999999999999999\r\n"),
         SsdpNotify::accepted, maxVersion, maxVersion},
        {"headers before a malformed line count", "NOTIFY * HTTP/1.1\r\n" + id + cv3 + here + "bad header\r\n\r\n",
         SsdpNotify::accepted, 3, 900},
        {"an id over its limit",
         notify("X-MIROLAN-ID: " + std::string(SsdpNotify::maxDeviceIdLength + 1, 'd') + "\r\n" + cv3 + here),
         SsdpNotify::fieldTooLong, 3, 900},
        {"a location over its limit",
         notify(id + cv3 + "LOCATION: " + longLocation(SsdpNotify::maxLocationLength + 1) + "\r\n"),
         SsdpNotify::fieldTooLong, 3, 900},
    };
    for (const auto& c : cases) {
        const SsdpNotify n = readNotify(c.datagram);
        EXPECT_EQ(n.outcome, c.outcome) << c.what;
        EXPECT_EQ(n.configurationVersion, c.version) << c.what;
        // The accepted rows all use dev-1 and the same location, so both texts can be fixed here
        // instead of being columns. A new accepted row has to keep to them.
        if (c.outcome == SsdpNotify::accepted) {
            EXPECT_EQ(n.validitySecs, c.validity) << c.what;
            EXPECT_EQ(n.deviceId, "dev-1") << c.what;
            EXPECT_EQ(n.location, "http://127.0.0.1:8080/cfg") << c.what;
        }
    }
}

// At their limits an id and a location are kept whole.
TEST(DiscoveryDatagrams, SsdpFieldsAtTheirLimitsAreAccepted)
{
    // Exactly the limit, where the table above uses the limit plus one. Together they pin the
    // comparison, so that a change from "over" to "at least" fails one of the tests.
    const std::string longest(SsdpNotify::maxDeviceIdLength, 'd');
    const std::string location = longLocation(SsdpNotify::maxLocationLength);
    // The record's texts are views into the datagram.
    const std::string datagram = notify("X-MIROLAN-ID: " + longest + "\r\n" + cv3 + "LOCATION: " + location + "\r\n");
    const SsdpNotify n = readNotify(datagram);
    EXPECT_EQ(n.outcome, SsdpNotify::accepted);
    EXPECT_EQ(n.deviceId, longest);
    EXPECT_EQ(n.location, location);
}

TEST(DiscoveryDatagrams, SsdpLocationMustBeTheSendersOwnAddress)
{
    // The host must be written as the sender's dotted address. 2130706433 is 127 * 16777216 + 1,
    // the same address as one number, and is refused all the same, as is a name that would resolve
    // to it. User information is refused even before the right host, and in the row with '#' the
    // host ends at 10.0.0.9. A port may be left out, but if a colon is there it needs a number
    // from 1 to 65535.
    const struct {
        const char* location;
        bool accepted;
    } cases[] = {
        {"http://127.0.0.1/cfg", true},
        {"HTTPS://127.0.0.1:8443/a?b#c", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.2/cfg", false},
        {"http://localhost/cfg", false},
        {"http://2130706433/cfg", false},
        {"ftp://127.0.0.1/cfg", false},
        {"file:///etc/passwd", false},
        {"http://user:pw@127.0.0.1/cfg", false},
        {"http://127.0.0.1@10.0.0.9/cfg", false},
        {"http://10.0.0.9#@127.0.0.1/", false},
        {"http://127.0.0.1:99999/cfg", false},
        {"http://127.0.0.1:0/cfg", false},
        {"http://127.0.0.1:80x/cfg", false},
        {"http://127.0.0.1:/cfg", false},
        {"http:///cfg", false},
    };
    for (const auto& c : cases) {
        // The datagram is a temporary that is gone after this statement, and the record's texts
        // point into it. Reading the outcome is fine afterwards; reading deviceId or location here
        // would need a named string, as in the test above.
        const SsdpNotify n = readNotify(notify(id + cv3 + "LOCATION: " + c.location + "\r\n"));
        EXPECT_EQ(n.outcome, c.accepted ? SsdpNotify::accepted : SsdpNotify::foreignLocation) << c.location;
    }
    // No sender to compare with: nothing is fetched.
    const std::string datagram = notify(id + cv3 + here);
    // The braces make a sender of zero bytes; they do not select the default argument.
    EXPECT_EQ(readNotify(datagram, {}).outcome, SsdpNotify::foreignLocation);
    EXPECT_EQ(readNotify(datagram, DiscoveryTest::ipv6Sender()).outcome, SsdpNotify::foreignLocation);
}

TEST(DiscoveryDatagrams, CistechAnnouncementTable)
{
    // The id is the digest of name, address and port joined by '|', then '@' and the sender's
    // address. The sender is in it so that two gateways announcing the same channel do not share
    // an asset.
    const std::string alphaId = Crypto::md5Hex("Alpha|239.5.5.5|5000@10.0.0.7");
    ASSERT_EQ(alphaId.size(), 32u);
    const struct {
        const char* what;
        // The row with NULs gives its length, 5 + 1 + 9 + 1 + 4 = 20, because a plain literal
        // would stop at the first NUL. Its literal is split after each \0, since "\0239" would be
        // read as the octal escape \023 followed by 9.
        std::string datagram;
        CistechAnnouncement::Outcome outcome;
        // Null means not compared: the 63-character name is checked through the digest alone, and
        // refused rows have no fields to compare.
        const char* name;
        const char* address;
        int port;
        std::string idText; // what the id digests
    } cases[] = {
        {"name, address, port", cistech("Alpha-239.5.5.5-5000\""), CistechAnnouncement::accepted, "Alpha", "239.5.5.5",
         5000, "Alpha|239.5.5.5|5000@10.0.0.7"},
        {"NUL ends fields, the last at the end",
         cistech(std::string("Bravo\0"
                             "239.1.1.1\0"
                             "6000",
                             20)),
         CistechAnnouncement::accepted, "Bravo", "239.1.1.1", 6000, "Bravo|239.1.1.1|6000@10.0.0.7"},
        {"port 65535", cistech("A-239.1.1.1-65535"), CistechAnnouncement::accepted, "A", "239.1.1.1", 65535,
         "A|239.1.1.1|65535@10.0.0.7"},
        {"port 70000 gives 0", cistech("A-239.1.1.1-70000"), CistechAnnouncement::accepted, "A", "239.1.1.1", 0,
         "A|239.1.1.1|0@10.0.0.7"},
        {"port not a number", cistech("A-239.1.1.1-50x"), CistechAnnouncement::accepted, "A", "239.1.1.1", 0,
         "A|239.1.1.1|0@10.0.0.7"},
        {"40 bytes: three empty fields", cistech("").substr(0, 40), CistechAnnouncement::accepted, "", "", 0,
         "||0@10.0.0.7"},
        {"63 characters", cistech(std::string(63, 'n') + "-a-1"), CistechAnnouncement::accepted, nullptr, "a", 1,
         std::string(63, 'n') + "|a|1@10.0.0.7"},
        {"64 characters", cistech(std::string(64, 'n') + "-a-1"), CistechAnnouncement::fieldTooLong, nullptr, nullptr,
         0, ""},
        {"64 characters in the last field", cistech("a-b-" + std::string(64, '1')), CistechAnnouncement::fieldTooLong,
         nullptr, nullptr, 0, ""},
        {"33 bytes", cistech("Alpha-239.5.5.5-5000").substr(0, 33), CistechAnnouncement::noSignature, nullptr, nullptr,
         0, ""},
        {"another service",
         [] {
             std::string d = cistech("Alpha-239.5.5.5-5000");
             // One changed byte at index 13 is enough for the datagram to lose its signature,
             // although its length and fields are intact.
             d[13] = 'x';
             return d;
         }(),
         CistechAnnouncement::noSignature, nullptr, nullptr, 0, ""},
    };
    for (const auto& c : cases) {
        const CistechAnnouncement a = readCistech(c.datagram);
        EXPECT_EQ(a.outcome, c.outcome) << c.what;
        // A refused announcement promises nothing about its other fields, so the outcome is the
        // whole check.
        if (c.outcome != CistechAnnouncement::accepted)
            continue;
        if (c.name != nullptr) {
            EXPECT_EQ(a.name, c.name) << c.what;
        }
        EXPECT_EQ(a.address, c.address) << c.what;
        EXPECT_EQ(a.port, c.port) << c.what;
        EXPECT_EQ(std::string(a.sender), "10.0.0.7") << c.what;
        EXPECT_EQ(a.assetId, Crypto::md5Hex(c.idText)) << c.what;
    }
    EXPECT_EQ(readCistech(cistech("Alpha-239.5.5.5-5000\"")).assetId, alphaId);

    // The sender: two senders give two ids; a short or non-IPv4 address none.
    EXPECT_NE(readCistech(cistech("Alpha-239.5.5.5-5000"), ipv4Sender("10.0.0.8")).assetId, alphaId);
    // The address is cut to 16 bytes, the size of a plain IPv4 socket address, and still counts as
    // no sender. That is a different outcome from a full-length address of another family, which
    // lets a caller report the two apart.
    std::vector<unsigned char> shortSender = ipv4Sender("10.0.0.7");
    shortSender.resize(16);
    EXPECT_EQ(readCistech(cistech("Alpha-239.5.5.5-5000"), shortSender).outcome, CistechAnnouncement::noSender);
    EXPECT_EQ(readCistech(cistech("Alpha-239.5.5.5-5000"), DiscoveryTest::ipv6Sender()).outcome,
              CistechAnnouncement::senderNotIpv4);
}

} // namespace DiscoveryDatagramsTests
