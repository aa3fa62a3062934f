#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/inbound/InboundAdmission.hpp"
#include "tests/shared/support/MostWithin.hpp"

namespace InboundAdmissionTests {

using Verdict = InboundAdmission::Verdict;

// A group's sources as the bounds see them: each made one has its mark, the newest last.
class FakeGroup : public InboundAdmission::Holder {
public:
    explicit FakeGroup(InboundAdmission& bounds) : admission(bounds) {}
    ~FakeGroup() override = default;

    Verdict ask(uint32_t ssrc, int64_t nowMs) { return admission.admit(share, *this, ssrc, nowMs); }
    // A source made, stopped or not.
    void make(uint32_t ssrc, bool stopped)
    {
        sources.push_back(std::make_unique<InboundAdmission::SourceMark>());
        admission.noteMade(share, *this, *sources.back(), ssrc);
        if (stopped)
            admission.noteStopped(*sources.back());
    }
    bool hasSource(uint32_t ssrc) const
    {
        for (const auto& mark : sources) {
            if (mark->ssrc == ssrc)
                return true;
        }
        return false;
    }

    size_t heldSources() const override { return sources.size(); }
    bool releaseStoppedSource(uint32_t ssrc) override
    {
        for (auto it = sources.begin(); it != sources.end(); ++it) {
            if ((*it)->ssrc == ssrc) {
                sources.erase(it);
                ++released;
                return true;
            }
        }
        return false;
    }
    bool releaseNewestSource() override
    {
        if (sources.empty())
            return false;
        sources.pop_back();
        ++released;
        return true;
    }

    InboundAdmission& admission;
    InboundAdmission::GroupShare share;
    std::deque<std::unique_ptr<InboundAdmission::SourceMark>> sources;
    int released = 0;
};

// A source asks: let in, its time is noted in made; refused, the refusal is noted for its retry.
bool askNoting(FakeGroup& group, uint32_t ssrc, int64_t nowMs, std::vector<int64_t>& made)
{
    if (group.ask(ssrc, nowMs) == Verdict::admitted) {
        made.push_back(nowMs);
        return true;
    }
    group.share.noteRefused(ssrc, nowMs);
    return false;
}

// What the process holds in all, as the processors' count would say.
int64_t liveOf(const std::vector<std::unique_ptr<FakeGroup>>& groups)
{
    int64_t live = 0;
    for (const auto& g : groups)
        live += static_cast<int64_t>(g->heldSources());
    return live;
}

// More groups, each having asked once: each uses the bounds from then on.
void addGroupsUsing(InboundAdmission& admission, std::vector<std::unique_ptr<FakeGroup>>& groups, int count)
{
    for (int g = 0; g < count; ++g) {
        groups.push_back(std::make_unique<FakeGroup>(admission));
        groups.back()->ask(1, 1000);
    }
}

TEST(InboundAdmission, TheLiveLimitGrowsWithTheGroupsUsingIt)
{
    struct Case {
        uint32_t configured;
        int groups;
        uint32_t limit;
        uint32_t share;
    };
    const Case cases[] = {
        {0, 10, 0, InboundAdmission::groupLiveFloor},
        {7812, 1, 7812, 7812},
        {7812, 1000, 7812, 7},
        {7812, 10000, 10000 * InboundAdmission::groupLiveFloor, InboundAdmission::groupLiveFloor},
        {64, 100, 100 * InboundAdmission::groupLiveFloor, InboundAdmission::groupLiveFloor},
    };
    for (const Case& c : cases) {
        InboundAdmission admission;
        admission.setLimit(c.configured);
        std::vector<std::unique_ptr<FakeGroup>> groups;
        addGroupsUsing(admission, groups, c.groups);
        EXPECT_EQ(admission.getLimit(), c.limit) << c.configured << " " << c.groups;
        EXPECT_EQ(admission.getGroupShare(), c.share) << c.configured << " " << c.groups;
        // A group that goes stops using it.
        groups.pop_back();
        EXPECT_EQ(admission.getGroupsUsing(), static_cast<uint32_t>(c.groups - 1));
    }
}

// At the limit: stopped sources of any group go first, the oldest stopped; without them, a group
// under its share takes the newest source of a group past its share; a group at its share is
// refused, and nothing is taken from a group within its share.
TEST(InboundAdmission, AtTheLiveLimitStoppedSourcesThenSurplusMakeRoom)
{
    InboundAdmission admission;
    admission.setLimit(12);
    std::vector<std::unique_ptr<FakeGroup>> groups;
    addGroupsUsing(admission, groups, 3);
    FakeGroup& flooded = *groups[0];
    FakeGroup& quiet = *groups[1];
    FakeGroup& modest = *groups[2];
    ASSERT_EQ(admission.getGroupShare(), 4u);
    modest.make(0xA0, true);
    modest.make(0xA1, true);
    for (uint32_t k = 0; k < 10; ++k)
        flooded.make(0xF000 + k, false);
    ASSERT_EQ(liveOf(groups), 12);

    // Stopped sources hold little: the first new one fits beside them. Then they go, whoever holds
    // them.
    EXPECT_TRUE(admission.makeRoom(quiet.share, liveOf(groups)));
    EXPECT_TRUE(modest.hasSource(0xA0));
    quiet.make(0x1, false);
    EXPECT_TRUE(admission.makeRoom(quiet.share, liveOf(groups)));
    EXPECT_FALSE(modest.hasSource(0xA0));
    EXPECT_FALSE(modest.hasSource(0xA1));
    quiet.make(0x2, false);
    // No stopped source left: the flooded group's newest gives way, its older ones stay.
    EXPECT_TRUE(admission.makeRoom(quiet.share, liveOf(groups)));
    EXPECT_FALSE(flooded.hasSource(0xF009));
    EXPECT_TRUE(flooded.hasSource(0xF008));
    quiet.make(0x3, false);
    EXPECT_TRUE(admission.makeRoom(quiet.share, liveOf(groups)));
    quiet.make(0x4, false);
    // At its share, the quiet group is refused; so is the flooded group, which holds more.
    EXPECT_FALSE(admission.makeRoom(quiet.share, liveOf(groups)));
    EXPECT_FALSE(admission.makeRoom(flooded.share, liveOf(groups)));
    EXPECT_EQ(flooded.heldSources(), 8u);
    // The modest group, under its share, takes from the flooded one, never from the quiet one.
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_TRUE(admission.makeRoom(modest.share, liveOf(groups)));
        modest.make(0xB0 + k, false);
    }
    EXPECT_EQ(quiet.heldSources(), 4u);
    EXPECT_EQ(flooded.heldSources(), 4u);
    EXPECT_FALSE(admission.makeRoom(modest.share, liveOf(groups)));
}

