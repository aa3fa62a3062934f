#include <gtest/gtest.h>

#include "engine/inbound/InboundAdmission.hpp"

namespace InboundAdmissionTests {

using Verdict = InboundAdmission::Verdict;

TEST(InboundAdmission, GroupsUnderTheirReserveAreNeverRefusedAndTheRestShareTheBounds)
{
    constexpr size_t reserve = InboundAdmission::reservedPerGroup;
    struct Case {
        const char* what;
        uint32_t limit;
        size_t groupLive;
        int64_t live;
        Verdict expected;
    };
    const Case cases[] = {
        {"no limit", 0, 10000, 1000000, Verdict::admitted},
        {"a quiet group at the process's limit", 1024, reserve - 1, 5000, Verdict::reserved},
        {"a busy group under the limit", 1024, reserve, 1023, Verdict::admitted},
        {"a busy group at the limit", 1024, reserve, 1024, Verdict::overLimit},
    };
    for (const Case& c : cases) {
        InboundAdmission admission;
        admission.setLimit(c.limit);
        EXPECT_EQ(admission.admit(c.groupLive, c.live, 1000), c.expected) << c.what;
    }
}

TEST(InboundAdmission, NewSourcesASecondAreBoundedOnADrivenClock)
{
    InboundAdmission admission;
    admission.setLimit(64 * 64);
    const uint32_t rate = admission.getRatePerSecond();
    ASSERT_EQ(rate, 64u);
    constexpr size_t busy = InboundAdmission::reservedPerGroup;
    int64_t now = 5000;
    // A second's worth at once, then nothing until time gives more.
    for (uint32_t i = 0; i < rate; ++i)
        ASSERT_EQ(admission.admit(busy, 0, now), Verdict::admitted) << i;
    EXPECT_EQ(admission.admit(busy, 0, now), Verdict::overRate);
    // Reserved sources take nothing from the allowance and are not held back by it.
    EXPECT_EQ(admission.admit(0, 0, now), Verdict::reserved);
    now += (1000 + rate - 1) / rate; // a sixty-fourth of a second: one more
    EXPECT_EQ(admission.admit(busy, 0, now), Verdict::admitted);
    EXPECT_EQ(admission.admit(busy, 0, now), Verdict::overRate);
    // Over ten quiet seconds the allowance refills to one second's worth, no more.
    now += 10000;
    uint32_t admitted = 0;
    while (admission.admit(busy, 0, now) == Verdict::admitted)
        ++admitted;
    EXPECT_EQ(admitted, rate);
    // The rate follows the limit within its bounds.
    admission.setLimit(100);
    EXPECT_EQ(admission.getRatePerSecond(), InboundAdmission::minRatePerSecond);
    admission.setLimit(1u << 20);
    EXPECT_EQ(admission.getRatePerSecond(), InboundAdmission::maxRatePerSecond);
}

} // namespace InboundAdmissionTests
