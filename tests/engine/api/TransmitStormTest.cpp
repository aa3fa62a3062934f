// Begins, ends and leaves from several host threads at once while the threads the engine's main
// queue used to wait for get no CPU, through the exported functions and the real engine, under the
// default watchdog: a busy machine may leave the high-resolution timer's threads, the receive
// poller and the senders unscheduled for seconds, and a main queue that waits for any of them is
// taken for hung and the host is ended. Here they are held for the whole storm, deterministically.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/InterfaceServices.hpp"
#include "engine/core/Engine.hpp"
#include "engine/transport/ReceivePollerPool.hpp"
#include "ostrel.h"
#include "shared/tasks/HighResolutionTimer.hpp"
#include "shared/tasks/TaskExecutorWatchdog.hpp"
#include "tests/engine/api/HostEventLog.hpp"
#include "tests/engine/api/LibraryTestFixture.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/HeldSenders.hpp"
#include "tests/shared/support/QueueHoldProbe.hpp"

namespace TransmitStormTests {

namespace {

constexpr int groupCount = 4;
constexpr int beginsBeforeTheLeave = 5;

std::string groupId(int n)
{
    return "storm-" + std::to_string(n);
}

class TransmitStormTest : public LibraryTestSupport::LibraryTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LibraryTest::SetUp());
        // The watchdog as the library ships it: on, aborting the process on a hang.
        const nlohmann::json policy =
            loopbackPolicy({{"timelines", {{"enabled", false}}},
                            {"audio", {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
                            {"internals", {{"maxTxSecs", 0}}}});
        ASSERT_NO_FATAL_FAILURE(start(policy));
    }
    void TearDown() override
    {
        release();
        LibraryTest::TearDown();
    }
    // Lets every held thread go (before the engine is shut down, which waits for them).
    void release()
    {
        HighResolutionTimer::holdThreadsForTesting(false);
        ReceivePollerPool::instance().holdAllForTesting(false);
        senders.open();
    }

    HeldSenders senders;
};

} // namespace

TEST_F(TransmitStormTest, BeginsEndsAndLeavesFromSeveralThreadsNeverHoldTheMainQueueForThreadsWithoutCpu)
{
    // A second of speech, played over and over: each begin starts a file input of its own.
    const std::string speech = dir.path("speech.raw");
    {
        std::vector<int16_t> samples(8000);
        for (size_t n = 0; n < samples.size(); ++n)
            samples[n] = static_cast<int16_t>((n % 80) * 400 - 16000);
        std::ofstream(speech, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }
    for (int n = 0; n < groupCount; ++n) {
        const std::string address = "239.254.77." + std::to_string(n + 1);
        const nlohmann::json group = {{"id", groupId(n)},
                                      {"type", 1},
                                      {"interfaceName", "lo"},
                                      {"alias", "STORM"},
                                      {"audio", {{"enabled", false}}},
                                      {"timeline", {{"enabled", false}}},
                                      {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                      {"rx", {{"address", address}, {"port", 45770 + n}}},
                                      {"tx", {{"address", address}, {"port", 45770 + n}}}};
        ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
        ASSERT_EQ(0, ostrelJoinGroup(groupId(n).c_str()));
    }
    for (int n = 0; n < groupCount; ++n)
        ASSERT_TRUE(eventually([&] { return HostEventLog::count("connected", groupId(n)) == 1; }, patience));

    Engine* engine = getInterfaceEngine();
    ASSERT_NE(engine, nullptr);
    QueueHoldProbe probe(*engine->getMainQueue());
    HighResolutionTimer::holdThreadsForTesting(true);
    ReceivePollerPool::instance().holdAllForTesting(true);

    const std::string params = R"({"priority":3,"audioUri":{"uri":")" + speech + R"(","repeatCount":-1}})";
    std::vector<std::thread> hosts;
    for (int n = 0; n < groupCount; ++n) {
        hosts.emplace_back([n, &params] {
            const std::string id = groupId(n);
            for (int k = 0; k < beginsBeforeTheLeave; ++k) {
                ostrelBeginGroupTxAdvanced(id.c_str(), params.c_str());
                ostrelEndGroupTx(id.c_str());
            }
            ostrelLeaveGroup(id.c_str());
            // Joined again, but its connection waits for the poller: the begin answers -3.
            ostrelJoinGroup(id.c_str());
            ostrelBeginGroupTxAdvanced(id.c_str(), params.c_str());
            ostrelLeaveGroup(id.c_str());
        });
    }
    for (std::thread& host : hosts)
        host.join();

    // Every request is answered while the threads stay held: the main queue never waited for them
    // (had it, the watchdog would have ended this process by now).
    for (int n = 0; n < groupCount; ++n) {
        const std::string id = groupId(n);
        EXPECT_TRUE(eventually([&] { return HostEventLog::count("left", id) == 2; }, patience)) << id;
        EXPECT_EQ(HostEventLog::count("txStarted", id), size_t(beginsBeforeTheLeave)) << id;
        EXPECT_EQ(HostEventLog::count("txEnded", id), size_t(beginsBeforeTheLeave)) << id;
        const std::vector<HostEventLog::Event> failed = HostEventLog::named("txFailed", id);
        ASSERT_EQ(failed.size(), 1u) << id;
        EXPECT_NE(failed[0].json.find("\"status\":-3"), std::string::npos) << failed[0].json;
    }
    EXPECT_LT(probe.longestMs(), TaskExecutorWatchdog::minimumHangDetectionMs);
    probe.stop();
    release();
}

} // namespace TransmitStormTests
