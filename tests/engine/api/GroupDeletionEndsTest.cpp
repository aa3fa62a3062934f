// A group deleted while it transmits or receives, through the exported functions and the real
// engine: every start the host was told of gets exactly one end, before the group's deletion is
// reported, also when the transmission's end was still waiting for its datagrams to leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel.h"
#include "tests/engine/api/HostEventLog.hpp"
#include "tests/engine/api/LibraryTestFixture.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/G711TestPacket.hpp"
#include "tests/shared/support/SilenceWav.hpp"
#include "tests/shared/support/ThreadNames.hpp"

namespace GroupDeletionEndsTests {

namespace {

using Bytes = std::vector<uint8_t>;

// The host's device: it hands out the datagrams queued for it, one per read; its writes take
// everything at once, or, while holdWrites is set, wait until the test lets them go.
struct Device {
    // Guards every field below: the engine calls in through callback while the test's thread
    // resets, feeds and polls.
    std::mutex mutex;
    // Shared by reads waiting for a datagram and writes waiting to be let go, so each wait has its
    // own predicate and every signal goes to all waiters.
    std::condition_variable changed;
    std::vector<Bytes> pending;
    bool holdWrites = false;
    int writes = 0;
    // Writes inside callback right now: raised before the wait and lowered after it, so it stays
    // at 1 while a single writer is held.
    int writesInHost = 0;

    // The device outlives each case, so a case starts by clearing what the last one left. No write
    // may still be inside callback: its decrement after this would take writesInHost to -1.
    void reset(bool hold)
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.clear();
        holdWrites = hold;
        writes = writesInHost = 0;
    }
    void deliver(const Bytes& datagram)
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(datagram);
        // Waking one waiter could pick a held write, whose predicate is still false, and leave the
        // reader asleep until its time-out.
        changed.notify_all();
    }
    void letWritesGo()
    {
        std::lock_guard<std::mutex> lock(mutex);
        holdWrites = false;
        changed.notify_all();
    }
    int writesHeld()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return writesInHost;
    }

    // Allocated once and never deleted, so a call that comes late, even during process exit, still
    // finds a live mutex.
    static Device& instance()
    {
        static auto* device = new Device();
        return *device;
    }
    static int callback(uint16_t, int operation, const char*, void* buffer, size_t size, int64_t timeoutMs, int64_t,
                        int64_t)
    {
        Device& device = instance();
        std::unique_lock<std::mutex> lock(device.mutex);
        if (operation == 2) {
            ++device.writes;
            ++device.writesInHost;
            // The wait gives up the mutex, so a held write blocks neither reads nor writesHeld nor
            // letWritesGo. With holdWrites false it passes straight through.
            device.changed.wait(lock, [&] { return !device.holdWrites; });
            --device.writesInHost;
            return static_cast<int>(size);
        }
        if (operation != 3)
            return 0;
        device.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !device.pending.empty(); });
        // A time-out with nothing queued answers 0. So does a datagram larger than the buffer,
        // which is never cut to fit.
        if (device.pending.empty() || device.pending.front().size() > size)
            return 0;
        // Copied out first, because the erase destroys the queued element.
        const Bytes datagram = device.pending.front();
        device.pending.erase(device.pending.begin());
        std::copy(datagram.begin(), datagram.end(), static_cast<uint8_t*>(buffer));
        return static_cast<int>(datagram.size());
    }
};

enum class During { transmission, transmissionEndWaitingForItsDatagrams, reception };

// The text becomes the suffix of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct Case {
    const char* what;
    During during;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.what;
}

class GroupDeletionEndsTest : public LibraryTestSupport::LibraryTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LibraryTest::SetUp());
        const nlohmann::json policy =
            loopbackPolicy({{"audio", {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
                            {"timelines", {{"enabled", false}}},
                            {"internals", {{"watchdog", {{"enabled", false}}}}}});
        ASSERT_NO_FATAL_FAILURE(start(policy));
    }
    // A failed assertion may leave the writer held, so it is let go before the fixture shuts down.
    // The wait for both transport threads then keeps a late call out of the next case's reset.
    void TearDown() override
    {
        Device::instance().letWritesGo();
        LibraryTest::TearDown();
        EXPECT_TRUE(eventually([] { return threadsNamed("appTransWrt") == 0 && threadsNamed("appTransRdr") == 0; }));
        orderAfterEndedThreads();
    }
};

