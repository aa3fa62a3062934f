/*
 * Checks how a transmission entry prepares the RTP state and the talker header of an outgoing
 * stream. The RTP tests pass the random start values in, so the sums and their wraparound can be
 * compared exactly. The header tests fill the transmit parameters, let the entry build its header
 * body, wrap that body in a minimal RTP packet and read it back with the receiving side's parser,
 * so that both ends must agree on the layout. Two further tests look at the raw bytes, for what
 * the parsed fields do not show.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/groups/TransmissionEntry.hpp"
#include "engine/inbound/HeaderExtensions.hpp"

namespace TransmissionEntryTests {

using namespace HeaderExtensions;

namespace {

using Bytes = std::vector<unsigned char>;

// The header-only RTP packet a stream would send with the entry's talker header.
Bytes packetWithHeader(const TransmissionEntry& entry)
{
    // 0x90 is RTP version 2 with the extension bit set; sequence 1, timestamp 2 and SSRC 3 are
    // fillers.
    Bytes packet = {0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    // The extension length counts whole 32-bit words, so it is rounded up. The copy below takes
    // words * 4 bytes, which may reach up to three bytes past headerLength but must stay inside
    // headerBody.
    const std::size_t words = (entry.headerLength + 3) / 4;
    packet.insert(packet.end(), {0x07, 0x78, 0, static_cast<unsigned char>(words)});
    packet.insert(packet.end(), entry.headerBody, entry.headerBody + words * 4);
    return packet;
}

TalkerHeader parseBack(const TransmissionEntry& entry)
{
    TalkerHeader header;
    const Bytes packet = packetWithHeader(entry);
    // 1 means that a talker header was found. This is a non-fatal check, so the caller still has
    // to test header.valid before it relies on the fields.
    EXPECT_EQ(parseEngineHeaderExtension(packet.data(), packet.size(), header), 1);
    return header;
}

ConfigurationObjects::RtpProfile profile(int32_t timestampRangeMs, int32_t sequenceRange)
{
    ConfigurationObjects::RtpProfile p;
    p.latePacketTimestampRangeMs = timestampRangeMs;
    p.latePacketSequenceRange = sequenceRange;
    return p;
}

TEST(TransmissionEntryRtpState, StartsPastTheLateWindowAndWraps)
{
    struct Case {
        const char* name;
        uint32_t randomTimestamp;
        uint16_t randomSequence;
        int32_t timestampRangeMs;
        int32_t sequenceRange;
        uint32_t timestamp;
        uint16_t sequence;
    };
    // Timestamp = random + 8 * range in ms + 1, modulo 2^32; sequence = random + range + 1, modulo
    // 2^16. Defaults: 1000 + 8 * 2000 + 1 = 17001 and 100 + 5 + 1 = 106. Sequence wrap: 0xFFFE + 6
    // = 65540, which leaves 4. Negative ranges: 100 - 8 + 1 = 93 and 100 - 3 + 1 = 98. In the last
    // row 8 * 0x7FFFFFFF keeps 0xFFFFFFF8 in 32 bits, and the added 1 gives 0xFFFFFFF9.
    const Case cases[] = {
        {"defaults", 1000, 100, 2000, 5, 1000 + 16000 + 1, 106},
        {"timestamp wraps", 0xFFFFFFF0u, 10, 2000, 5, 16001 - 16, 16},
        {"sequence wraps", 5, 0xFFFE, 2000, 5, 16006, 4},
        {"largest random values", 0xFFFFFFFFu, 0xFFFF, 1, 1, 8, 1},
        {"ranges of 0", 7, 7, 0, 0, 8, 8},
        {"negative ranges count back", 100, 100, -1, -3, 93, 98},
        {"range whose 8-fold overflows 32 bits", 0, 0, 0x7FFFFFFF, 0x7FFFFFFF, 0xFFFFFFF9u, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransmissionEntry entry;
        entry.resetRtpState(0xA1B2C3D4u, c.randomTimestamp, c.randomSequence,
                            profile(c.timestampRangeMs, c.sequenceRange));
        EXPECT_EQ(entry.ssrc, 0xA1B2C3D4u);
        EXPECT_EQ(entry.rtpTimestamp, c.timestamp);
        EXPECT_EQ(entry.sequence, c.sequence);
        EXPECT_EQ(entry.firstPacketMark, 1);
    }
}

TEST(TransmissionEntryRtpState, ResetMarksTheFirstPacketAgain)
{
    TransmissionEntry entry;
    // Cleared first, so that the 1 below can only come from the reset and not from a fresh entry's
    // initial value.
    entry.firstPacketMark = 0;
    entry.resetRtpState(1, 2, 3, profile(2000, 5));
    EXPECT_EQ(entry.firstPacketMark, 1);
    EXPECT_EQ(entry.ssrc, 1u);
}

TEST(TransmissionEntryMixedHeader, FieldsFollowTheMixedStreamParameters)
{
    const unsigned char node[nodeIdLength] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                              0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
    struct Case {
        const char* name;
        std::string alias;
        uint16_t specializer;
        bool muteForSpecializer;
        bool includeNodeId;
        uint32_t txId;
        uint16_t flags;
        uint8_t priority;
        // expected
        uint16_t headerFlags;
        uint8_t extensionFlags;
        std::size_t length;
        std::string aliasText; // as parsed: 16 characters, blank-padded
        bool hasSpecializer;
        uint16_t parsedSpecializer;
    };
    // Lengths add up from a first word of 4 bytes, 16 for the alias field, 16 for the node id and
    // 4 for the transmission id: "everything" is 4 + 16 + 16 + 4 = 40 with extension flags 0x01 |
    // 0x02 | 0x08 = 0x0B. Muting by specializer adds 0x0020 to the caller's flags, so 0x0004
    // becomes 0x0024, but not when the alias is empty: there the specializer also reads back as 0.
    // "BOB" reports a specializer because zero bytes fill its field; 16 full characters leave no
    // zero byte.
    const Case cases[] = {
        {"nothing set: the first word only", "", 0, false, false, 0, 0, 0, 0x0000, 0x00, 4, std::string(16, ' '), false,
         0},
        {"flags and priority pass through", "", 0, false, false, 0, 0x0105, 200, 0x0105, 0x00, 4, std::string(16, ' '),
         false, 0},
        {"long alias is cut to 16", "ABCDEFGHIJKLMNOPQR", 0, false, false, 0, 0, 0, 0x0000, 0x01, 20,
         "ABCDEFGHIJKLMNOP", false, 0},
        {"specializer for receivers to mute", "ABCDEFGHIJKLMNOPQR", 7, true, false, 0, 0x0001, 0, 0x0021, 0x01, 20,
         "ABCDEFGHIJKLM   ", true, 7},
        {"specializer not for muting keeps 16 characters", "ABCDEFGHIJKLMNOPQR", 7, false, false, 0, 0, 0, 0x0000, 0x01,
         20, "ABCDEFGHIJKLMNOP", false, 0},
        {"short alias", "BOB", 0, false, false, 0, 0, 0, 0x0000, 0x01, 20, "BOB             ", true, 0},
        {"specializer without an alias still sends the alias field", "", 9, true, false, 0, 0, 0, 0x0000, 0x01, 20,
         std::string(16, ' '), true, 0},
        {"node id", "", 0, false, true, 0, 0, 0, 0x0000, 0x02, 20, std::string(16, ' '), false, 0},
        {"transmission id", "", 0, false, false, 0xCAFEF00D, 0, 0, 0x0000, 0x08, 8, std::string(16, ' '), false, 0},
        {"everything", "TALKER", 0x0102, true, true, 0x01020304, 0x0004, 9, 0x0024, 0x0B, 40, "TALKER          ", true,
         0x0102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigurationObjects::AdvancedTxParams params;
        params.alias = c.alias;
        params.aliasSpecializer = c.specializer;
        params.receiverRxMuteForAliasSpecializer = c.muteForSpecializer;
        params.includeNodeId = c.includeNodeId;
        params.txId = c.txId;
        params.flags = c.flags;
        params.priority = c.priority;
        params.subchannelTag = 0x7777; // the mixed stream never carries a sub-channel tag
        // Has no effect on the header bytes compared here; it shows that the entry keeps the
        // parameters it was prepared with.
        params.muted = true;

        TransmissionEntry entry;
        entry.prepareMixedStreamHeader(params, node);
        EXPECT_EQ(entry.headerLength, c.length);
        EXPECT_EQ(entry.extensionFlags, c.extensionFlags);
        EXPECT_TRUE(entry.params.muted);
        const TalkerHeader header = parseBack(entry);
        ASSERT_TRUE(header.valid);
        EXPECT_EQ(header.flags, c.headerFlags);
        EXPECT_EQ(header.priority, c.priority);
        EXPECT_EQ(header.extensionFlags, c.extensionFlags);
        EXPECT_EQ(header.subChannelTag, 0);
        EXPECT_EQ(header.txId, c.txId);
        // Without an alias field there is no text or specializer on the wire to compare.
        if (c.extensionFlags & hasAlias) {
            EXPECT_EQ(header.aliasText(), c.aliasText);
            EXPECT_EQ(header.hasSpecializer, c.hasSpecializer);
            // The value is compared only where receivers were asked to mute by it.
            if (c.muteForSpecializer) {
                EXPECT_EQ(header.specializer, c.parsedSpecializer);
            }
        }
        if (c.includeNodeId) {
            EXPECT_EQ(Bytes(header.nodeId, header.nodeId + nodeIdLength), Bytes(node, node + nodeIdLength));
        }
    }
}

TEST(TransmissionEntryMixedHeader, SpecializerBytesSitBehindTheCutAlias)
{
    ConfigurationObjects::AdvancedTxParams params;
    params.alias = "ABCDEFGHIJKLMNOPQR";
    params.aliasSpecializer = 7;
    params.receiverRxMuteForAliasSpecializer = true;
    TransmissionEntry entry;
    entry.prepareMixedStreamHeader(params, nullptr);
    // Fatal, because the ranges below are read at fixed offsets up to byte 20.
    ASSERT_EQ(entry.headerLength, 20u);
    // The alias field starts behind the four bytes of flags, priority and extension flags. The
    // specializer takes its last three bytes, a zero and then the value with the high byte first,
    // which leaves 13 of the 16 for text.
    EXPECT_EQ(std::string(entry.headerBody + 4, entry.headerBody + 17), "ABCDEFGHIJKLM");
    EXPECT_EQ(Bytes(entry.headerBody + 17, entry.headerBody + 20), (Bytes{0x00, 0x00, 0x07}));
}

TEST(TransmissionEntryMixedHeader, PreparingAgainForgetsTheFieldsOfTheLastParameters)
{
    const unsigned char node[nodeIdLength] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ConfigurationObjects::AdvancedTxParams full;
    full.alias = "LONGALIASTEXT123";
    full.includeNodeId = true;
    full.txId = 5;
    TransmissionEntry entry;
    // Fills as much as this test can: an alias of exactly 16 characters, a node id and a
    // transmission id, 40 bytes in all.
    entry.prepareMixedStreamHeader(full, node);
    ASSERT_EQ(entry.headerLength, 40u);

    ConfigurationObjects::AdvancedTxParams shortAlias;
    shortAlias.alias = "AB";
    // Reuses the same entry. The new header ends at byte 20 and its text at byte 6, so zeros from
    // there to the end of the buffer prove that the old alias, node id and transmission id were
    // wiped.
    entry.prepareMixedStreamHeader(shortAlias, node);
    EXPECT_EQ(entry.headerLength, 20u);
    EXPECT_EQ(entry.extensionFlags, hasAlias);
    // Nothing of the earlier, longer header is left behind the new one.
    EXPECT_EQ(Bytes(entry.headerBody + 6, entry.headerBody + TransmissionEntry::headerCapacity),
              Bytes(TransmissionEntry::headerCapacity - 6, 0));
}

} // namespace

} // namespace TransmissionEntryTests