// One group under a limit of 4 live sources, past its first ask, holding `stopped` stopped sources
// (SSRCs 0x100 on, oldest first) and then `talking` talking ones (0x200 on).
struct GroupAtLimitOfFour {
    GroupAtLimitOfFour(uint32_t stopped, uint32_t talking)
    {
        admission.setLimit(4);
        groups.push_back(std::make_unique<FakeGroup>(admission));
        group().ask(1, 1000);
        for (uint32_t k = 0; k < stopped; ++k)
            group().make(0x100 + k, true);
        for (uint32_t k = 0; k < talking; ++k)
            group().make(0x200 + k, false);
    }
    FakeGroup& group() { return *groups.back(); }

    InboundAdmission admission;
    std::vector<std::unique_ptr<FakeGroup>> groups;
};

// The limit counts talking sources; a stopped one counts for an eighth of one (it has let go of its
// decoder and recording). At the limit the oldest stopped sources go, as many as the new source
// needs; none when talking sources alone fill the limit, since their going would not make room.
TEST(InboundAdmission, StoppedSourcesCountForWhatTheyHoldAndGoOldestFirstAsNeeded)
{
    struct Case {
        uint32_t talking;
        uint32_t stopped;
        bool room;
        uint32_t stoppedLeft;
    };
    static_assert(InboundAdmission::stoppedPerTalking == 8);
    const Case cases[] = {
        {1, 16, true, 16}, // 1 + 2 + the new one: the limit of 4, nothing goes
        {2, 16, true, 8}, // 2 + 2 + 1: a talking source's worth of stopped ones goes
        {3, 5, true, 0},
        {4, 5, false, 5}, // talking sources fill the limit: the stopped ones stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.talking << " talking, " << c.stopped << " stopped");
        GroupAtLimitOfFour held(c.stopped, c.talking);
        InboundAdmission& admission = held.admission;
        FakeGroup& g = held.group();
        EXPECT_EQ(admission.makeRoom(g.share, liveOf(held.groups)), c.room);
        EXPECT_EQ(admission.stoppedCount(), c.stoppedLeft);
        EXPECT_EQ(g.heldSources(), c.talking + c.stoppedLeft);
        // The newest stopped are those left.
        for (uint32_t k = 0; k < c.stopped; ++k)
            EXPECT_EQ(g.hasSource(0x100 + k), k >= c.stopped - c.stoppedLeft) << k;
    }
}

