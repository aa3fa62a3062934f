#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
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

// Offers one packet of the source at nowMs; keeps its bytes from the pool. True when it proved it: the
// source is then let in, and handed holds what it had kept (earlier the first of them), unless
// refused says it is refused again, when it goes back on probation with this packet.
struct Offering {
    BufferPool pool;
    InboundProbation table;
    std::vector<InboundProbation::Packet> handed;
    InboundProbation::Packet earlier;

    // earliestMs: the earliest the packet can have arrived, when it was read late (0: at nowMs).
    bool offer(uint32_t ssrc, uint16_t sequence, int64_t nowMs, bool refused = false, int64_t earliestMs = 0)
    {
        InboundProbation::Packet arriving;
        arriving.arrivalMs = nowMs;
        arriving.earliestMs = earliestMs;
        arriving.context = ssrc;
        handed.clear();
        earlier = InboundProbation::Packet();
        const uint8_t bytes[2] = {static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
        const auto keep = [&] { return RefPtr<ReferencedBuffer>::adopt(pool.get(bytes, sizeof bytes)); };
        if (!table.offer(ssrc, sequence, std::move(arriving), timing, keep))
            return false;
        if (refused) {
            InboundProbation::Packet again;
            again.arrivalMs = nowMs;
            again.context = ssrc;
            table.refuse(ssrc, sequence, std::move(again), timing, keep);
            return true;
        }
        table.letIn(ssrc, [&](const InboundProbation::Packet& kept) { handed.push_back(kept); });
        if (!handed.empty())
            earlier = handed.front();
        return true;
    }
    static uint16_t sequenceOf(const InboundProbation::Packet& packet)
    {
        return static_cast<uint16_t>(packet.bytes->data()[0] << 8 | packet.bytes->data()[1]);
    }
    uint16_t earlierSequence() const { return sequenceOf(earlier); }
    std::vector<uint16_t> handedSequences() const
    {
        std::vector<uint16_t> out;
        for (const InboundProbation::Packet& packet : handed)
            out.push_back(sequenceOf(packet));
        return out;
    }
};

// Keeps the process-wide ceiling on held datagrams for one test.
class HeldCeiling {
public:
    explicit HeldCeiling(int64_t ceiling) : before(InboundProbation::heldCeiling.load())
    {
        InboundProbation::heldCeiling = ceiling;
    }
    ~HeldCeiling() { InboundProbation::heldCeiling = before; }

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

// A source's next packet read long after it came (it waited unread in its socket or a link's
// connection while its reader was held): it proves the source when the earliest it can have come is
// within the lifetime of the first, however late it was read.
TEST(InboundProbation, APacketReadLateProvesItsSourceByTheEarliestItCanHaveCome)
{
    struct Case {
        const char* what;
        int64_t earliestAfterMs;
        bool proves;
    };
    const Case cases[] = {
        {"came a frame after the first", 20, true},
        {"came at the end of the lifetime", lifetimeMs, true},
        {"came after the lifetime", lifetimeMs + 1, false},
    };
    for (const Case& c : cases) {
        Offering o;
        EXPECT_FALSE(o.offer(7, 100, 1000)) << c.what;
        EXPECT_EQ(o.offer(7, 101, 1000 + 5 * lifetimeMs, false, 1000 + c.earliestAfterMs), c.proves) << c.what;
        if (c.proves) {
            ASSERT_TRUE(o.earlier.bytes) << c.what;
            EXPECT_EQ(o.earlierSequence(), 100) << c.what;
        }
    }
}

// What probation lets go of before its source is let in is counted lost when a recording would have
// held it: a refused source's datagrams, and whatever is given up or not kept for want of room. A
// source that never proved itself (its entry lapsed, or it restarted far off in sequence) loses
// nothing that could have been recorded.
TEST(InboundProbation, WhatItGivesUpIsCountedLostAndWhatNeverProvedItselfIsNot)
{
    struct Case {
        const char* what;
        std::function<void(Offering&)> run;
        uint64_t lost;
    };
    const Case cases[] = {
        {"an unproven entry lapses",
         [](Offering& o) {
             o.offer(7, 100, 1000);
             o.table.expire(1001 + lifetimeMs, timing);
             EXPECT_FALSE(o.table.contains(7));
         },
         0},
        {"an unproven entry restarts far off",
         [](Offering& o) {
             o.offer(7, 100, 1000);
             o.offer(7, 5000, 1020);
         },
         0},
        {"a refused source lapses",
         [](Offering& o) {
             o.offer(7, 100, 1000);
             o.offer(7, 101, 1020, true);
             o.table.expire(1021 + lifetimeMs, timing);
             EXPECT_FALSE(o.table.contains(7));
         },
         2},
        {"a refused source restarts far off",
         [](Offering& o) {
             o.offer(7, 100, 1000);
             o.offer(7, 101, 1020, true);
             o.offer(7, 5000, 1040);
         },
         2},
        {"a refused source sends more than it may keep",
         [](Offering& o) {
             o.offer(7, 100, 1000);
             for (int k = 1; k <= 100; ++k)
                 o.offer(7, static_cast<uint16_t>(100 + k), 1000 + 20 * k, true);
         },
         101 - InboundProbation::maxHeldPerSource},
        {"one-packet sources past the room",
         [](Offering& o) {
             HeldCeiling ceiling(64);
             for (uint32_t ssrc = 1; ssrc <= 200; ++ssrc)
                 o.offer(ssrc, 10, 1000);
             EXPECT_EQ(o.table.heldHere(),
                       static_cast<size_t>(InboundProbation::ownRoom() + InboundProbation::heldLimit()));
         },
         0},
        {"a source whose first went for want of room proves itself",
         [](Offering& o) {
             HeldCeiling ceiling(64);
             for (uint32_t ssrc = 1; ssrc <= 200; ++ssrc)
                 o.offer(ssrc, 10, 1000);
             EXPECT_TRUE(o.offer(1, 11, 1020));
             EXPECT_TRUE(o.handed.empty());
             // Proven twice over it counts once.
             EXPECT_FALSE(o.offer(1, 12, 1040));
             EXPECT_TRUE(o.offer(1, 13, 1060));
         },
         1},
        {"a source let in",
         [](Offering& o) {
             o.offer(7, 100, 1000);
             o.offer(7, 101, 1020);
         },
         0},
    };
    for (const Case& c : cases) {
        Offering o;
        c.run(o);
        EXPECT_EQ(o.table.takeLost(), c.lost) << c.what;
        EXPECT_EQ(o.table.takeLost(), 0u) << c.what;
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

// A proven source that could not have its processor goes back on probation with what it kept and
// the packet it was refused with; each later one asks again. However often it was refused (up to
// maxHeldPerSource packets), once let in it hands back every packet it sent, in order: a talker that
// waited for a retry loses nothing.
TEST(InboundProbation, ARefusedSourceLetInLaterLosesNoneOfItsPackets)
{
    for (const int refusals : {1, 2, 3, 10, 62, 63, 64, 100}) {
        SCOPED_TRACE(testing::Message() << refusals << " refusals");
        Offering o;
        EXPECT_FALSE(o.offer(7, 100, 1000));
        for (int k = 1; k <= refusals; ++k) {
            EXPECT_TRUE(o.offer(7, static_cast<uint16_t>(100 + k), 1000 + 20 * k, true));
            EXPECT_TRUE(o.table.contains(7));
            // A duplicate of the latest changes nothing.
            EXPECT_FALSE(o.offer(7, static_cast<uint16_t>(100 + k), 1005 + 20 * k));
        }
        const int kept = std::min(refusals + 1, static_cast<int>(InboundProbation::maxHeldPerSource));
        EXPECT_EQ(o.table.heldHere(), static_cast<size_t>(kept));
        const int last = 100 + refusals + 1;
        EXPECT_TRUE(o.offer(7, static_cast<uint16_t>(last), 1000 + 20 * (refusals + 1)));
        std::vector<uint16_t> expected;
        for (int k = 0; k < kept; ++k)
            expected.push_back(static_cast<uint16_t>(100 + k));
        EXPECT_EQ(o.handedSequences(), expected);
        ASSERT_FALSE(o.handed.empty());
        EXPECT_EQ(o.handed.front().arrivalMs, 1000);
        EXPECT_EQ(o.handed.back().arrivalMs, 1000 + 20 * (kept - 1));
        EXPECT_EQ(o.table.heldHere(), 0u);
        EXPECT_FALSE(o.table.contains(7));
    }

    // Refused at its first packet (a stopped source's, or none was kept): what it sends from then on.
    Offering o;
    InboundProbation::Packet arriving;
    arriving.arrivalMs = 1120;
    const uint8_t bytes[2] = {0, 202};
    o.table.refuse(9, 202, std::move(arriving), timing,
                   [&] { return RefPtr<ReferencedBuffer>::adopt(o.pool.get(bytes, sizeof bytes)); });
    EXPECT_TRUE(o.offer(9, 203, 1140, true));
    EXPECT_TRUE(o.offer(9, 204, 1160));
    EXPECT_EQ(o.handedSequences(), (std::vector<uint16_t>{202, 203}));

    // Pushed into the overflow ring while refused, it keeps them there and back.
    Offering ring;
    EXPECT_FALSE(ring.offer(8, 500, 1000));
    EXPECT_TRUE(ring.offer(8, 501, 1020, true));
    uint32_t ssrc = 1000;
    for (size_t i = 0; i < InboundProbation::maxSlots; ++i)
        EXPECT_FALSE(ring.offer(ssrc++, 1, 1030));
    ASSERT_TRUE(ring.table.overflowed(8));
    EXPECT_TRUE(ring.offer(8, 502, 1040, true));
    EXPECT_TRUE(ring.table.contains(8));
    EXPECT_TRUE(ring.offer(8, 503, 1060));
    EXPECT_EQ(ring.handedSequences(), (std::vector<uint16_t>{500, 501, 502}));
}

// The sources a group asks for again without a packet of theirs: those refused that still wait with
// what they kept, the longest waiting first and no more than asked for; not a source merely on
// probation, nor one that restarted its probation far off in sequence, nor one let in.
TEST(InboundProbation, TheWaitingAreTheRefusedStillHoldingTheirPackets)
{
    Offering o;
    std::vector<uint32_t> waiting;
    o.table.waiting(waiting, 8);
    EXPECT_TRUE(waiting.empty());
    EXPECT_FALSE(o.offer(1, 10, 1000)); // on probation only
    for (const uint32_t ssrc : {2u, 3u, 4u, 5u}) {
        EXPECT_FALSE(o.offer(ssrc, 10, 1000));
        EXPECT_TRUE(o.offer(ssrc, 11, 1000 + static_cast<int64_t>(ssrc), true));
    }
    o.table.waiting(waiting, 8);
    EXPECT_EQ(waiting, (std::vector<uint32_t>{2, 3, 4, 5}));
    o.table.waiting(waiting, 2);
    EXPECT_EQ(waiting, (std::vector<uint32_t>{2, 3}));
    // Refused again, 2 has waited least; 3 starts over far off; 4 is let in.
    EXPECT_TRUE(o.offer(2, 12, 1100, true));
    EXPECT_FALSE(o.offer(3, 5000, 1100));
    EXPECT_TRUE(o.offer(4, 12, 1100));
    o.table.waiting(waiting, 8);
    EXPECT_EQ(waiting, (std::vector<uint32_t>{5, 2}));
    // Recalled, a waiting source's entry is handed over whole, its first datagram's context known.
    ASSERT_TRUE(o.table.recall(5));
    EXPECT_EQ(o.table.recalledContext(), 5u);
    std::vector<uint16_t> handed;
    o.table.letIn(5, [&](const InboundProbation::Packet& kept) { handed.push_back(Offering::sequenceOf(kept)); });
    EXPECT_EQ(handed, (std::vector<uint16_t>{10, 11}));
    o.table.waiting(waiting, 8);
    EXPECT_EQ(waiting, (std::vector<uint32_t>{2}));
}

// Each group keeps its datagrams in a room of its own first, which no other group's sources take;
// beyond it, each holds up to its share of the shared room: a group at its share gives up its own
// oldest for a new one, and a group under it takes room from the group holding most there, whose
// silent sources give theirs up first.
TEST(InboundProbation, AGroupKeepsItsOwnRoomAndTakesItsShareOfTheRestFromTheGroupHoldingMost)
{
    const int64_t heldBefore = InboundProbation::heldCount.load();
    ASSERT_EQ(heldBefore, 0);
    HeldCeiling ceiling(64);
    {
        Offering flooded;
        Offering quiet;
        const auto own = static_cast<size_t>(InboundProbation::ownRoom());
        const auto room = static_cast<size_t>(InboundProbation::heldLimit());
        ASSERT_EQ(own, 32u);
        ASSERT_EQ(room, 64u);
        // Spoofs that fell silent fill the flooded group's own room and the whole shared one; then a
        // talker's first packet.
        for (uint32_t ssrc = 1; ssrc <= 200; ++ssrc)
            EXPECT_FALSE(flooded.offer(ssrc, 10, 1000));
        EXPECT_EQ(flooded.table.heldHere(), own + room);
        EXPECT_EQ(flooded.table.sharedHere(), room);
        EXPECT_FALSE(flooded.offer(500, 10, 1000 + windowMs + 100));
        EXPECT_EQ(flooded.table.heldHere(), own + room);
        // A source whose datagram went is still proven, without it.
        EXPECT_TRUE(flooded.offer(1, 11, 1000 + windowMs + 100));
        EXPECT_TRUE(flooded.handed.empty());

        // The quiet group keeps its six talkers' first packets and the ones they are refused with in
        // its own room, taking nothing from the flooded group.
        for (uint32_t k = 0; k < 6; ++k)
            EXPECT_FALSE(quiet.offer(k, 1000, 1000 + windowMs + 110));
        for (uint32_t k = 0; k < 6; ++k)
            EXPECT_TRUE(quiet.offer(k, 1001, 1000 + windowMs + 130, true));
        EXPECT_EQ(quiet.table.heldHere(), 12u);
        EXPECT_EQ(quiet.table.sharedHere(), 0u);
        EXPECT_EQ(flooded.table.sharedHere(), room);
        // Past its own room, it takes from the flooded group's silent sources in the shared room.
        for (uint32_t k = 0; k < own - 12 + 10; ++k)
            EXPECT_FALSE(quiet.offer(100 + k, 1000, 1000 + windowMs + 140));
        EXPECT_EQ(quiet.table.heldHere(), own + 10);
        EXPECT_EQ(quiet.table.sharedHere(), 10u);
        EXPECT_EQ(flooded.table.sharedHere(), room - 10);
        EXPECT_EQ(InboundProbation::sharedCount.load(), static_cast<int64_t>(room));
        for (uint32_t k = 0; k < 6; ++k) {
            EXPECT_TRUE(quiet.offer(k, 1002, 1000 + windowMs + 150));
            EXPECT_EQ(quiet.handedSequences(), (std::vector<uint16_t>{1000, 1001})) << k;
        }
        // The flooded group's talker, not silent, kept its own.
        EXPECT_TRUE(flooded.offer(500, 11, 1000 + windowMs + 150));
        EXPECT_EQ(flooded.handedSequences(), (std::vector<uint16_t>{10}));

        // With two groups holding in the shared room, the flooded one is down to its half once it
        // takes another.
        for (uint32_t k = 0; k < room; ++k)
            EXPECT_FALSE(quiet.offer(300 + k, 1000, 1000 + windowMs + 170));
        EXPECT_FALSE(flooded.offer(600, 10, 1000 + windowMs + 170));
        EXPECT_LE(flooded.table.sharedHere(), room / 2);
        EXPECT_LE(InboundProbation::sharedCount.load(), static_cast<int64_t>(room));
        // The tables going (a group's leave) give back the rest.
    }
    EXPECT_EQ(InboundProbation::heldCount.load(), heldBefore);
    EXPECT_EQ(InboundProbation::sharedCount.load(), 0);
    EXPECT_EQ(InboundProbation::sharingTables.load(), 0);
}

// A quiet group's crowd of twelve talkers beginning together, each refused until its fourth packet,
// keeps every datagram while a flood's refused spoofs fill every other group's room and the shared
// one, over hundreds of groups or a few: its own room holds them. However many groups run, the
// process holds at most twice the ceiling set from the memory for recordings.
TEST(InboundProbation, AQuietCrowdKeepsEveryDatagramWhateverTheOtherGroupsHold)
{
    HeldCeiling ceiling(InboundProbation::heldCeilingForMemory(1024));
    for (const int floodedGroups : {20, 998}) {
        SCOPED_TRACE(testing::Message() << floodedGroups << " flooded groups");
        std::vector<std::unique_ptr<Offering>> flooded;
        for (int g = 0; g < floodedGroups; ++g)
            flooded.push_back(std::make_unique<Offering>());
        Offering quiet;
        ASSERT_GE(InboundProbation::ownRoom(), 36);
        // Refused spoofs of two and three packets, as many as fill each flooded group's own room and
        // its share of the shared room, and more.
        const int64_t perGroup = InboundProbation::ownRoom() + InboundProbation::heldLimit() / floodedGroups + 8;
        uint32_t ssrc = 0x60000000;
        for (int64_t k = 0; k < perGroup / 2; ++k) {
            for (std::unique_ptr<Offering>& g : flooded) {
                const uint16_t sequence = static_cast<uint16_t>(k * 100);
                g->offer(ssrc, sequence, 1000);
                g->offer(ssrc, static_cast<uint16_t>(sequence + 1), 1001, true);
                if (k % 2 == 0)
                    g->offer(ssrc, static_cast<uint16_t>(sequence + 2), 1002, true);
                ++ssrc;
            }
        }
        EXPECT_GE(InboundProbation::sharedCount.load(), InboundProbation::heldLimit() - floodedGroups);
        for (int packet = 0; packet < 3; ++packet) {
            for (uint32_t k = 0; k < 12; ++k)
                quiet.offer(k, static_cast<uint16_t>(100 + packet), 1100 + 20 * packet, packet > 0);
        }
        for (uint32_t k = 0; k < 12; ++k) {
            EXPECT_TRUE(quiet.offer(k, 103, 1160));
            EXPECT_EQ(quiet.handedSequences(), (std::vector<uint16_t>{100, 101, 102})) << k;
        }
        EXPECT_EQ(quiet.table.takeLost(), 0u);
    }
    // Past the groups whose own rooms fit in the ceiling, each room shrinks to its least, and the
    // shared room to what they leave of twice the ceiling.
    BufferPool pool;
    const uint8_t bytes[1] = {0};
    std::vector<std::unique_ptr<InboundProbation>> groups;
    for (int g = 0; g < 15000; ++g)
        groups.push_back(std::make_unique<InboundProbation>());
    EXPECT_EQ(InboundProbation::ownRoom(), InboundProbation::reservedHeld);
    for (std::unique_ptr<InboundProbation>& g : groups) {
        for (uint32_t ssrc = 1; ssrc <= 20; ++ssrc) {
            InboundProbation::Packet arriving;
            arriving.arrivalMs = 1000;
            g->offer(ssrc, 10, std::move(arriving), timing,
                     [&] { return RefPtr<ReferencedBuffer>::adopt(pool.get(bytes, sizeof bytes)); });
        }
    }
    EXPECT_LE(InboundProbation::heldCount.load(), 2 * InboundProbation::heldCeiling.load());
    EXPECT_GE(InboundProbation::heldCount.load(), 15000 * InboundProbation::reservedHeld);
}

// The shared room follows the groups running, within the memory for recordings: a few thousand
// datagrams for a few groups, heldPerGroup more for each, no more than a quarter of the memory in
// the largest datagrams, nor than the groups' own rooms leave of twice that.
TEST(InboundProbation, TheLimitFollowsTheGroupsRunningWithinTheMemory)
{
    HeldCeiling ceiling(InboundProbation::heldCeilingForMemory(1024));
    EXPECT_EQ(InboundProbation::heldCeiling.load(), 1024LL * 1024 * 1024 / 4 / InboundProbation::heldDatagramBytes);
    EXPECT_EQ(InboundProbation::heldCeilingForMemory(0), InboundProbation::minimumHeld);
    EXPECT_EQ(InboundProbation::heldCeilingForMemory(-5), InboundProbation::minimumHeld);
    const int64_t running = InboundProbation::tables.load();
    const int64_t ceilingHeld = InboundProbation::heldCeiling.load();
    EXPECT_EQ(InboundProbation::heldLimit(), InboundProbation::minimumHeld);
    EXPECT_EQ(InboundProbation::ownRoom(), InboundProbation::ownHeldMost);
    {
        std::vector<InboundProbation> groups(1000);
        EXPECT_EQ(InboundProbation::heldLimit(), (running + 1000) * InboundProbation::heldPerGroup);
        EXPECT_EQ(InboundProbation::ownRoom(), InboundProbation::ownHeldMost);
    }
    {
        // Each group's own room shrinks past the groups whose whole rooms fit in the ceiling...
        std::vector<InboundProbation> groups(3000);
        EXPECT_EQ(InboundProbation::ownRoom(), ceilingHeld / (running + 3000));
        EXPECT_EQ(InboundProbation::heldLimit(),
                  std::min((running + 3000) * InboundProbation::heldPerGroup, ceilingHeld));
    }
    {
        // ... to its least, the shared room to what the rooms leave of twice the ceiling.
        std::vector<InboundProbation> groups(10000);
        EXPECT_EQ(InboundProbation::ownRoom(), InboundProbation::reservedHeld);
        EXPECT_EQ(InboundProbation::heldLimit(), 2 * ceilingHeld - (running + 10000) * InboundProbation::reservedHeld);
    }
    EXPECT_EQ(InboundProbation::tables.load(), running);
}

// 10,000 groups whose talkers all start in one tick, under the memory an operator gives recordings
// by default and under more: every group keeps its talker's first packet and the one it is refused
// with (past the process's rate of new sources), and hands both over once let in.
TEST(InboundProbation, ThousandsOfGroupsStartingInOneTickKeepTheirFirstPackets)
{
    for (const int64_t memoryMb : {1024, 4096}) {
        SCOPED_TRACE(testing::Message() << memoryMb << " MB");
        const int64_t heldBefore = InboundProbation::heldCount.load();
        HeldCeiling ceiling(InboundProbation::heldCeilingForMemory(memoryMb));
        constexpr int groups = 10000;
        std::vector<std::unique_ptr<Offering>> tables;
        for (int g = 0; g < groups; ++g)
            tables.push_back(std::make_unique<Offering>());
        for (int g = 0; g < groups; ++g)
            EXPECT_FALSE(tables[static_cast<size_t>(g)]->offer(static_cast<uint32_t>(g), 100, 1000));
        for (int g = 0; g < groups; ++g)
            EXPECT_TRUE(tables[static_cast<size_t>(g)]->offer(static_cast<uint32_t>(g), 101, 1020, true));
        int whole = 0;
        for (int g = 0; g < groups; ++g) {
            Offering& o = *tables[static_cast<size_t>(g)];
            if (o.offer(static_cast<uint32_t>(g), 102, 1040) && o.handedSequences() == std::vector<uint16_t>{100, 101})
                ++whole;
        }
        EXPECT_EQ(whole, groups);
        tables.clear();
        EXPECT_EQ(InboundProbation::heldCount.load(), heldBefore);
    }
}

} // namespace InboundProbationTests