TEST_P(GroupDeletionEndsTest, EachReportedStartGetsOneEndBeforeTheDeletion)
{
    const Case& c = GetParam();
    Device& device = Device::instance();
    // Set before the device is registered, so that even the first write is held in the waiting
    // case.
    device.reset(c.during == During::transmissionEndWaitingForItsDatagrams);
    ASSERT_GT(ostrelNetworkDeviceRegister(R"({"name":"Ends"})", &Device::callback), 0);
    const std::string id = "ends";
    const nlohmann::json group = {{"id", id},
                                  {"type", 1},
                                  {"audio", {{"enabled", false}}},
                                  {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                  {"timeline", {{"enabled", false}}},
                                  {"appTransport", {{"enabled", true}, {"id", "ends"}}}};
    ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
    ASSERT_EQ(0, ostrelJoinGroup(id.c_str()));
    ASSERT_TRUE(eventually([&] { return HostEventLog::count("connected", id) == 1; }, patience));

    // The names for a reception; both transmission cases replace them below.
    const char* started = "rxStarted";
    const char* ended = "rxEnded";
    if (c.during == During::reception) {
        // A talker whose transmission has not ended.
        for (uint16_t seq = 1; seq <= 5; ++seq)
            device.deliver(g711TestPacket(seq, 0x0BADCAFE, static_cast<uint8_t>(0x80 | seq), nullptr, false));
    } else {
        started = "txStarted";
        ended = "txEnded";
        writeSilenceWav(dir.path("silence.wav"));
        // A repeatCount of -1 keeps the file playing, so the transmission cannot end by itself
        // before the deletion.
        const std::string endless = R"({"audioUri":{"uri":")" + dir.path("silence.wav") + R"(","repeatCount":-1}})";
        ASSERT_EQ(0, ostrelBeginGroupTxAdvanced(id.c_str(), endless.c_str()));
    }
    ASSERT_TRUE(eventually([&] { return HostEventLog::count(started, id) == 1; }, patience));
    if (c.during == During::transmissionEndWaitingForItsDatagrams) {
        // The writer is held in the host: the end waits for what it holds to leave.
        ASSERT_TRUE(eventually([&] { return device.writesHeld() == 1; }, patience));
        ASSERT_EQ(0, ostrelEndGroupTx(id.c_str()));
    }

    // In the waiting case the writer is still held here and stays so until letWritesGo below, so
    // the end and the deletion must both be reported without that write returning.
    ASSERT_EQ(0, ostrelDeleteGroup(id.c_str()));
    ASSERT_TRUE(eventually([&] { return HostEventLog::count("deleted", id) == 1; }, patience));
    EXPECT_EQ(1u, HostEventLog::count(ended, id));
    const std::vector<std::string> names = HostEventLog::namesFor(id);
    // With connected, txStarted, txEnded, deleted the positions compared are 2 and 3. Were the end
    // missing, find would give the list's end, 4, and the comparison would fail too.
    const auto end = std::find(names.begin(), names.end(), ended);
    const auto deleted = std::find(names.begin(), names.end(), "deleted");
    EXPECT_LT(end, deleted) << "the end comes before the deletion";

    // Nothing comes after the deletion: not a second end once the held writer lets go.
    device.letWritesGo();
    // The counts are taken again only after the writer's thread has gone and the shutdown has
    // returned, so an end reported late by either would show.
    ASSERT_TRUE(eventually([] { return threadsNamed("appTransWrt") == 0; }, patience));
    ASSERT_EQ(0, ostrelShutdown());
    EXPECT_EQ(1u, HostEventLog::count(ended, id));
    EXPECT_EQ("deleted", HostEventLog::namesFor(id).back());
}

INSTANTIATE_TEST_SUITE_P(Deletions, GroupDeletionEndsTest,
                         ::testing::Values(Case{"DuringATransmission", During::transmission},
                                           Case{"WhileATransmissionsEndWaitsForItsDatagrams",
                                                During::transmissionEndWaitingForItsDatagrams},
                                           Case{"DuringAReception", During::reception}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

} // namespace

} // namespace GroupDeletionEndsTests