// A stopped source that talks again (a zombie resurrected, or a restart after the end signal)
// counts whole again: the oldest stopped sources go to make up the difference, and it is never
// refused, even when talking sources alone fill the limit.
TEST(InboundAdmission, AStoppedSourceTalkingAgainCountsWholeAndOlderStoppedOnesMakeUp)
{
    struct Case {
        uint32_t talking;
        uint32_t stoppedLeft;
    };
    // 16 stopped and 2 talking fill the limit of 4: the one talking again takes 7 more.
    const Case cases[] = {{2, 8}, {4, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.talking);
        GroupAtLimitOfFour held(16, c.talking);
        InboundAdmission& admission = held.admission;
        FakeGroup& g = held.group();
        admission.noteTalking(*g.sources[15], liveOf(held.groups));
        EXPECT_EQ(admission.stoppedCount(), c.stoppedLeft);
        EXPECT_TRUE(g.hasSource(0x10F));
        EXPECT_EQ(g.heldSources(), c.talking + 1 + c.stoppedLeft);
        EXPECT_FALSE(g.hasSource(0x100) && c.stoppedLeft < 15);
        EXPECT_TRUE(g.hasSource(0x10E));
    }
}

// Two groups filled the limit while each was within its share; then more groups came and the share
// shrank. Once the groups' holdings are looked at again (their expiry checks), a newcomer under its
// share takes from them.
TEST(InboundAdmission, AGroupPastAShareThatShrankIsTakenFromOnceLookedAtAgain)
{
    InboundAdmission admission;
    admission.setLimit(40);
    std::vector<std::unique_ptr<FakeGroup>> groups;
    addGroupsUsing(admission, groups, 2);
    for (uint32_t g = 0; g < 2; ++g) {
        for (uint32_t k = 0; k < 20; ++k)
            groups[g]->make(0x100 * g + k, false);
    }
    addGroupsUsing(admission, groups, 8);
    ASSERT_EQ(admission.getGroupShare(), 4u);
    FakeGroup& newcomer = *groups.back();
    EXPECT_FALSE(admission.makeRoom(newcomer.share, liveOf(groups)));
    for (const auto& g : groups)
        admission.noteHeld(g->share, *g);
    EXPECT_TRUE(admission.makeRoom(newcomer.share, liveOf(groups)));
    EXPECT_EQ(liveOf(groups), 39);
}

// A thousand groups each asked for ten new sources a second (two-packet spoofs spread over them),
// one more asked for a crowd of six every five seconds, and a talker on a flooded group went on
// asking with each packet: the process makes no more than its rate (its pool and the groups' own
// windows), the quiet group's sources are made at their first ask, the talker's within its
// first few packets.
TEST(InboundAdmission, ManyFloodedGroupsShareTheRateAndLeaveQuietGroupsAndTalkersTheirs)
{
    InboundAdmission admission;
    admission.setLimit(7812);
    ASSERT_EQ(admission.getPoolRatePerSecond(), 122u);
    constexpr size_t groups = 1000;
    std::vector<std::unique_ptr<FakeGroup>> flooded;
    for (size_t g = 0; g < groups; ++g)
        flooded.push_back(std::make_unique<FakeGroup>(admission));
    FakeGroup quiet(admission);
    uint32_t nextSpoof = 0x10000000;
    std::vector<uint32_t> madePerSecond;
    uint32_t made = 0;
    int quietFirstAsks = 0;
    int quietMade = 0;
    int talkerRefusals = 0;
    bool talkerMade = false;
    int64_t now = 10000;
    // One step a millisecond for 20 s: ten asks each millisecond, each from the next group in turn.
    for (int ms = 0; ms < 20000; ++ms, ++now) {
        for (int i = 0; i < 10; ++i) {
            FakeGroup& g = *flooded[(static_cast<size_t>(ms) * 10 + i) % groups];
            const uint32_t ssrc = nextSpoof++;
            if (g.ask(ssrc, now) == Verdict::admitted)
                ++made;
            else
                g.share.noteRefused(ssrc, now);
        }
        if (ms % 5000 == 2500) {
            for (uint32_t k = 0; k < 6; ++k) {
                ++quietFirstAsks;
                const uint32_t ssrc = 0x7A000000 + static_cast<uint32_t>(ms) + k;
                if (quiet.ask(ssrc, now) == Verdict::admitted)
                    ++quietMade;
                else
                    quiet.share.noteRefused(ssrc, now);
            }
        }
        // A talker on group 7 from 12 s on: its second packet asks, then one every 20 ms until made.
        if (ms >= 12000 && ms % 20 == 0 && !talkerMade) {
            const uint32_t talker = 0x7A1D0001;
            talkerMade = flooded[7]->ask(talker, now) == Verdict::admitted;
            if (!talkerMade) {
                flooded[7]->share.noteRefused(talker, now);
                ++talkerRefusals;
            }
        }
        if (ms % 1000 == 999) {
            madePerSecond.push_back(made);
            made = 0;
        }
    }
    const uint32_t rate = admission.getRatePerSecond();
    EXPECT_EQ(rate, 122u + (groups + 1) * InboundAdmission::groupAsksPerSecond);
    ASSERT_EQ(madePerSecond.size(), 20u);
    // No second makes more than the rate, the first one neither.
    for (size_t s = 0; s < madePerSecond.size(); ++s)
        EXPECT_LE(madePerSecond[s], rate) << "second " << s;
    EXPECT_EQ(quietMade, quietFirstAsks);
    EXPECT_TRUE(talkerMade);
    EXPECT_LE(talkerRefusals, 2) << "made at its second retry at the latest";
}

