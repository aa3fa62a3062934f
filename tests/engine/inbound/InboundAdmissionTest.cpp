#include <gtest/gtest.h>

#include <vector>

#include "engine/inbound/InboundAdmission.hpp"

namespace InboundAdmissionTests {

using Verdict = InboundAdmission::Verdict;

TEST(InboundAdmission, TheLiveLimitHoldsForEveryGroup)
{
    struct Case {
        const char* what;
        uint32_t limit;
        int64_t live;
        Verdict expected;
    };
    const Case cases[] = {
        {"no limit", 0, 1000000, Verdict::admitted},
        {"a quiet group under the limit", 1024, 1023, Verdict::admitted},
        {"a quiet group at the limit", 1024, 1024, Verdict::overLimit},
        {"a quiet group over the limit", 1024, 5000, Verdict::overLimit},
    };
    for (const Case& c : cases) {
        InboundAdmission admission;
        admission.setLimit(c.limit);
        InboundAdmission::GroupShare share;
        EXPECT_EQ(admission.admit(share, 1, c.live, 1000), c.expected) << c.what;
    }
}

// A thousand groups each asked for ten new sources a second (two-packet spoofs spread over them),
// one more asked for one every five seconds, and a talker on a flooded group went on asking with
// each packet: the process makes no more than its rate, whatever the number of groups; the quiet
// group's sources are made at their first ask, the talker's at its first retry.
TEST(InboundAdmission, ManyFloodedGroupsShareTheRateAndLeaveQuietGroupsAndTalkersTheirs)
{
    InboundAdmission admission;
    admission.setLimit(7812);
    const uint32_t rate = admission.getRatePerSecond();
    ASSERT_EQ(rate, 122u);
    constexpr size_t groups = 1000;
    std::vector<InboundAdmission::GroupShare> shares(groups);
    InboundAdmission::GroupShare quiet;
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
            InboundAdmission::GroupShare& share = shares[(static_cast<size_t>(ms) * 10 + i) % groups];
            const uint32_t ssrc = nextSpoof++;
            if (admission.admit(share, ssrc, 0, now) == Verdict::admitted)
                ++made;
            else
                share.noteRefused(ssrc, now);
        }
        if (ms % 5000 == 2500) {
            ++quietFirstAsks;
            const uint32_t ssrc = 0x7A000000 + static_cast<uint32_t>(ms);
            if (admission.admit(quiet, ssrc, 0, now) == Verdict::admitted)
                ++quietMade;
            else
                quiet.noteRefused(ssrc, now);
        }
        // A talker on group 7 from 12 s on: its second packet asks, then one every 20 ms until made.
        if (ms >= 12000 && ms % 20 == 0 && !talkerMade) {
            const uint32_t talker = 0x7A1D0001;
            talkerMade = admission.admit(shares[7], talker, 0, now) == Verdict::admitted;
            if (!talkerMade) {
                shares[7].noteRefused(talker, now);
                ++talkerRefusals;
            }
        }
        if (ms % 1000 == 999) {
            madePerSecond.push_back(made);
            made = 0;
        }
    }
    ASSERT_EQ(madePerSecond.size(), 20u);
    // A second's allowance to start with, then the rate.
    EXPECT_LE(madePerSecond[0], 2 * rate + 1);
    for (size_t s = 1; s < madePerSecond.size(); ++s)
        EXPECT_LE(madePerSecond[s], rate + 1) << "second " << s;
    EXPECT_EQ(quietMade, quietFirstAsks);
    EXPECT_TRUE(talkerMade);
    EXPECT_LE(talkerRefusals, 1) << "made at its first retry at the latest";
}

// A flood of sources asking once each cannot push out a refused source that went on asking.
TEST(InboundAdmission, ARetryIsKnownWhileAFloodOfOneTimeAskersIsRefused)
{
    InboundAdmission admission;
    admission.setLimit(64 * 64);
    InboundAdmission::GroupShare share;
    int64_t now = 5000;
    // The group's share and the process's top half are spent.
    uint32_t spoof = 1;
    while (admission.admit(share, spoof, 0, now) == Verdict::admitted)
        ++spoof;
    const uint32_t talker = 0xABCD;
    ASSERT_EQ(admission.admit(share, talker, 0, now), Verdict::overRate);
    share.noteRefused(talker, now);
    for (int step = 0; step < 3; ++step) {
        // A few hundred one-time askers between two of the talker's packets.
        for (size_t i = 0; i < 4 * InboundAdmission::refusedRemembered; ++i) {
            ++spoof;
            if (admission.admit(share, spoof, 0, now) != Verdict::admitted)
                share.noteRefused(spoof, now);
        }
        now += 20;
        if (step < 2) {
            share.noteRefused(talker, now); // refused again elsewhere (the live limit)
            continue;
        }
        EXPECT_EQ(admission.admit(share, talker, 0, now), Verdict::admitted);
    }
    // Once made, the source is forgotten: its next ask is a first one again.
    EXPECT_EQ(admission.admit(share, talker, 0, now), Verdict::overRate);
}

TEST(InboundAdmission, TheRateFollowsTheLimitWithinItsBounds)
{
    InboundAdmission admission;
    admission.setLimit(64 * 64);
    EXPECT_EQ(admission.getRatePerSecond(), 64u);
    admission.setLimit(100);
    EXPECT_EQ(admission.getRatePerSecond(), InboundAdmission::minRatePerSecond);
    admission.setLimit(1u << 20);
    EXPECT_EQ(admission.getRatePerSecond(), InboundAdmission::maxRatePerSecond);
}

} // namespace InboundAdmissionTests
