#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/inbound/InboundProbation.hpp"
#include "shared/memory/BufferPool.hpp"

namespace InboundProbationTests {

namespace {

constexpr int64_t windowMs = 500;

// Offers one packet of the source at nowMs; keeps its bytes from the pool. True when it proved it.
struct Offering {
    BufferPool pool;
    InboundProbation table;
    InboundProbation::Packet earlier;

    bool offer(uint32_t ssrc, uint16_t sequence, int64_t nowMs)
    {
        InboundProbation::Packet arriving;
        arriving.arrivalMs = nowMs;
        arriving.context = ssrc;
        earlier = InboundProbation::Packet();
        const uint8_t bytes[2] = {static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
        return table.offer(ssrc, sequence, std::move(arriving), windowMs, earlier,
                           [&] { return RefPtr<ReferencedBuffer>::adopt(pool.get(bytes, sizeof bytes)); });
    }
    uint16_t earlierSequence() const
    {
        return static_cast<uint16_t>(earlier.bytes->data()[0] << 8 | earlier.bytes->data()[1]);
    }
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

TEST(InboundProbation, ANearPacketWithinTheWindowProvesASourceAndHandsBackItsFirst)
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
        {"after the window", 100, 101, windowMs + 1, false},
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
    // One more spoof than the table holds pushes the oldest out.
    EXPECT_FALSE(o.offer(8, 500, 1020));
    for (size_t i = 0; i < InboundProbation::maxSlots; ++i)
        EXPECT_FALSE(o.offer(ssrc++, 1, 1030));
    EXPECT_FALSE(o.table.contains(8));
    EXPECT_FALSE(o.offer(8, 501, 1040));
    EXPECT_EQ(InboundProbation::heldCount.load(), heldBefore + static_cast<int64_t>(o.table.size()));

    // Housekeeping after the flood lets everything go and gives the room back.
    o.table.expire(1040 + windowMs, windowMs);
    EXPECT_EQ(o.table.size(), 1u); // 8's entry from 1040 is still fresh
    o.table.expire(1041 + windowMs, windowMs);
    EXPECT_EQ(o.table.size(), 0u);
    EXPECT_EQ(o.table.capacity(), 0u);
    EXPECT_EQ(InboundProbation::heldCount.load(), heldBefore);
}

TEST(InboundProbation, TheProcessHoldsNoMoreDatagramsThanItsLimit)
{
    HeldLimit limit(InboundProbation::heldCount.load() + 3);
    const int64_t heldBefore = InboundProbation::heldCount.load();
    {
        Offering o;
        for (uint32_t ssrc = 1; ssrc <= 6; ++ssrc)
            EXPECT_FALSE(o.offer(ssrc, 10, 1000));
        EXPECT_EQ(InboundProbation::heldCount.load(), heldBefore + 3);
        // A source whose datagram was not kept is still proven, with nothing to hand back.
        EXPECT_TRUE(o.offer(6, 11, 1020));
        EXPECT_FALSE(o.earlier.bytes);
        EXPECT_TRUE(o.offer(1, 11, 1020));
        ASSERT_TRUE(o.earlier.bytes);
        EXPECT_EQ(o.earlierSequence(), 10);
        o.earlier = InboundProbation::Packet();
        EXPECT_EQ(InboundProbation::heldCount.load(), heldBefore + 2);
        // The table going (a group's leave) gives back the rest.
    }
    EXPECT_EQ(InboundProbation::heldCount.load(), heldBefore);
    EXPECT_EQ(InboundProbation::heldLimitForPool(65536), 4096);
    EXPECT_EQ(InboundProbation::heldLimitForPool(4096), 256);
    EXPECT_EQ(InboundProbation::heldLimitForPool(2), 16);
}

} // namespace InboundProbationTests