// Spoofs of three packets each, 500 a second on one group (each asks, is refused, asks once more
// and falls silent), and a talker among them asking with every packet: the spoofs, though refused
// twice each, do not push the talker out of the refusal memory, and it is let in within its first
// few packets, from the place of its group's window kept for sources still sending.
TEST(InboundAdmission, SpoofsRefusedTwiceDoNotPushOutATalkerStillSending)
{
    InboundAdmission admission;
    admission.setLimit(7812);
    FakeGroup g(admission);
    uint32_t nextSpoof = 0x60000000;
    std::deque<std::pair<uint32_t, int64_t>> secondAsks;
    int64_t now = 5000;
    // A second of spoofs first: every place the group and its spoofs can reach is taken.
    const auto spoofMillisecond = [&] {
        // One spoof every 2 ms: its first ask now, its second 20 ms later.
        if (now % 2 == 0) {
            const uint32_t ssrc = nextSpoof++;
            if (g.ask(ssrc, now) != Verdict::admitted) {
                g.share.noteRefused(ssrc, now);
                secondAsks.emplace_back(ssrc, now + 20);
            }
        }
        while (!secondAsks.empty() && secondAsks.front().second <= now) {
            const uint32_t ssrc = secondAsks.front().first;
            secondAsks.pop_front();
            if (g.ask(ssrc, now) != Verdict::admitted)
                g.share.noteRefused(ssrc, now);
        }
    };
    for (int ms = 0; ms < 1000; ++ms, ++now)
        spoofMillisecond();
    int talkerAsks = 0;
    bool made = false;
    const uint32_t talker = 0x7A1D0001;
    for (int ms = 0; ms < 2000 && !made; ++ms, ++now) {
        spoofMillisecond();
        if (ms % 20 == 1) {
            ++talkerAsks;
            made = g.ask(talker, now) == Verdict::admitted;
            if (!made)
                g.share.noteRefused(talker, now);
        }
    }
    EXPECT_TRUE(made);
    EXPECT_LE(talkerAsks, 4) << "lets in within its first 100 ms";
}

// A flood of retries on a thousand groups never takes the whole pool: what is kept back lets a
// quiet group's crowd beyond its own window in. (In the flood's first moment every group looks like
// a quiet one whose crowd begins; what they took then is back a second later.)
TEST(InboundAdmission, RetriesOnOtherGroupsLeaveSomeOfThePool)
{
    InboundAdmission admission;
    admission.setLimit(7812);
    std::vector<std::unique_ptr<FakeGroup>> flooded;
    for (int i = 0; i < 1000; ++i)
        flooded.push_back(std::make_unique<FakeGroup>(admission));
    FakeGroup crowd(admission);
    uint32_t ssrc = 1;
    int64_t now = 1000;
    for (int round = 0; round < 75; ++round, now += 20) {
        for (auto& g : flooded) {
            // A source asks three times in 40 ms and falls silent.
            const uint32_t spoof = ssrc++;
            for (int ask = 0; ask < 3; ++ask) {
                if (g->ask(spoof, now + ask) == Verdict::admitted)
                    break;
                g->share.noteRefused(spoof, now + ask);
            }
        }
    }
    // The crowd's own window, then the part of the pool a flooded group cannot take.
    constexpr int crowdSize = 12;
    int made = 0;
    for (uint32_t k = 0; k < crowdSize; ++k) {
        const uint32_t talker = 0x7C000000 + k;
        bool in = false;
        for (int ask = 0; ask < 3 && !in; ++ask) {
            in = crowd.ask(talker, now + ask) == Verdict::admitted;
            if (!in)
                crowd.share.noteRefused(talker, now + ask);
        }
        made += in ? 1 : 0;
    }
    EXPECT_EQ(made, crowdSize);
}

// Floods of every shape a sender on the segment can choose, over a few groups or nearly all of a
// thousand, under orld's default bounds: in no window of a second does the process make more new
// sources than the rate it names, whatever the shape, including the flood's first second and bursts
// placed on either side of a second's boundary. A spoof of n packets asks with each packet from its
// second (its first waits on probation) until it is let in; a long-lived one asks with a packet
// every 250 ms until it is.
struct FloodShape {
    size_t groups;
    int packetsEach; // 0: long-lived
    int64_t spacingMs; // between a spoof's packets: 0 back to back, as a sender at full speed sends them
    int packetsPerSecond;
    bool burstsAtSecondBoundaries; // each second's packets in the 10 ms around its end
};

