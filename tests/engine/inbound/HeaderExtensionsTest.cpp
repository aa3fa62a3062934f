/*
 * Checks the byte layout of the RTP header extensions and RTCP descriptions that the engine
 * exchanges, and how its parsers treat input that does not fit. The helpers at the top build a
 * body, put it into an RTP packet and parse it again, so most talker header tests are round trips
 * with a few raw bytes pinned beside them. Broken packets are made by changing one property of a
 * good one, so that a refusal has a single cause. Later tests cover blob routing, plain RTP
 * validity, talker headers wrapped in blobs, RTCP scanning and the debug log text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/inbound/HeaderExtensions.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

namespace HeaderExtensionsTests {

using namespace HeaderExtensions;
using Bytes = std::vector<unsigned char>;

namespace {

// An RTP packet: csrcCount contributing sources, an extension with profile and body (padded to
// whole words; words overrides the announced length), then payload.
Bytes rtpWith(std::uint16_t profile, const Bytes& body, int words = -1, std::size_t csrcCount = 0,
              const Bytes& payload = {0xAA, 0xBB})
{
    // The count sits in the low four bits beside version 2 and the extension bit, so csrcCount
    // must stay below 16.
    Bytes p = {static_cast<unsigned char>(0x90 | csrcCount), 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    for (std::size_t i = 0; i < 4 * csrcCount; ++i) {
        p.push_back(0xC0);
    }
    Bytes padded = body;
    // Rounds up to whole words: a 42-byte body becomes 44 bytes, announced as 11 words.
    padded.resize((body.size() + 3) / 4 * 4, 0);
    // An explicit word count changes only the announced length, never the bytes that follow. This
    // is how the tests make a length that disagrees with the body.
    const std::size_t announced = words < 0 ? padded.size() / 4 : static_cast<std::size_t>(words);
    p.push_back(static_cast<unsigned char>(profile >> 8));
    p.push_back(static_cast<unsigned char>(profile));
    p.push_back(static_cast<unsigned char>(announced >> 8));
    p.push_back(static_cast<unsigned char>(announced));
    p.insert(p.end(), padded.begin(), padded.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes build(std::uint16_t flags, std::uint8_t priority, std::uint8_t xflags, const unsigned char* alias,
            const unsigned char* nodeId = nullptr, std::uint16_t tag = 0, std::uint32_t txId = 0)
{
    // Sized for the longest header; only the n bytes the builder reports are handed on.
    unsigned char out[maxTalkerHeaderLength] = {};
    const std::size_t n = buildEngineHeaderExtension(flags, priority, xflags, out, alias, nodeId, tag, txId);
    return Bytes(out, out + n);
}

TalkerHeader parse(const Bytes& packet)
{
    TalkerHeader h;
    const int r = parseEngineHeaderExtension(packet.data(), packet.size(), h);
    // Return value and valid flag must tell the same story, on success and on failure alike.
    EXPECT_EQ(r == 1, h.valid);
    return h;
}

TEST(TalkerHeaderTest, AliasAndTxIdBuildAndParseBack)
{
    unsigned char alias[aliasLength];
    // No specializer is asked for, so the text is followed by zero bytes up to the 16 of the
    // field.
    prepareAlias("BOB", false, 0, alias);
    const Bytes body = build(0x0001, 3, hasAlias | hasTxId, alias, nullptr, 0, 0x01020304);
    // Flags with the high byte first, priority, extension flags 0x01 | 0x08, then the alias. With
    // 13 zeros behind "BOB" the alias ends at byte 20 and the transmission id follows directly, 24
    // bytes in all.
    Bytes expected = {0x00, 0x01, 0x03, 0x09, 'B', 'O', 'B'};
    expected.resize(expected.size() + 13, 0);
    expected.insert(expected.end(), {0x01, 0x02, 0x03, 0x04});
    EXPECT_EQ(body, expected);

    const TalkerHeader h = parse(rtpWith(0x0778, body));
    ASSERT_TRUE(h.valid);
    EXPECT_EQ(h.flags, 0x0001);
    EXPECT_EQ(h.priority, 3);
    EXPECT_EQ(h.extensionFlags, 0x09);
    // Zeros on the wire, blanks after parsing: the parser pads the text to the full 16 characters.
    EXPECT_EQ(h.aliasText(), "BOB             ");
    // The zero bytes behind the short text are what marks a specializer, so one is reported with
    // value 0 although none was given.
    EXPECT_TRUE(h.hasSpecializer);
    EXPECT_EQ(h.specializer, 0);
    EXPECT_EQ(h.txId, 0x01020304u);
}

TEST(TalkerHeaderTest, LongAliasIsCutAndCarriesItsSpecializer)
{
    unsigned char alias[aliasLength];
    // With a specializer only 13 characters fit; a zero byte and the two bytes of the value take
    // the other three.
    prepareAlias("ABCDEFGHIJKLMNOPQRST", true, 0x1234, alias);
    const Bytes body = build(flagRxMuteSpc, 0, hasAlias, alias);
    ASSERT_EQ(body.size(), 20u);
    EXPECT_EQ(std::string(body.begin() + 4, body.begin() + 17), "ABCDEFGHIJKLM");
    EXPECT_EQ(Bytes(body.begin() + 17, body.end()), (Bytes{0x00, 0x12, 0x34}));

    // Without one the text may fill all 16 bytes. No zero byte is left, so the parser reports no
    // specializer.
    prepareAlias("ABCDEFGHIJKLMNOPQRST", false, 0, alias);
    const Bytes plain = build(0, 0, hasAlias, alias);
    EXPECT_EQ(std::string(plain.begin() + 4, plain.end()), "ABCDEFGHIJKLMNOP");
    EXPECT_FALSE(parse(rtpWith(0x0778, plain)).hasSpecializer);
}

// A specializer whose low byte is a blank (0x20) or that sits behind a blank-padded short text
// must reach the receiver unchanged; only the text loses its trailing blanks.
TEST(TalkerHeaderTest, SpecializerEndingInBlankSurvives)
{
    // The rows put 0x20 into the low byte, both bytes, the low byte right behind a 13-character
    // text, and the high byte.
    struct Case {
        const char* text;
        std::uint16_t specializer;
    } cases[] = {{"AB", 0x4120}, {"AB  ", 0x2020}, {"ABCDEFGHIJKLM", 0x0020}, {"X", 0x2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char alias[aliasLength];
        prepareAlias(c.text, true, c.specializer, alias);
        const TalkerHeader h = parse(rtpWith(0x0778, build(flagRxMuteSpc, 0, hasAlias, alias)));
        ASSERT_TRUE(h.valid);
        EXPECT_TRUE(h.hasSpecializer);
        EXPECT_EQ(h.specializer, c.specializer);
        std::string text = c.text;
        // Builds the expected text without its trailing blanks, so "AB  " is compared as "AB" and
        // then padded to 16 again.
        text.erase(text.find_last_not_of(' ') + 1);
        EXPECT_EQ(h.aliasText(), text + std::string(aliasLength - text.size(), ' '));
    }
}

TEST(TalkerHeaderTest, AllFieldsAfterContributingSources)
{
    unsigned char alias[aliasLength];
    prepareAlias("UNIT-7", false, 0, alias);
    unsigned char node[nodeIdLength];
    for (unsigned i = 0; i < nodeIdLength; ++i) {
        node[i] = static_cast<unsigned char>(0xF0 + i);
    }
    // All four optional fields: 4 + 16 + 16 + 2 + 4 = 42 bytes. The sub-channel tag leaves the
    // transmission id off a word boundary, at byte 38.
    const Bytes body = build(flagEnd | 0x0100, 255, 0x0F, alias, node, 0xBEEF, 0xCAFEF00D);
    ASSERT_EQ(body.size(), 42u);
    // Two contributing sources move the extension 8 bytes back, so a parser with a fixed offset of
    // 12 would fail here.
    const TalkerHeader h = parse(rtpWith(0x0778, body, -1, 2));
    ASSERT_TRUE(h.valid);
    EXPECT_EQ(h.flags, flagEnd | 0x0100);
    EXPECT_EQ(h.priority, 255);
    EXPECT_EQ(h.aliasText(), "UNIT-7          ");
    EXPECT_EQ(std::memcmp(h.nodeId, node, nodeIdLength), 0);
    EXPECT_EQ(h.subChannelTag, 0xBEEF);
    EXPECT_EQ(h.txId, 0xCAFEF00Du);
    EXPECT_TRUE(talkerHeaderHasEnd(body.data(), body.size()));
    // The end flag is in the second byte, yet three bytes are refused: the whole first word must
    // be there.
    EXPECT_FALSE(talkerHeaderHasEnd(body.data(), 3));
    EXPECT_FALSE(talkerHeaderHasEnd(nullptr, 4));

    // The shortest header is the first word alone, here with the end flag as 0x0002 and no
    // optional field.
    const Bytes flagsOnly = build(flagEnd, 1, 0, nullptr);
    EXPECT_EQ(flagsOnly, (Bytes{0x00, 0x02, 0x01, 0x00}));
    EXPECT_TRUE(parse(rtpWith(0x0778, flagsOnly)).valid);
}

TEST(TalkerHeaderTest, OlderSenderAnnouncesAliasByLength)
{
    // The extension flags byte is 0, but 16 bytes follow the first word. The parser takes them as
    // an alias and reports hasAlias as if the flag had been sent.
    Bytes body = {0x00, 0x00, 0x05, 0x00, 'O', 'L', 'D', 'S', 'E', 'N', 'D', 'E', 'R', 0, 0, 0, 0, 0, 0, 0};
    const TalkerHeader h = parse(rtpWith(0x0778, body));
    ASSERT_TRUE(h.valid);
    EXPECT_EQ(h.extensionFlags, hasAlias);
    EXPECT_EQ(h.aliasText(), "OLDSENDER       ");

    // A zero byte in the last position: specializer flagged, nothing left to hold it.
    Bytes last = {0x00, 0x00, 0x05, 0x01};
    // Fifteen characters put the zero byte at the very end of the field, with no room behind it
    // for the two bytes of a value. The specializer must then read as 0 and not be taken from
    // beyond the field.
    for (int i = 0; i < 15; ++i) {
        last.push_back('A');
    }
    last.push_back(0);
    const TalkerHeader z = parse(rtpWith(0x0778, last));
    EXPECT_TRUE(z.hasSpecializer);
    EXPECT_EQ(z.specializer, 0);
    EXPECT_EQ(z.aliasText(), "AAAAAAAAAAAAAAA ");
}

TEST(TalkerHeaderTest, NoHeaderWhenTheExtensionIsNotOneOrDoesNotFit)
{
    const Bytes fourFields = build(0, 0, 0x0F, nullptr);
    Bytes noX = rtpWith(0x0778, fourFields);
    // Clears the extension bit only; the extension bytes stay in the packet and must not be looked
    // at.
    noX[0] &= static_cast<unsigned char>(~0x10);
    Bytes truncated = rtpWith(0x0778, fourFields);
    // The full packet has 12 + 4 + 44 + 2 = 62 bytes, so the cut falls inside the extension body.
    truncated.resize(30);
    struct Case {
        const char* name;
        Bytes packet;
    } cases[] = {
        {"no extension bit", noX},
        {"blob profile", rtpWith(0x0779, fourFields)},
        {"zero words", rtpWith(0x0778, {}, 0)},
        {"twelve words", rtpWith(0x0778, Bytes(48, 0))},
        {"flagged fields beyond the announced length", rtpWith(0x0778, {0, 0, 0, 0x0F, 0, 0, 0, 0}, 2)},
        {"txId beyond the announced length", rtpWith(0x0778, {0, 0, 0, hasTxId}, 1)},
        {"announced length beyond the datagram", truncated},
        {"version 1",
         [] {
             // 0x50 keeps the extension bit, so the version is the only thing wrong. The
             // twelve-word row above is one word more than the longest header needs, 42 bytes
             // padded to 11 words.
             Bytes b = rtpWith(0x0778, {0, 0, 0, 0});
             b[0] = 0x50;
             return b;
         }()},
        {"shorter than a header", Bytes{0x90, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TalkerHeader h;
        // A fresh header for each case, so a valid flag cannot be carried over from the one
        // before.
        EXPECT_EQ(parseEngineHeaderExtension(c.packet.data(), c.packet.size(), h), 0);
        EXPECT_FALSE(h.valid);
    }
}

TEST(BlobRoutingHeaderTest, OnlyVersionOneOfNineWords)
{
    unsigned char source[nodeIdLength];
    unsigned char target[nodeIdLength];
    // Different fill bytes for the two ids, so that swapped ids would show.
    std::memset(source, 0x11, sizeof source);
    std::memset(target, 0x22, sizeof target);
    unsigned char body[blobRoutingBodyLength];
    buildBlobRoutingBody(42, source, target, body);
    const Bytes good(body, body + blobRoutingBodyLength);

    BlobRoutingHeader h;
    Bytes packet = rtpWith(0x0779, good, -1, 1);
    // 2 stands for a blob header, where the talker parser returns 1. The contributing source
    // checks that the body is found behind it.
    ASSERT_EQ(parseBlobHeaderExtension(packet.data(), packet.size(), h), 2);
    EXPECT_TRUE(h.valid);
    EXPECT_EQ(h.payloadType, 42);
    EXPECT_EQ(h.reserved, 0);
    EXPECT_EQ(std::memcmp(h.sourceId, source, nodeIdLength), 0);
    EXPECT_EQ(std::memcmp(h.targetId, target, nodeIdLength), 0);

    Bytes version2 = good;
    // The first body byte is the version.
    version2[0] = 2;
    Bytes longer = good;
    // 40 bytes make ten words. The 8-word row instead keeps all 36 bytes and only announces fewer,
    // so the length check has to be exact in both directions.
    longer.resize(40, 0);
    Bytes truncated = rtpWith(0x0779, good);
    // Leaves 24 of the 36 body bytes, while the packet still announces nine words.
    truncated.resize(40);
    struct Case {
        const char* name;
        Bytes packet;
    } cases[] = {
        {"8 words", rtpWith(0x0779, good, 8)},
        {"10 words", rtpWith(0x0779, longer)},
        {"version 2", rtpWith(0x0779, version2)},
        {"talker profile", rtpWith(0x0778, good)},
        {"cut short", truncated},
        {"11 bytes", Bytes(11, 0x90)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlobRoutingHeader r;
        EXPECT_EQ(parseBlobHeaderExtension(c.packet.data(), c.packet.size(), r), 0);
        EXPECT_FALSE(r.valid);
    }
}

TEST(RtpPacketUtilsTest, ValidityAndHeaderLength)
{
    Bytes plain = {0x80, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA};
    // The header ends where the payload begins: 12 fixed bytes, 8 for two sources, 4 of extension
    // head and 8 of body make 32, and the three payload bytes do not count.
    Bytes withCsrcAndExtension = rtpWith(0x0778, Bytes(8, 0), -1, 2, {1, 2, 3});
    // Three words are announced but two are there and no payload follows, so the header would need
    // 28 bytes of a 24-byte packet.
    Bytes extensionTooLong = rtpWith(0x0778, Bytes(8, 0), 3, 0, {});
    struct Case {
        const char* name;
        Bytes packet;
        bool valid;
        std::size_t headerLength;
    } cases[] = {
        {"plain", plain, true, 12},
        {"csrcs and extension", withCsrcAndExtension, true, 12 + 8 + 4 + 8},
        {"version 1",
         [&] {
             Bytes b = plain;
             b[0] = 0x40;
             return b;
         }(),
         false, 0},
        {"version 3",
         [&] {
             Bytes b = plain;
             b[0] = 0xC0;
             return b;
         }(),
         false, 0},
        {"11 bytes", Bytes(plain.begin(), plain.begin() + 11), false, 0},
        {"csrcs past the end",
         [&] {
             Bytes b = plain;
             // Announces one contributing source, which needs 16 bytes where the packet has 13.
             b[0] = 0x81;
             return b;
         }(),
         false, 0},
        {"extension past the end", extensionTooLong, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidRtpPacket(c.packet.data(), c.packet.size()), c.valid);
        // The header length is asked only of packets that passed the validity check.
        if (c.valid) {
            EXPECT_EQ(rtpHeaderLength(c.packet.data(), c.packet.size()), c.headerLength);
        }
    }
    // A null pointer is refused even when the length claims data.
    EXPECT_FALSE(isValidRtpPacket(nullptr, 20));
    EXPECT_EQ(telephoneEventCharacter(0), '0');
    EXPECT_EQ(telephoneEventCharacter(10), '*');
    EXPECT_EQ(telephoneEventCharacter(11), '#');
    EXPECT_EQ(telephoneEventCharacter(15), 'D');
    // 15 is the last event with a character of its own; above it a question mark comes back.
    EXPECT_EQ(telephoneEventCharacter(16), '?');
}

TEST(WrappedTalkerHeaderTest, VersionOneWrapperBecomesAHeaderOnlyPacket)
{
    unsigned char routing[blobRoutingBodyLength];
    // The blob type '*' is what marks a wrapped talker header; the node ids play no part, so none
    // are given.
    buildBlobRoutingBody('*', nullptr, nullptr, routing);
    const Bytes blobBody(routing, routing + blobRoutingBodyLength);
    const Bytes talker = build(flagEnd, 4, 0, nullptr);
    // Wraps a talker body as blob payload behind a ten-byte prefix. The version comes first with
    // its high byte leading, the four bytes from 0x0A are the SSRC, and the last byte, 0x12, is
    // the payload type of the rebuilt packet.
    auto wrapped = [&](std::uint16_t version, const Bytes& body) {
        Bytes payload = {static_cast<unsigned char>(version >> 8),
                         static_cast<unsigned char>(version),
                         0,
                         0,
                         0x0A,
                         0x0B,
                         0x0C,
                         0x0D,
                         0x00,
                         0x12};
        payload.insert(payload.end(), body.begin(), body.end());
        Bytes p = rtpWith(0x0779, blobBody, -1, 0, payload);
        // Matches the 66 passed to unwrapTalkerHeader, which takes a packet as a wrapper only
        // under that payload type.
        p[1] = 66;
        return p;
    };

    unsigned char out[maxRebuiltWrapperLength];
    std::size_t outLength = 0;
    const Bytes packet = wrapped(1, talker);
    ASSERT_EQ(unwrapTalkerHeader(packet.data(), packet.size(), 66, out, outLength), WrappedTalkerHeader::rebuilt);
    const Bytes rebuilt(out, out + outLength);
    // 0x92 is the payload type 0x12 with the marker bit set. Sequence and timestamp are zero, the
    // SSRC comes from the wrapper, and the talker body follows as an extension of one word.
    EXPECT_EQ(rebuilt,
              (Bytes{0x90, 0x92, 0, 0, 0, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0x07, 0x78, 0, 1, 0x00, 0x02, 4, 0}));
    TalkerHeader h;
    // The rebuilt packet must pass through the ordinary parser like one received directly.
    ASSERT_EQ(parseEngineHeaderExtension(out, outLength, h), 1);
    EXPECT_EQ(h.flags, flagEnd);
    EXPECT_EQ(rtpHeaderLength(out, outLength), outLength); // no payload

    Bytes otherPayloadType = packet;
    otherPayloadType[1] = 67;
    Bytes notStar = packet;
    // Byte 18 is the blob type: 12 bytes of RTP header, 4 of extension head, then the third body
    // byte.
    notStar[18] = '+';
    struct Case {
        const char* name;
        Bytes packet;
        WrappedTalkerHeader result;
    } cases[] = {
        {"version 2 wrapper", wrapped(2, talker), WrappedTalkerHeader::notWrapped},
        {"other payload type", otherPayloadType, WrappedTalkerHeader::notWrapped},
        {"blob of another type", notStar, WrappedTalkerHeader::notWrapped},
        {"wrapper without body", wrapped(1, {}), WrappedTalkerHeader::refused},
        {"one body byte", wrapped(1, {0}), WrappedTalkerHeader::rebuilt},
        {"46 body bytes", wrapped(1, Bytes(46, 0)), WrappedTalkerHeader::rebuilt},
        {"47 body bytes", wrapped(1, Bytes(47, 0)), WrappedTalkerHeader::refused},
    };
    // notWrapped means some other kind of packet; refused means a wrapper whose body size is out
    // of range, with 1 and 46 bytes as the accepted ends. The output buffer is shared by all rows,
    // so the reported length has to stay within it even after a refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unwrapTalkerHeader(c.packet.data(), c.packet.size(), 66, out, outLength), c.result);
        EXPECT_LE(outLength, maxRebuiltWrapperLength);
    }
}

Bytes sdes(std::uint32_t ssrc, const std::string& cname, int itemType = 1)
{
    // Version 2 with one chunk, then packet type 202, a source description. Item type 1 is a
    // CNAME; its length has a single byte, so cname may have at most 255 characters.
    Bytes p = {0x81,
               202,
               0,
               0,
               static_cast<unsigned char>(ssrc >> 24),
               static_cast<unsigned char>(ssrc >> 16),
               static_cast<unsigned char>(ssrc >> 8),
               static_cast<unsigned char>(ssrc),
               static_cast<unsigned char>(itemType),
               static_cast<unsigned char>(cname.size())};
    p.insert(p.end(), cname.begin(), cname.end());
    // A zero byte ends the item list before the padding to a whole word.
    p.push_back(0);
    p.resize((p.size() + 3) / 4 * 4, 0);
    // RTCP announces its length in words minus one: "bob" gives 14 bytes, padded to 16, so 3.
    p[3] = static_cast<unsigned char>(p.size() / 4 - 1);
    return p;
}

TEST(RtcpScanTest, SourceDescriptionAfterSenderReport)
{
    // An empty sender report: length 6 means seven words, the 28 bytes it is resized to.
    Bytes compound = {0x80, 200, 0, 6};
    compound.resize(28, 0);
    const Bytes description = sdes(0x01020304, "alice@host");
    compound.insert(compound.end(), description.begin(), description.end());

    // A value from before, so that taking the new name and keeping the old one can be told apart.
    std::string cname = "previous";
    RtcpScan scan;
    ASSERT_TRUE(scanRtcp(compound.data(), compound.size(), 77, cname, scan));
    EXPECT_TRUE(scan.valid);
    EXPECT_TRUE(scan.cnameRead);
    EXPECT_EQ(scan.ssrc, 0x01020304u);
    EXPECT_EQ(cname, "alice@host");

    // Another item type keeps the last CNAME; a report without description keeps the start SSRC.
    const Bytes name = sdes(9, "Alice", 2);
    // Item type 2 is a plain name. The SSRC of its chunk is still taken, and cnameRead goes back
    // to false although the same scan object was used before.
    ASSERT_TRUE(scanRtcp(name.data(), name.size(), 77, cname, scan));
    EXPECT_EQ(scan.ssrc, 9u);
    EXPECT_FALSE(scan.cnameRead);
    EXPECT_EQ(cname, "alice@host");
    // Only the 28 bytes of the sender report are passed, so 77 comes back, not the zero SSRC
    // inside the report.
    ASSERT_TRUE(scanRtcp(compound.data(), 28, 77, cname, scan));
    EXPECT_EQ(scan.ssrc, 77u);
}

// Lengths come from the peer: a description too short for its chunk or item, or a compound whose
// last packet overruns the datagram, is never read past (ASan checks the bounds).
TEST(RtcpScanTest, MalformedLengthsReadNothingBeyond)
{
    const Bytes good = sdes(5, "bob");
    Bytes itemTooLong = sdes(5, "bob");
    // Byte 9 is the item's length: it claims 200 characters where three follow. The packet length
    // itself is still right, so the datagram counts as well formed and only the description is not
    // valid.
    itemTooLong[9] = 200;
    struct Case {
        const char* name;
        Bytes datagram;
        bool wellFormed;
        bool valid;
    } cases[] = {
        {"description of one word", Bytes{0x80, 202, 0, 0}, true, false},
        {"description of two words", Bytes{0x80, 202, 0, 1, 0, 0, 0, 5}, true, false},
        {"item longer than its packet", itemTooLong, true, false},
        {"overruns the datagram", Bytes(good.begin(), good.end() - 1), false, true},
        {"version 1",
         [&] {
             Bytes b = good;
             b[0] = 0x41;
             return b;
         }(),
         false, true},
        {"second packet overruns",
         [&] {
             Bytes b = good;
             // Announces ten words with four bytes present. The first packet is good, yet its
             // "bob" must not be taken either: a malformed compound leaves cname as it was.
             b.insert(b.end(), {0x80, 202, 0, 9});
             return b;
         }(),
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes copy = c.datagram; // exact-size heap block
        std::string cname = "kept";
        RtcpScan scan;
        EXPECT_EQ(scanRtcp(copy.data(), copy.size(), 1, cname, scan), c.wellFormed);
        // The scan result is looked at only when the compound itself was accepted.
        if (c.wellFormed) {
            EXPECT_EQ(scan.valid, c.valid);
        }
        EXPECT_EQ(cname, "kept");
    }
}

TEST(PacketLogTest, FormatsOnlyAtDebugLevel)
{
    CapturingLogger logger;
    setLogger(&logger);
    unsigned char alias[aliasLength];
    prepareAlias("BOB", false, 0, alias);
    const Bytes packet =
        rtpWith(0x0778, build(flagEmergency | flagEnd, 3, hasAlias | hasTxId, alias, nullptr, 0, 0x0A));
    // Three bytes are too short for an RTP header, so only the size can be logged.
    const Bytes notRtp = {1, 2, 3};

    // One level above debug, where packet logging must stay silent.
    logger.setLevel(ILogger::levelInformation);
    logPacket(&logger, "g1", "RX", packet.data(), packet.size());
    EXPECT_TRUE(logger.lines().empty());

    logger.setLevel(ILogger::levelDebug);
    // The pointer is printed at the start of each line; null gives a fixed text to compare with.
    logPacket(nullptr, "g1", "RX", packet.data(), packet.size());
    logPacket(nullptr, "g1", "TX", notRtp.data(), notRtp.size());
    // Detaches the local logger before it goes out of scope; the lines it captured can still be
    // read.
    setLogger(nullptr);
    const auto lines = logger.texts(ILogger::levelDebug, "Group");
    // Two lines for the packet with a talker header and one for the other. Fatal, since the lines
    // are indexed next.
    ASSERT_EQ(lines.size(), 3u);
    // 42 bytes are 12 of RTP header, 4 of extension head, 24 of talker header and 2 of payload.
    EXPECT_EQ(lines[0], "{(nil)} g1 RX size=42 ssrc=3 seq=1 ts=2 pt=0 marker=0 payload=2 hdrExt");
    EXPECT_EQ(lines[1],
              "{(nil)} g1 RX ostrelHdrExt flags=0x0003 [emergency end ] priority=3 xtnFlags=0x09 [alias txId ] "
              "alias='BOB             ' nodeId=00000000000000000000000000000000 subTag=0x0000 txId=0x0000000A "
              "aliasSpc=true spc=0");
    EXPECT_EQ(lines[2], "{(nil)} g1 TX size=3 (non-RTP/blob)");
}

} // namespace

} // namespace HeaderExtensionsTests
