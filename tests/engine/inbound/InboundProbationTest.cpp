#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/inbound/InboundProbation.hpp"
#include "shared/memory/BufferPool.hpp"

namespace InboundProbationTests {

namespace {

constexpr int64_t windowMs = 500;
constexpr int64_t lifetimeMs = 4000;
constexpr InboundProbation::Timing timing{windowMs, lifetimeMs};

// Offers one packet of the source at nowMs; keeps its bytes from the pool. True when it proved it.
struct Offering {
    BufferPool pool;
    InboundProbation table;
    InboundProbation::Packet earlier;
    InboundProbation::Packet refusedWith;

    bool offer(uint32_t ssrc, uint16_t sequence, int64_t nowMs)
    {
        InboundProbation::Packet arriving;
        arriving.arrivalMs = nowMs;
        arriving.context = ssrc;
        earlier = InboundProbation::Packet();
        refusedWith = InboundProbation::Packet();
        const uint8_t bytes[2] = {static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
        return table.offer(
            ssrc, sequence, std::move(arriving), timing, earlier,
            [&] { return RefPtr<ReferencedBuffer>::adopt(pool.get(bytes, sizeof bytes)); }, &refusedWith);
    }
    // The proven source was refused a processor: back on probation with what it had kept.
    void restore(uint32_t ssrc, uint16_t sequence, int64_t nowMs)
    {
        InboundProbation::Packet arriving;
        arriving.arrivalMs = nowMs;
        arriving.context = ssrc;
        const uint8_t bytes[2] = {static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
        table.restore(
            ssrc, sequence, std::move(arriving), std::move(earlier), timing,
            [&] { return RefPtr<ReferencedBuffer>::adopt(pool.get(bytes, sizeof bytes)); }, std::move(refusedWith));
        earlier = InboundProbation::Packet();
        refusedWith = InboundProbation::Packet();
    }
    static uint16_t sequenceOf(const InboundProbation::Packet& packet)
    {
        return static_cast<uint16_t>(packet.bytes->data()[0] << 8 | packet.bytes->data()[1]);
    }
    uint16_t earlierSequence() const { return sequenceOf(earlier); }
};

// Keeps the process-wide limit of held datagrams for one test.
class HeldLimit {
public:
    explicit HeldLimit(int64_t limit) : before(InboundProbation::heldLimit.load())
    {
        InboundProbation::heldLimit = limit;
    }
    ~HeldLimit() { InboundProbation::heldLimit = before; }

private:
    int64_t before;
};

} // namespace

TEST(InboundProbation, ANearPacketWithinTheLifetimeProvesASourceAndHandsBackItsFirst)
{
    struct Case {
        const char* what;
        uint16_t first;
        uint16_t second;
        int64_t afterMs;
        bool proves;
    };
    const Case cases[] = {
        {"next in order", 100, 101, 20, true},
        {"a few frames lost between", 100, 160, 20, true},
        {"at the end of the window", 100, 101, windowMs, true},
        {"wrapping around", 65535, 0, 20, true},
        // A sender that pauses after its first frame, or a queue that got to the packet late.
        {"after a pause of 550 ms", 100, 101, 550, true},
        {"after a pause of 2 s", 100, 101, 2000, true},
        {"at the end of the lifetime", 100, 101, lifetimeMs, true},
        {"after the lifetime", 100, 101, lifetimeMs + 1, false},
        {"too far ahead", 100, 101 + InboundProbation::maxSequenceStep, 20, false},
        {"swapped with the one behind", 100, 99, 20, true},
        {"too far behind", 100, 99 - InboundProbation::maxSequenceStep, 20, false},
        {"a duplicate", 100, 100, 20, false},
    };
    for (const Case& c : cases) {
        Offering o;
        EXPECT_FALSE(o.offer(7, c.first, 1000)) << c.what;
        EXPECT_EQ(o.offer(7, c.second, 1000 + c.afterMs), c.proves) << c.what;
        if (c.proves) {
            ASSERT_TRUE(o.earlier.bytes) << c.what;
            EXPECT_EQ(o.earlierSequence(), c.first) << c.what;
            EXPECT_EQ(o.earlier.arrivalMs, 1000) << c.what;
            EXPECT_EQ(o.earlier.context, 7u) << c.what;
            EXPECT_FALSE(o.table.contains(7)) << c.what;
        } else {
            // Still on probation, from the newer packet (a duplicate leaves the first): the next
            // one in order proves it.
            EXPECT_TRUE(o.table.contains(7)) << c.what;
            EXPECT_TRUE(o.offer(7, static_cast<uint16_t>(c.second + 1), 1000 + c.afterMs + 20)) << c.what;
            EXPECT_EQ(o.earlierSequence(), c.second == c.first ? c.first : c.second) << c.what;
        }
    }
}

TEST(InboundProbation, TheTableGrowsWhileItsEntriesAreFreshThenTheOldestGivesWay)
{
    Offering o;
    const int64_t heldBefore = InboundProbation::heldCount.load();
    // A flood of one-packet sources, all within the window: the table grows to its most.
    uint32_t ssrc = 1000;
    for (size_t i = 0; i < InboundProbation::maxSlots; ++i)
        EXPECT_FALSE(o.offer(ssrc++, 1, 1000));
    EXPECT_EQ(o.table.capacity(), InboundProbation::maxSlots);
    EXPECT_EQ(o.table.size(), InboundProbation::maxSlots);
    // A talker's first packet, then maxSlots - 1 more spoofs: its entry survives them all.
    EXPECT_FALSE(o.offer(7, 500, 1000));
    for (size_t i = 0; i + 1 < InboundProbation::maxSlots; ++i)
        EXPECT_FALSE(o.offer(ssrc++, 1, 1010));
    EXPECT_EQ(o.table.size(), InboundProbation::maxSlots);
    EXPECT_TRUE(o.offer(7, 501, 1020));
    EXPECT_EQ(o.earlierSequence(), 500);
    // One more spoof than the table holds pushes the oldest out of it, into the overflow ring, where
    // its next packet still proves it, with its first.
    EXPECT_FALSE(o.offer(8, 500, 1020));
    for (size_t i = 0; i < InboundProbation::maxSlots; ++i)
        EXPECT_FALSE(o.offer(ssrc++, 1, 1030));
    EXPECT_FALSE(o.table.contains(8));
    EXPECT_TRUE(o.table.overflowed(8));
    EXPECT_TRUE(o.offer(8, 501, 1040));
    ASSERT_TRUE(o.earlier.bytes);
    EXPECT_EQ(o.earlierSequence(), 500);
    o.earlier = InboundProbation::Packet();
    EXPECT_FALSE(o.table.overflowed(8));
    EXPECT_EQ(InboundProbation::heldCount.load(),
              heldBefore + static_cast<int64_t>(o.table.size() + o.table.overflowSize()));

    // The ring keeps the sources that were heard just now against newer ones: once it is full of
    // them, what the table pushes out is forgotten.
    for (size_t i = 0; i < 2 * InboundProbation::overflowSlots; ++i)
        EXPECT_FALSE(o.offer(ssrc++, 1, 1040));
    EXPECT_LE(o.table.overflowSize(), InboundProbation::overflowSlots);
    EXPECT_TRUE(o.table.overflowed(1000));
    const uint32_t lastPushedOut = ssrc - 1 - static_cast<uint32_t>(InboundProbation::maxSlots);
    EXPECT_FALSE(o.table.overflowed(lastPushedOut));
    EXPECT_FALSE(o.table.contains(lastPushedOut));

    // Entries older than the window give way rather than grow the table, and leave nothing behind.
    {
        Offering slow;
        for (uint32_t k = 0; k < 3 * InboundProbation::initialSlots; ++k)
            EXPECT_FALSE(slow.offer(k, 1, 1000 + static_cast<int64_t>(k) * (windowMs + 1)));
        EXPECT_EQ(slow.table.capacity(), InboundProbation::initialSlots);
        EXPECT_FALSE(slow.table.overflowed(0));
    }

    // Housekeeping after the flood lets everything go and gives the room back.
    o.table.expire(1040 + lifetimeMs, timing);
    EXPECT_EQ(o.table.size(), InboundProbation::maxSlots); // the last spoofs, from 1040, are still on
    o.table.expire(1041 + lifetimeMs, timing);
    EXPECT_EQ(o.table.size(), 0u);
    EXPECT_EQ(o.table.capacity(), 0u);
    EXPECT_EQ(o.table.overflowSize(), 0u);
    EXPECT_EQ(InboundProbation::heldCount.load(), heldBefore);
}

// More talkers than the table holds start together and send a frame every 20 ms, in the same order
// each frame or in a new one. Every frame from the second on proves at least as many as the table
// holds (or all that are left), and up to what the table and the overflow ring hold, every one keeps
// its first frame; of a larger crowd, at least a table's worth do.
TEST(InboundProbation, ACrowdLargerThanTheTableGetsThrough)
{
    struct Case {
        uint32_t talkers;
        bool shuffled;
        size_t minWhole;
        int lastFrame;
    };
    const Case cases[] = {{129, false, 129, 1}, {150, true, 150, 1},   {300, false, 300, 1},
                          {300, true, 300, 1},  {1000, false, 384, 4}, {1000, true, 128, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.talkers << (c.shuffled ? " shuffled" : " in order"));
        Offering o;
        std::vector<uint32_t> order(c.talkers);
        for (uint32_t k = 0; k < c.talkers; ++k)
            order[k] = k;
        std::vector<int> provenAt(c.talkers, -1);
        size_t whole = 0;
        size_t left = c.talkers;
        std::mt19937 random(c.talkers);
        for (int frame = 0; frame <= c.lastFrame + 2; ++frame) {
            if (c.shuffled)
                std::shuffle(order.begin(), order.end(), random);
            const size_t leftBefore = left;
            for (const uint32_t k : order) {
                if (provenAt[k] >= 0)
                    continue;
                if (o.offer(0x1000 + k, static_cast<uint16_t>(100 + frame), 1000 + 20 * frame)) {
                    provenAt[k] = frame;
                    --left;
                    if (o.earlier.bytes && o.earlierSequence() == 100)
                        ++whole;
                }
            }
            if (frame > 0) {
                EXPECT_GE(leftBefore - left, std::min(leftBefore, InboundProbation::maxSlots)) << frame;
            }
        }
        EXPECT_GE(whole, c.minWhole);
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(std::count(provenAt.begin(), provenAt.end(), 0), 0);
        EXPECT_LE(*std::max_element(provenAt.begin(), provenAt.end()), c.lastFrame);
    }
}

// A proven source that could not have its processor goes back on probation with the first packet it
// kept and the one it was refused with: the next one proves it again and hands both back, so that a
// source let in at its next packet loses none. Refused again, it keeps the first refusal's packet.
TEST(InboundProbation, ARefusedSourceKeepsItsFirstPacket)
{
    Offering o;
    EXPECT_FALSE(o.offer(7, 100, 1000));
    EXPECT_TRUE(o.offer(7, 101, 1020));
    o.restore(7, 101, 1020);
    EXPECT_TRUE(o.table.contains(7));
    EXPECT_EQ(o.table.heldHere(), 2u);
    EXPECT_FALSE(o.offer(7, 101, 1030)); // a duplicate of the latest
    EXPECT_TRUE(o.offer(7, 102, 1040));
    ASSERT_TRUE(o.earlier.bytes && o.refusedWith.bytes);
    EXPECT_EQ(o.earlierSequence(), 100);
    EXPECT_EQ(Offering::sequenceOf(o.refusedWith), 101);
    EXPECT_EQ(o.table.heldHere(), 0u);
    o.restore(7, 102, 1040);
    EXPECT_EQ(o.table.heldHere(), 2u);
    EXPECT_TRUE(o.offer(7, 103, 1060));
    ASSERT_TRUE(o.earlier.bytes && o.refusedWith.bytes);
    EXPECT_EQ(o.earlierSequence(), 100);
    EXPECT_EQ(o.earlier.arrivalMs, 1000);
    EXPECT_EQ(Offering::sequenceOf(o.refusedWith), 101);
    EXPECT_EQ(o.table.heldHere(), 0u);

    // Proven without a kept packet (none was kept): the refused packet is kept.
    o.earlier = InboundProbation::Packet();
    o.restore(9, 202, 1120);
    EXPECT_TRUE(o.offer(9, 203, 1140));
    ASSERT_TRUE(o.earlier.bytes);
    EXPECT_EQ(o.earlierSequence(), 202);
}

// Each group holds datagrams up to its share of the process's limit; a group at its share gives up
// its own oldest for a new one, and a group with none keeps its few even when the others have spent
// the limit.
TEST(InboundProbation, AFloodSpendsItsOwnGroupsShareOfHeldDatagrams)
{
    const int64_t heldBefore = InboundProbation::heldCount.load();
    HeldLimit limit(heldBefore + 8);
    {
        Offering flooded;
        for (uint32_t ssrc = 1; ssrc <= 20; ++ssrc)
            EXPECT_FALSE(flooded.offer(ssrc, 10, 1000));
        EXPECT_EQ(flooded.table.heldHere(), 8u);
        EXPECT_EQ(InboundProbation::heldCount.load(), heldBefore + 8);
        // The newest keep theirs: a source whose datagram went is still proven, without it.
        EXPECT_TRUE(flooded.offer(20, 11, 1020));
        ASSERT_TRUE(flooded.earlier.bytes);
        EXPECT_EQ(flooded.earlierSequence(), 10);
        EXPECT_TRUE(flooded.offer(1, 11, 1020));
        EXPECT_FALSE(flooded.earlier.bytes);

        // The process is at its limit, yet a quiet group keeps its talkers' first packets.
        EXPECT_FALSE(flooded.offer(21, 10, 1030));
        Offering quiet;
        EXPECT_FALSE(quiet.offer(7, 500, 1030));
        EXPECT_FALSE(quiet.offer(8, 900, 1030));
        EXPECT_EQ(quiet.table.heldHere(), 2u);
        // With two groups holding, the flooded one is down to its half once it takes another.
        EXPECT_FALSE(flooded.offer(22, 10, 1040));
        EXPECT_LE(flooded.table.heldHere(), 4u);
        EXPECT_TRUE(quiet.offer(7, 501, 1040));
        ASSERT_TRUE(quiet.earlier.bytes);
        EXPECT_EQ(quiet.earlierSequence(), 500);

        // However many groups flood, the process holds at most twice its limit.
        std::vector<std::unique_ptr<Offering>> many;
        for (int g = 0; g < 10; ++g) {
            many.push_back(std::make_unique<Offering>());
            for (uint32_t ssrc = 1; ssrc <= 10; ++ssrc)
                many.back()->offer(ssrc, 10, 1050);
        }
        EXPECT_LE(InboundProbation::heldCount.load(), heldBefore + 16);
        // The tables going (a group's leave) give back the rest.
    }
    EXPECT_EQ(InboundProbation::heldCount.load(), heldBefore);
    EXPECT_EQ(InboundProbation::heldLimitForPool(65536), 4096);
    EXPECT_EQ(InboundProbation::heldLimitForPool(4096), 256);
    EXPECT_EQ(InboundProbation::heldLimitForPool(2), 16);
}

// 5,000 groups whose talkers all start in one tick: under a recorder's limit on held datagrams,
// every group keeps its talker's first packet.
TEST(InboundProbation, ThousandsOfGroupsStartingInOneTickKeepTheirFirstPackets)
{
    const int64_t heldBefore = InboundProbation::heldCount.load();
    HeldLimit limit(InboundProbation::heldLimitForPool(65536));
    constexpr int groups = 5000;
    std::vector<std::unique_ptr<Offering>> tables;
    for (int g = 0; g < groups; ++g)
        tables.push_back(std::make_unique<Offering>());
    for (int g = 0; g < groups; ++g)
        EXPECT_FALSE(tables[static_cast<size_t>(g)]->offer(static_cast<uint32_t>(g), 100, 1000));
    int whole = 0;
    for (int g = 0; g < groups; ++g) {
        Offering& o = *tables[static_cast<size_t>(g)];
        if (o.offer(static_cast<uint32_t>(g), 101, 1020) && o.earlier.bytes && o.earlierSequence() == 100)
            ++whole;
    }
    EXPECT_EQ(whole, groups);
    tables.clear();
    EXPECT_EQ(InboundProbation::heldCount.load(), heldBefore);
}

} // namespace InboundProbationTests