std::string nameOf(const FloodShape& shape)
{
    std::string name = shape.packetsEach == 0
                           ? "long-lived"
                           : std::to_string(shape.packetsEach) + (shape.packetsEach == 1 ? " packet" : " packets");
    if (shape.packetsEach != 0 && shape.spacingMs != 0)
        name += " " + std::to_string(shape.spacingMs) + " ms apart";
    if (shape.burstsAtSecondBoundaries)
        name += " in bursts at second boundaries";
    return name + " over " + std::to_string(shape.groups) + " groups";
}

// A talker's source: it asks with each packet from its second one, 20 ms apart, until let in.
struct TalkerAsks {
    FakeGroup* group;
    uint32_t ssrc;
    int64_t startMs;
    int asks = 0;
    bool admitted = false;
};

// Runs a flood over the first shape.groups groups for some seconds on a driven clock, with the
// talkers beside it; the times at which sources were let in.
std::vector<int64_t> admissionsUnder(const FloodShape& shape, std::vector<std::unique_ptr<FakeGroup>>& groups,
                                     std::vector<TalkerAsks>& talkers, int64_t startMs)
{
    struct Pending {
        FakeGroup* group;
        uint32_t ssrc;
        int64_t dueMs;
        int asksLeft;
    };
    constexpr int64_t seconds = 6;
    std::vector<int64_t> made;
    std::deque<Pending> pending;
    uint32_t nextSsrc = 0x60000000;
    size_t nextGroup = 0;
    const auto ask = [&](FakeGroup& group, uint32_t ssrc, int64_t now) { return askNoting(group, ssrc, now, made); };
    if (shape.packetsEach == 0) {
        // 8 long-lived spoofs a group, a packet every 250 ms each, spread over the 250 ms.
        const size_t spoofs = shape.groups * 8;
        for (size_t i = 0; i < spoofs; ++i) {
            const int64_t first = startMs + static_cast<int64_t>(i * 250 / spoofs);
            pending.push_back({groups[i % shape.groups].get(), nextSsrc++, first + 250, 1 << 30});
        }
    }
    const int newPerSecond = shape.packetsEach == 0 ? 0 : shape.packetsPerSecond / shape.packetsEach;
    for (int64_t now = startMs; now < startMs + seconds * 1000; ++now) {
        // This millisecond's new spoofs: steady, or all of a second's in the 10 ms about its end.
        const int64_t inSecond = (now - startMs) % 1000;
        int fresh = 0;
        if (!shape.burstsAtSecondBoundaries) {
            fresh = static_cast<int>((inSecond + 1) * newPerSecond / 1000 - inSecond * newPerSecond / 1000);
        } else if (inSecond < 5 || inSecond >= 995) {
            fresh = newPerSecond / 10;
        }
        for (int i = 0; i < fresh && shape.packetsEach >= 2; ++i) {
            Pending p{groups[nextGroup++ % shape.groups].get(), nextSsrc++, now, shape.packetsEach - 1};
            // Back to back: every ask of the spoof in this millisecond.
            if (shape.spacingMs == 0) {
                while (p.asksLeft-- > 0 && !ask(*p.group, p.ssrc, now)) {}
                continue;
            }
            p.dueMs = now + shape.spacingMs;
            pending.push_back(p);
        }
        for (size_t n = pending.size(); n > 0; --n) {
            Pending p = pending.front();
            pending.pop_front();
            if (p.dueMs > now) {
                pending.push_back(p);
                continue;
            }
            if (ask(*p.group, p.ssrc, now) || --p.asksLeft == 0)
                continue;
            p.dueMs = now + (shape.packetsEach == 0 ? 250 : shape.spacingMs);
            pending.push_back(p);
        }
        // A refused talker's packets wait on probation for its next 64 at most.
        for (TalkerAsks& talker : talkers) {
            if (talker.admitted || now < talker.startMs || (now - talker.startMs) % 20 != 0 || talker.asks == 64)
                continue;
            ++talker.asks;
            talker.admitted = ask(*talker.group, talker.ssrc, now);
        }
    }
    return made;
}

