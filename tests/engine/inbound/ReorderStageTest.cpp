#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/inbound/ReorderStage.hpp"

namespace ReorderStageTests {

namespace {

constexpr std::uint32_t kFrame = 160; // 20 ms at 8 samples per ms
constexpr std::uint32_t kLateRange = 1000 * 8; // one second of timestamps

struct Arrival {
    std::uint16_t sequence;
    std::uint32_t timestamp;
};

struct Outcome {
    std::vector<std::uint16_t> released;
    std::vector<std::size_t> releasedAt; // arrival index at which each was released
    int duplicates = 0;
    int late = 0;
};

Outcome run(ReorderStage& stage, const std::vector<Arrival>& arrivals, bool flushAtEnd = true)
{
    Outcome o;
    ReorderStage::Released out;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        switch (stage.push(arrivals[i].sequence, arrivals[i].timestamp, nullptr, out)) {
        case ReorderStage::Verdict::duplicate:
            ++o.duplicates;
            break;
        case ReorderStage::Verdict::late:
            ++o.late;
            break;
        case ReorderStage::Verdict::accepted:
            break;
        }
        EXPECT_LE(stage.heldCount(), ReorderStage::kCapacity);
        for (std::size_t k = 0; k < out.count; ++k) {
            o.released.push_back(out.entries[k].sequence);
            o.releasedAt.push_back(i);
        }
    }
    if (flushAtEnd) {
        stage.flush(out);
        for (std::size_t k = 0; k < out.count; ++k) {
            o.released.push_back(out.entries[k].sequence);
            o.releasedAt.push_back(arrivals.size());
        }
        EXPECT_TRUE(stage.empty());
    }
    return o;
}

std::vector<Arrival> stream(std::initializer_list<std::uint16_t> sequences)
{
    std::vector<Arrival> a;
    for (std::uint16_t s : sequences) {
        a.push_back({s, 1000u + s * kFrame});
    }
    return a;
}

std::vector<std::uint16_t> range(std::uint16_t first, std::uint16_t count)
{
    std::vector<std::uint16_t> v;
    for (std::uint16_t i = 0; i < count; ++i) {
        v.push_back(static_cast<std::uint16_t>(first + i));
    }
    return v;
}

TEST(ReorderStageTest, OrderDuplicatesAndLateness)
{
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        std::vector<std::uint16_t> released;
        int duplicates;
        int late;
    } cases[] = {
        {"in order", stream({1, 2, 3, 4}), {1, 2, 3, 4}, 0, 0},
        {"swapped pairs", stream({1, 3, 2, 5, 4, 7, 6}), {1, 2, 3, 4, 5, 6, 7}, 0, 0},
        {"first pair swapped", stream({2, 1, 4, 3}), {1, 2, 3, 4}, 0, 0},
        {"first packet doubled", stream({1, 1, 2}), {1, 2}, 1, 0},
        {"duplicate of a released packet", stream({1, 2, 2, 3, 1}), {1, 2, 3}, 2, 0},
        {"duplicate of a held packet", stream({1, 3, 3, 2}), {1, 2, 3}, 1, 0},
        {"lost packet released past after four held", stream({1, 2, 4, 5, 6, 7, 8}), {1, 2, 4, 5, 6, 7, 8}, 0, 0},
        {"straggler after its gap was given up", stream({1, 3, 4, 5, 6, 7, 2}), {1, 3, 4, 5, 6, 7}, 0, 1},
        {"wrap-around", stream({65534, 0, 65535, 1}), {65534, 65535, 0, 1}, 0, 0},
        {"held packets come out at the end", stream({1, 3, 4}), {1, 3, 4}, 0, 0},
        // Behind in sequence but far behind (or ahead) in time: a restarted sender, not a late packet.
        {"restart far behind in time", {{500, 900000}, {501, 900160}, {10, 100}, {11, 260}}, {500, 501, 10, 11}, 0, 0},
        {"restart ahead in time", {{500, 9000}, {501, 9160}, {10, 20000}, {11, 20160}}, {500, 501, 10, 11}, 0, 0},
        {"jump ahead is a new stream", {{5, 800}, {6, 960}, {3000, 1120}, {3001, 1280}}, {5, 6, 3000, 3001}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReorderStage stage(kLateRange);
        const Outcome o = run(stage, c.arrivals);
        EXPECT_EQ(o.released, c.released);
        EXPECT_EQ(o.duplicates, c.duplicates);
        EXPECT_EQ(o.late, c.late);
    }
}

TEST(ReorderStageTest, InOrderPacketsAreNeverHeld)
{
    ReorderStage stage(kLateRange);
    std::vector<Arrival> arrivals;
    for (std::uint16_t s : range(65500, 100)) {
        arrivals.push_back({s, s * kFrame});
    }
    const Outcome o = run(stage, arrivals, false);
    ASSERT_EQ(o.released.size(), 100u);
    // Only the first waits for the second; every later packet leaves as it arrives.
    EXPECT_EQ(o.releasedAt[0], 1u);
    for (std::size_t i = 1; i < o.releasedAt.size(); ++i) {
        EXPECT_EQ(o.releasedAt[i], i);
    }
}

// Every packet twice, neighbours swapped, one copy of a packet 30 places late: each sequence
// number comes out once and in order, and only the straggling copy is refused.
TEST(ReorderStageTest, DoubledSwappedAndOneVeryLate)
{
    std::vector<std::uint16_t> order;
    for (std::uint16_t s = 1; s <= 50; s += 2) {
        for (int copy = 0; copy < 2; ++copy) {
            order.push_back(static_cast<std::uint16_t>(s + 1));
            order.push_back(s);
        }
    }
    // Both copies of 20 arrive 30 places late.
    std::vector<std::uint16_t> moved;
    for (std::uint16_t s : order) {
        if (s != 20) {
            moved.push_back(s);
        }
    }
    moved.insert(moved.begin() + 60, {20, 20});
    std::vector<Arrival> arrivals;
    for (std::uint16_t s : moved) {
        arrivals.push_back({s, s * kFrame});
    }
    ReorderStage stage(kLateRange);
    const Outcome o = run(stage, arrivals);
    std::vector<std::uint16_t> expected = range(1, 50);
    expected.erase(expected.begin() + 19);
    EXPECT_EQ(o.released, expected);
    EXPECT_EQ(o.late, 2); // both copies of 20
    EXPECT_EQ(o.duplicates, static_cast<int>(moved.size() - expected.size() - 2));
}

TEST(ReorderStageTest, HistorySurvivesFlushButNotReset)
{
    ReorderStage stage(kLateRange);
    run(stage, stream({1, 2, 3}));
    ReorderStage::Released out;
    EXPECT_EQ(stage.push(2, 1000 + 2 * kFrame, nullptr, out), ReorderStage::Verdict::duplicate);
    stage.reset();
    EXPECT_EQ(stage.push(2, 1000 + 2 * kFrame, nullptr, out), ReorderStage::Verdict::accepted);
    EXPECT_EQ(out.count, 0u); // a first packet again: it waits for the next
    stage.flush(out);
    ASSERT_EQ(out.count, 1u);
    EXPECT_EQ(out.entries[0].sequence, 2);
}

// The stream before a reset says nothing about the next one: a packet that would follow the old
// stream's last one still waits for its successor, so a pair swapped after the reset is kept.
TEST(ReorderStageTest, AfterAResetTheFirstPacketWaitsWhateverCameBefore)
{
    ReorderStage stage(kLateRange);
    run(stage, stream({1, 2, 3}));
    stage.reset();
    const Outcome o = run(stage, stream({4, 2, 3, 5}));
    EXPECT_EQ(o.late, 0);
    EXPECT_EQ(o.released, (std::vector<std::uint16_t>{2, 3, 4, 5}));
}

} // namespace

} // namespace ReorderStageTests
