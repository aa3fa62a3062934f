// A host network device whose calls come back after the library let them go, through the exported
// functions and the real engine: writes that take longer than a stop waits, a write that does not
// return until the test lets it, a read that returns a datagram long after its time-out. Each is
// left in the host by a shutdown or a deinit (the latter followed by a new life), and returns once
// the engine that made the call is gone: the process lives, nothing freed is touched (the
// sanitizers' builds see to that) and the library calls the device no more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel.h"
#include "shared/logging/ILogger.hpp"
#include "shared/net/CloseBound.hpp"
#include "tests/engine/api/HostEventLog.hpp"
#include "tests/engine/api/LibraryTestFixture.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/G711TestPacket.hpp"
#include "tests/shared/support/HeldCloseClock.hpp"
#include "tests/shared/support/HeldSenders.hpp"
#include "tests/shared/support/SilenceWav.hpp"
#include "tests/shared/support/ThreadNames.hpp"

namespace HostDeviceLifetimeTests {

namespace {

using namespace std::chrono_literals;

// The host's device. Its writes take writeMs each (or, at -1, until the test lets them go); its
// reads, while lateReads is set, ignore their time-out and the device's stop and return a
// datagram 1.5 s after they began. Made once and never destroyed, like a host's own device that a
// late call may come back to.
struct LateDevice {
    std::mutex mutex;
    std::condition_variable changed;
    int writeMs = 0;
    bool lateReads = false;
    bool heldReads = false; // reads wait, past their time-out and the device's stop, until released
    bool released = false;
    int writes = 0;
    int reads = 0;
    int inHost = 0;
    int calls = 0;

    void reset(int writeTime, bool late, bool held = false)
    {
        std::lock_guard<std::mutex> hold(mutex);
        writeMs = writeTime;
        lateReads = late;
        heldReads = held;
        released = false;
        writes = reads = inHost = calls = 0;
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(mutex);
        released = true;
        changed.notify_all();
    }
    template <class Read> auto read(Read what)
    {
        std::lock_guard<std::mutex> hold(mutex);
        return what(*this);
    }

    static LateDevice& instance()
    {
        static auto* device = new LateDevice();
        return *device;
    }
    static int callback(uint16_t, int operation, const char*, void* buffer, size_t size, int64_t timeoutMs, int64_t,
                        int64_t)
    {
        return instance().handle(operation, buffer, size, timeoutMs);
    }

private:
    int handle(int operation, void* buffer, size_t size, int64_t timeoutMs)
    {
        std::unique_lock<std::mutex> hold(mutex);
        ++calls;
        ++inHost;
        int result = 0;
        if (operation == 2) {
            ++writes;
            if (writeMs < 0)
                changed.wait(hold, [this] { return released; });
            else
                changed.wait_for(hold, std::chrono::milliseconds(writeMs), [] { return false; });
            result = static_cast<int>(size);
        } else if (operation == 3) {
            ++reads;
            if (lateReads) {
                changed.wait_for(hold, 1500ms, [] { return false; });
                const std::vector<uint8_t> datagram = g711TestPacket(7, 0x0BADCAFE, 0x87, nullptr, false);
                std::memcpy(buffer, datagram.data(), std::min(size, datagram.size()));
                result = static_cast<int>(std::min(size, datagram.size()));
            } else if (heldReads) {
                changed.wait(hold, [this] { return released; });
            } else {
                changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return released; });
            }
        }
        --inHost;
        return result;
    }
};

// The device of a new life: reads that find nothing, writes that take everything.
int quietDevice(uint16_t, int operation, const char*, void*, size_t size, int64_t timeoutMs, int64_t, int64_t)
{
    if (operation == 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(timeoutMs, 50)));
    return operation == 2 ? static_cast<int>(size) : 0;
}

enum class Road { shutdown, deinit };

struct Case {
    const char* what;
    int writeMs; // -1: the write never returns until released
    bool lateReads;
    Road road;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.what;
}