// The table of flood shapes: no window of a second holds more new sources than the rate the
// process names, and no shape costs a quiet group's crowds or a flooded group's talker their first
// frames: crowds of six on a group no spoof reaches, one on a second's boundary and one within a
// second, and a talker on a flooded group are each let in within their first 100 ms (their packets
// wait on probation meanwhile); under long-lived spoofs, which send as talkers do, the talker while
// its packets wait.
TEST(InboundAdmission, NoFloodShapeMakesMoreThanTheNamedRateInAnySecond)
{
    // Spoofs of so many packets each at 20,000 packets a second: back to back, 20 ms apart, or each
    // second's in a burst about its end; and long-lived spoofs.
    std::vector<FloodShape> shapes;
    const auto spoofs = [&](size_t groups, std::initializer_list<int> packetsEach, int64_t spacingMs, bool bursts) {
        for (const int packets : packetsEach)
            shapes.push_back({groups, packets, spacingMs, 20000, bursts});
    };
    spoofs(999, {1, 2, 3, 5, 20}, 0, false);
    spoofs(999, {3, 20}, 20, false);
    shapes.push_back({999, 0, 250, 0, false});
    spoofs(999, {3, 20}, 0, true);
    spoofs(10, {3, 20}, 0, false);
    spoofs(10, {5}, 0, true);
    constexpr int64_t startMs = 100000;
    for (const FloodShape& shape : shapes) {
        const std::string name = nameOf(shape);
        InboundAdmission admission;
        admission.setLimit(7812);
        std::vector<std::unique_ptr<FakeGroup>> groups;
        for (size_t g = 0; g < shape.groups + 1; ++g)
            groups.push_back(std::make_unique<FakeGroup>(admission));
        FakeGroup& quiet = *groups.back();
        std::vector<TalkerAsks> talkers;
        for (const int64_t crowdAt : {2000, 3500}) {
            for (uint32_t k = 0; k < 6; ++k)
                talkers.push_back({&quiet, 0x7A000000u + static_cast<uint32_t>(crowdAt) + k, startMs + crowdAt});
        }
        talkers.push_back({groups[0].get(), 0x7F000000u, startMs + 2500});
        const std::vector<int64_t> made = admissionsUnder(shape, groups, talkers, startMs);
        const uint32_t rate = admission.getRatePerSecond();
        EXPECT_EQ(rate,
                  admission.getPoolRatePerSecond() + admission.getGroupsUsing() * InboundAdmission::groupAsksPerSecond)
            << name;
        // The most made in any 1,000 ms.
        EXPECT_LE(mostWithin(made), rate) << name << ": " << made.size() << " made in all";
        for (size_t k = 0; k + 1 < talkers.size(); ++k) {
            EXPECT_TRUE(talkers[k].admitted) << name << ": the quiet group's talker " << k;
            EXPECT_LE(talkers[k].asks, 5) << name << ": the quiet group's talker " << k;
        }
        const TalkerAsks& flooded = talkers.back();
        EXPECT_TRUE(flooded.admitted) << name << ": the flooded group's talker";
        // Long-lived spoofs send as talkers do, and are let in in turn with the talker.
        if (shape.packetsEach != 0) {
            EXPECT_LE(flooded.asks, 5) << name << ": the flooded group's talker";
        }
    }
}

// The place of a flooded group's window kept for sources still sending goes to a talker, not to a
// source that sends a burst now and then (one that stops and talks again): a pause of more than
// 100 ms between its asks starts its sending over. The pool (16 a second here) is taken by another
// flooded group, and the group's own window holds a first ask and a retry already.
TEST(InboundAdmission, ASourceSendingABurstNowAndThenIsNotStillSending)
{
    InboundAdmission admission;
    admission.setLimit(1024);
    ASSERT_EQ(admission.getPoolRatePerSecond(), 16u);
    FakeGroup filler(admission);
    FakeGroup flooded(admission);
    std::vector<int64_t> made;
    // The filler takes its window's first place, the pool's first half and its part of the kept
    // quarter; three of its refused sources asking again take its window's second place and fill
    // the pool to three quarters.
    for (uint32_t s = 0; s < 14; ++s)
        askNoting(filler, 0x100 + s, 0, made);
    for (uint32_t s = 11; s < 14; ++s)
        askNoting(filler, 0x100 + s, 1, made);
    ASSERT_EQ(made.size(), 14u);
    // The flooded group: a first ask in its window, the others refused (the filler asked for the
    // kept quarter in the same second); a retry takes its window's second place.
    for (uint32_t s = 0; s < 4; ++s)
        askNoting(flooded, 0x200 + s, 0, made);
    ASSERT_TRUE(askNoting(flooded, 0x203, 1, made));
    const uint32_t burst = 0xB0;
    const uint32_t talker = 0x7A;
    for (int k = 0; k < 3; ++k)
        EXPECT_FALSE(askNoting(flooded, burst, 2, made));
    int talkerAsks = 0;
    bool talkerIn = false;
    for (int64_t now = 480; now < 1500 && !talkerIn; now += 20) {
        if (now == 500) {
            for (int k = 0; k < 3; ++k)
                askNoting(flooded, burst, now, made);
        }
        ++talkerAsks;
        talkerIn = askNoting(flooded, talker, now, made);
    }
    EXPECT_TRUE(talkerIn);
    EXPECT_LE(talkerAsks, 3) << "the talker takes the place at its third ask";
}