class HostDeviceTest : public LibraryTestSupport::LibraryTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LibraryTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(start(policy()));
    }
    void TearDown() override
    {
        // Whatever the test left held goes, and its threads end before the fixture (its logger)
        // does.
        LateDevice::instance().release();
        EXPECT_TRUE(
            eventually([] { return LateDevice::instance().read([](LateDevice& d) { return d.inHost; }) == 0; }));
        LibraryTest::TearDown();
        EXPECT_TRUE(eventually([] { return threadsNamed("appTransRdr") == 0 && threadsNamed("appTransWrt") == 0; }));
        orderAfterEndedThreads();
    }

    nlohmann::json policy()
    {
        return loopbackPolicy({{"audio", {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
                               {"timelines", {{"enabled", false}}},
                               {"internals", {{"watchdog", {{"enabled", false}}}}}});
    }

    // An audio group joined and connected on the device registered under name.
    static void joinedOn(const std::string& id, const char* name)
    {
        const nlohmann::json group = {{"id", id},
                                      {"type", 1},
                                      {"audio", {{"enabled", false}}},
                                      {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                      {"timeline", {{"enabled", false}}},
                                      {"appTransport", {{"enabled", true}, {"id", name}}}};
        ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
        ASSERT_EQ(0, ostrelJoinGroup(id.c_str()));
        ASSERT_TRUE(eventually([&] { return HostEventLog::count("connected", id) == 1; }, patience));
    }
};

class HostDeviceLifetimeTest : public HostDeviceTest, public ::testing::WithParamInterface<Case> {};

TEST_P(HostDeviceLifetimeTest, ACallReturningAfterTheEngineIsGoneTouchesNothingAndIsNotFollowedByAnother)
{
    const Case& c = GetParam();
    LateDevice& device = LateDevice::instance();
    device.reset(c.writeMs, c.lateReads);
    ASSERT_GT(ostrelNetworkDeviceRegister(R"({"name":"Late"})", &LateDevice::callback), 0);
    ASSERT_NO_FATAL_FAILURE(joinedOn("late", "late"));

    if (c.writeMs != 0) {
        // A transmission keeps the writer in the host with datagrams queued behind it.
        writeSilenceWav(dir.path("silence.wav"));
        const std::string endless = R"({"audioUri":{"uri":")" + dir.path("silence.wav") + R"(","repeatCount":-1}})";
        ASSERT_EQ(0, ostrelBeginGroupTxAdvanced("late", endless.c_str()));
        const int writes = c.writeMs < 0 ? 1 : 2;
        ASSERT_TRUE(
            eventually([&] { return device.read([](LateDevice& d) { return d.writes; }) >= writes; }, patience));
    }
    if (c.lateReads)
        ASSERT_TRUE(eventually([&] { return device.read([](LateDevice& d) { return d.reads; }) >= 1; }, patience));

    // The host's calls under way do not hold the lifecycle call up.
    if (c.road == Road::shutdown) {
        int result = -100;
        EXPECT_TRUE(returnsWithin([&] { result = ostrelShutdown(); }, patience, [&] { device.release(); }));
        EXPECT_EQ(0, result);
    } else {
        EXPECT_TRUE(returnsWithin([] { ostrelWin32LibraryDeinit(); }, patience, [&] { device.release(); }));
        // A new life while the old one's call is still in the host.
        ASSERT_TRUE(ostrelWin32LibraryInit());
        setLogger(&capture);
        ASSERT_NO_FATAL_FAILURE(start(policy()));
        ASSERT_GT(ostrelNetworkDeviceRegister(R"({"name":"Quiet"})", &quietDevice), 0);
        ASSERT_NO_FATAL_FAILURE(joinedOn("quiet", "quiet"));
    }

    // Every call the old life left in the host returns now, or has returned meanwhile.
    const int callsBefore = device.read([](LateDevice& d) { return d.calls; });
    const int stillIn = device.read([](LateDevice& d) { return d.inHost; });
    device.release();
    ASSERT_TRUE(eventually([&] { return device.read([](LateDevice& d) { return d.inHost; }) == 0; }, patience));
    const int expectedThreads = c.road == Road::deinit ? 1 : 0;
    EXPECT_TRUE(eventually(
        [&] {
            return threadsNamed("appTransRdr") == expectedThreads && threadsNamed("appTransWrt") == expectedThreads;
        },
        patience));
    EXPECT_EQ(callsBefore, device.read([](LateDevice& d) { return d.calls; }))
        << stillIn << " calls were in the host when it was let go: none may be followed by another";

    if (c.road == Road::deinit) {
        // The new life works on: its group transmits through its own device.
        const uint8_t datagram[] = {1, 2, 3};
        EXPECT_EQ(0, ostrelSendGroupRaw("quiet", datagram, sizeof datagram, "{}"));
        EXPECT_EQ(0, ostrelLeaveGroup("quiet"));
        EXPECT_TRUE(eventually([] { return HostEventLog::count("left", "quiet") == 1; }, patience));
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, HostDeviceLifetimeTest,
                         ::testing::Values(Case{"WritesOf150msAcrossAShutdown", 150, false, Road::shutdown},
                                           Case{"WritesOf150msAcrossADeinit", 150, false, Road::deinit},
                                           Case{"AWriteThatDoesNotReturnAcrossAShutdown", -1, false, Road::shutdown},
                                           Case{"AWriteThatDoesNotReturnAcrossADeinit", -1, false, Road::deinit},
                                           Case{"AReadReturning1500msLateAcrossAShutdown", 0, true, Road::shutdown},
                                           Case{"AReadReturning1500msLateAcrossADeinit", 0, true, Road::deinit}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

// The closes of a group on a host network device, with the close's clock held where the test puts
// it (a close waits on the main queue, and its rest off it, as long as the test leaves that clock
// still) and the device's writer held before each write (a device slowed as much as the test
// likes). Whatever the test leaves held is let go at its end, the close's clock let run.
class HostDeviceCloseTest : public HostDeviceTest {
protected:
    void TearDown() override
    {
        held.open();
        std::atomic<bool> done{false};
        std::thread running([&] {
            while (!done.load()) {
                closeClock += 100;
                std::this_thread::sleep_for(1ms);
            }
        });
        HostDeviceTest::TearDown();
        done = true;
        running.join();
    }
    // The status of the group's one reported end; 0 when there is none.
    static int endStatus(const std::string& id)
    {
        const std::vector<HostEventLog::Event> ends = HostEventLog::named("txEnded", id);
        if (ends.size() != 1)
            return 0;
        return nlohmann::json::parse(ends[0].json).at("groupTxDetail").at("status").get<int>();
    }
    // The transport's warnings that hold the text.
    int warnings(const std::string& part)
    {
        int n = 0;
        for (const std::string& line : capture.texts(ILogger::levelWarning, "AppTrans"))
            n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    int discardLines(uint64_t count)
    {
        return warnings(": " + std::to_string(count) + " queued datagrams discarded unsent");
    }

    HeldCloseClock closeClock;
    HeldSenders held;
};

enum class Close { leave, remove, stop, unregister };

class HostDeviceEndTest : public HostDeviceCloseTest, public ::testing::WithParamInterface<Close> {};

// A transmission's end waits behind a write the device has not taken, with the rest of its
// datagrams queued behind that: the device's close (a leave, a deletion, a stop, its unregister)
// holds the main queue only within the close's bound, and the end it reports says that its
// datagrams had not all left (status 3, never 2); what the device could not be given by the close's
// deadline is discarded, counted among the closes' discards and said in a line.
TEST_P(HostDeviceEndTest, AnEndBehindAWriteNotTakenSaysItsDatagramsHadNotLeftAndTheDiscardIsCounted)
{
    const Close close = GetParam();
    LateDevice::instance().reset(0, false);
    const int device = ostrelNetworkDeviceRegister(R"({"name":"Slow"})", &LateDevice::callback);
    ASSERT_GT(device, 0);
    ASSERT_NO_FATAL_FAILURE(joinedOn("slow", "slow"));
    writeSilenceWav(dir.path("silence.wav"));
    const std::string endless = R"({"audioUri":{"uri":")" + dir.path("silence.wav") + R"(","repeatCount":-1}})";
    ASSERT_EQ(0, ostrelBeginGroupTxAdvanced("slow", endless.c_str()));
    ASSERT_TRUE(eventually([&] { return held.waiting() == 1; }, patience)) << "the writer has its first datagram";
    const uint64_t discardedBefore = CloseBound::discardedCount();
    ASSERT_EQ(0, ostrelEndGroupTx("slow"));

    // A stop runs on a thread of its own, which is let finish whatever the test found.
    std::atomic<bool> stopped{false};
    std::thread stopping;
    const std::shared_ptr<void> joinTheStop(nullptr, [&](void*) {
        if (!stopping.joinable())
            return;
        held.open();
        while (!stopped.load()) {
            closeClock += 100;
            std::this_thread::sleep_for(1ms);
        }
        stopping.join();
    });
    if (close == Close::leave)
        ASSERT_EQ(0, ostrelLeaveGroup("slow"));
    else if (close == Close::remove)
        ASSERT_EQ(0, ostrelDeleteGroup("slow"));
    else if (close == Close::stop)
        stopping = std::thread([&] {
            EXPECT_EQ(0, ostrelStop());
            stopped = true;
        });
    else
        ASSERT_EQ(0, ostrelNetworkDeviceUnregister(device));
    // The close waits on the main queue until its bound on the held clock has passed, and not
    // longer: the end is told once the clock has moved that far.
    const bool told = eventually(
        [&] {
            closeClock += 10;
            return HostEventLog::count("txEnded", "slow") > 0;
        },
        patience);
    EXPECT_TRUE(told);
    EXPECT_EQ(1u, HostEventLog::count("txEnded", "slow"));
    if (close == Close::unregister)
        EXPECT_NE(2, endStatus("slow")) << HostEventLog::named("txEnded", "slow").at(0).json;
    else
        EXPECT_EQ(3, endStatus("slow")) << (told ? HostEventLog::named("txEnded", "slow").at(0).json : "");

    // The rest of the close gives the device what it takes until the close's deadline; the writer
    // still waits for its first write, so everything behind it is discarded then, counted and said.
    ASSERT_TRUE(eventually(
        [&] {
            closeClock += 100;
            return CloseBound::discardedCount() > discardedBefore;
        },
        patience));
    const uint64_t discarded = CloseBound::discardedCount() - discardedBefore;
    // The end's trailers at least, when the end came before the device went.
    EXPECT_GE(discarded, close == Close::unregister ? 1u : 5u);
    EXPECT_TRUE(eventually([&] { return discardLines(discarded) == 1; }, patience)) << discarded;
}

std::string closeName(const ::testing::TestParamInfo<Close>& info)
{
    static const char* const names[] = {"Leave", "Delete", "Stop", "Unregister"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Closes, HostDeviceEndTest,
                         ::testing::Values(Close::leave, Close::remove, Close::stop, Close::unregister), closeName);

// A read the host holds past its time-out and the device's stop: the leave is told, the main
// queue free, while the read is still in the host; the close waits for it off the main queue, and
// a read that comes back within the close's bound is not left behind.
TEST_F(HostDeviceCloseTest, ALeaveDoesNotWaitOnTheMainQueueForAReadTheHostHolds)
{
    LateDevice& device = LateDevice::instance();
    device.reset(0, false, true);
    ASSERT_GT(ostrelNetworkDeviceRegister(R"({"name":"Held"})", &LateDevice::callback), 0);
    ASSERT_NO_FATAL_FAILURE(joinedOn("held", "held"));
    ASSERT_TRUE(eventually([&] { return device.read([](LateDevice& d) { return d.inHost; }) == 1; }, patience));

    ASSERT_EQ(0, ostrelLeaveGroup("held"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("left", "held") == 1; }, patience));
    const std::string leftBehind = "the reader is still in a call of the host's";
    EXPECT_EQ(0, warnings(leftBehind)) << "the main queue waited for the read";
    EXPECT_EQ(1, device.read([](LateDevice& d) { return d.inHost; }));

    device.release();
    EXPECT_TRUE(eventually([] { return threadsNamed("appTransRdr") == 0; }, patience));
    EXPECT_EQ(0, warnings(leftBehind));
}

} // namespace

} // namespace HostDeviceLifetimeTests