// A flood that moves from group to group, staying on each for a dwell time (spoofs of a few packets
// back to back, so many a millisecond), is in its first moment on some group again and again. A
// quiet group's crowds, beginning at every phase of the rotation once it has gone round, are each let
// in within their first 100 ms, and no 1,000 ms makes more than the process names. A group the flood
// left a while ago is no quiet group, and the flood's first moment on a group coming round after a
// long while takes only part of what is kept for crowds.
TEST(InboundAdmission, AFloodMovingBetweenGroupsLeavesAQuietGroupsCrowdsWhole)
{
    struct Rotation {
        size_t groups;
        int64_t dwellMs;
        int spoofsPerMs;
        int packetsEach;
    };
    std::vector<Rotation> rotations;
    for (const size_t groups : {2, 6, 12, 50}) {
        for (const int64_t dwellMs : {20, 100, 500, 2000})
            rotations.push_back({groups, dwellMs, 1, 3});
    }
    rotations.push_back({12, 100, 3, 2});
    rotations.push_back({50, 2000, 3, 2});
    for (const Rotation& r : rotations) {
        SCOPED_TRACE(testing::Message() << r.groups << " groups, " << r.dwellMs << " ms each, " << r.spoofsPerMs
                                        << " spoofs of " << r.packetsEach << " packets a millisecond");
        InboundAdmission admission;
        admission.setLimit(7812);
        std::vector<std::unique_ptr<FakeGroup>> groups;
        for (size_t g = 0; g < r.groups; ++g)
            groups.push_back(std::make_unique<FakeGroup>(admission));
        FakeGroup quiet(admission);
        std::vector<int64_t> made;
        const auto ask = [&](FakeGroup& group, uint32_t ssrc, int64_t now) {
            return askNoting(group, ssrc, now, made);
        };
        // Crowds of 1, 6 and 12 in turn, 1,037 ms apart, for twelve seconds from a second after the
        // flood has gone round (or, for a round longer than a group stays flooded, been on a few
        // groups: it comes to each as to a group it never was on): they begin at every phase of a
        // dwell, and on every group's turn of a short rotation. (In its first round every group
        // looks like a quiet one to a flood.)
        const int64_t periodMs = static_cast<int64_t>(r.groups) * r.dwellMs;
        const int64_t firstCrowdMs =
            (periodMs <= InboundAdmission::quietSpanMs ? periodMs : 3 * r.dwellMs) + InboundAdmission::windowMs + 500;
        const int64_t endMs = firstCrowdMs + 13000;
        std::vector<TalkerAsks> talkers;
        const int sizes[] = {1, 6, 12};
        int crowd = 0;
        for (int64_t at = firstCrowdMs; at + 1000 < endMs; at += 1037, ++crowd) {
            for (int k = 0; k < sizes[crowd % 3]; ++k)
                talkers.push_back({&quiet, 0x7A000000u + static_cast<uint32_t>(crowd * 16 + k), at});
        }
        uint32_t nextSpoof = 0x60000000;
        size_t firstLive = 0;
        for (int64_t now = 0; now < endMs; ++now) {
            FakeGroup& target = *groups[static_cast<size_t>(now / r.dwellMs) % r.groups];
            for (int i = 0; i < r.spoofsPerMs; ++i) {
                const uint32_t spoof = nextSpoof++;
                for (int asks = r.packetsEach - 1; asks > 0 && !ask(target, spoof, now); --asks) {}
            }
            // A talker's first packet waits on probation; its second asks, then each next one. Those
            // of crowds two seconds past have asked all they will.
            while (firstLive < talkers.size() && talkers[firstLive].startMs + 2000 < now)
                ++firstLive;
            for (size_t k = firstLive; k < talkers.size() && talkers[k].startMs + 20 <= now; ++k) {
                TalkerAsks& talker = talkers[k];
                if (talker.admitted || (now - talker.startMs) % 20 != 0)
                    continue;
                ++talker.asks;
                talker.admitted = ask(*talker.group, talker.ssrc, now);
            }
        }
        EXPECT_LE(mostWithin(made), admission.getRatePerSecond());
        int late = 0;
        for (const TalkerAsks& talker : talkers) {
            if (!talker.admitted || talker.asks > 5) {
                if (++late <= 3)
                    ADD_FAILURE() << "a crowd's talker from " << talker.startMs << " ms asked " << talker.asks
                                  << " times" << (talker.admitted ? "" : " and was never let in");
            }
        }
        EXPECT_EQ(late, 0) << "of " << talkers.size();
    }
}

// A flood that visits each of a thousand groups once, staying 20 to 200 ms (spoofs of two or three
// packets back to back, one or three a millisecond), finds a group it was never on at every visit;
// beside it quiet groups hold ordinary conversations, two or three talks beginning within a second
// 120 to 400 ms apart, a moment before a crowd of 10 or 12 begins together on the group. Whatever the
// flood's dwell, every conversation's and crowd's talker is let in within its first 100 ms, no quiet
// group is judged flooded, and no 1,000 ms makes more than the process names. Floods over fewer
// groups, back on each within a second or not, are the same to them. Crowds begin 1,037 ms apart:
// at every phase of a dwell.
TEST(InboundAdmission, AFloodVisitingEachGroupOnceLeavesQuietGroupsTheirTalks)
{
    struct Visits {
        size_t groups;
        int64_t dwellMs;
        int spoofsPerMs;
        int packetsEach;
        uint32_t limit; // orld's default, and a quarter of it
    };
    std::vector<Visits> table;
    for (const int64_t dwellMs : {20, 50, 100, 200}) {
        for (const int packets : {2, 3})
            table.push_back({1000, dwellMs, 1, packets, 31250});
    }
    table.push_back({1000, 100, 3, 2, 31250});
    table.push_back({1000, 20, 1, 2, 7812});
    table.push_back({1000, 150, 1, 3, 7812});
    table.push_back({20, 50, 3, 3, 31250});
    table.push_back({2, 20, 1, 3, 31250});
    table.push_back({12, 500, 1, 3, 7812});
    table.push_back({50, 2000, 3, 2, 31250});
    for (const Visits& v : table) {
        SCOPED_TRACE(testing::Message() << v.groups << " groups, " << v.dwellMs << " ms each, " << v.spoofsPerMs
                                        << " spoofs of " << v.packetsEach << " packets a millisecond, limit "
                                        << v.limit);
        InboundAdmission admission;
        admission.setLimit(v.limit);
        std::vector<std::unique_ptr<FakeGroup>> groups;
        for (size_t g = 0; g < v.groups; ++g)
            groups.push_back(std::make_unique<FakeGroup>(admission));
        constexpr int crowds = 12;
        std::vector<std::unique_ptr<FakeGroup>> quiet;
        std::vector<TalkerAsks> talkers;
        const int64_t gaps[] = {120, 200, 310, 400};
        int64_t endMs = 0;
        for (int c = 0; c < crowds; ++c) {
            quiet.push_back(std::make_unique<FakeGroup>(admission));
            const int64_t crowdAt = 3000 + c * 1037;
            const uint32_t ssrcs = 0x7A000000u + static_cast<uint32_t>(c) * 64;
            int64_t talkAt = crowdAt - 950;
            for (int t = 0; t < 2 + c % 2; ++t) {
                talkers.push_back({quiet.back().get(), ssrcs + 32 + static_cast<uint32_t>(t), talkAt});
                talkAt += gaps[(c + t) % 4];
            }
            for (int k = 0; k < (c % 3 == 0 ? 12 : 10); ++k)
                talkers.push_back({quiet.back().get(), ssrcs + static_cast<uint32_t>(k), crowdAt});
            endMs = crowdAt + 1500;
        }
        std::vector<int64_t> made;
        uint32_t nextSpoof = 0x60000000;
        int floodedSeen = 0;
        size_t firstLive = 0;
        for (int64_t now = 0; now < endMs; ++now) {
            FakeGroup& target = *groups[static_cast<size_t>(now / v.dwellMs) % v.groups];
            for (int i = 0; i < v.spoofsPerMs; ++i) {
                const uint32_t spoof = nextSpoof++;
                for (int asks = v.packetsEach - 1; asks > 0 && !askNoting(target, spoof, now, made); --asks) {}
            }
            // A talker's first packet waits on probation; its second asks, then each next one (in
            // order of beginning: those begun two seconds ago have asked all they will).
            while (firstLive < talkers.size() && talkers[firstLive].startMs + 2000 < now)
                ++firstLive;
            for (size_t k = firstLive; k < talkers.size() && talkers[k].startMs + 20 <= now; ++k) {
                TalkerAsks& talker = talkers[k];
                if (talker.admitted || (now - talker.startMs) % 20 != 0)
                    continue;
                ++talker.asks;
                talker.admitted = askNoting(*talker.group, talker.ssrc, now, made);
            }
            for (size_t q = 0; q < quiet.size() && now % 10 == 0; ++q)
                floodedSeen += quiet[q]->share.flooded(now) ? 1 : 0;
        }
        EXPECT_LE(mostWithin(made), admission.getRatePerSecond());
        EXPECT_EQ(floodedSeen, 0) << "times a quiet group was found flooded";
        int late = 0;
        for (const TalkerAsks& talker : talkers) {
            if (!talker.admitted || talker.asks > 5) {
                if (++late <= 3)
                    ADD_FAILURE() << "a talker from " << talker.startMs << " ms asked " << talker.asks << " times"
                                  << (talker.admitted ? "" : " and was never let in");
            }
        }
        EXPECT_EQ(late, 0) << "of " << talkers.size();
    }
}

TEST(InboundAdmission, ThePoolFollowsTheLimitWithinItsBounds)
{
    InboundAdmission admission;
    admission.setLimit(64 * 64);
    EXPECT_EQ(admission.getPoolRatePerSecond(), 64u);
    admission.setLimit(100);
    EXPECT_EQ(admission.getPoolRatePerSecond(), InboundAdmission::minRatePerSecond);
    admission.setLimit(1u << 20);
    EXPECT_EQ(admission.getPoolRatePerSecond(), InboundAdmission::maxRatePerSecond);
}

} // namespace InboundAdmissionTests
