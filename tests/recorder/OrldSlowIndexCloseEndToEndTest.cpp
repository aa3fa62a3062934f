// orld's stop on the engine whose close of the index (the clean-stop mark, then the write-ahead log
// copied into the file and truncated) waits for a slow disk past the hung-stop guard's time, every
// recording saved: a slow disk is not a hang, and the stop ends cleanly instead of in an abort.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/recorder/support/OrldHarness.hpp"

namespace OrldSlowIndexCloseEndToEndTests {

namespace {

using namespace OrldHarness;

} // namespace

TEST(OrldSlowIndexClose, AStopWhoseIndexCloseOutlastsTheGuardEndsCleanly)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir{"ostrel-slow-close"};
        const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
        writeRecorderConfiguration(dir, identity, Json::array());
        const std::string hold = dir.path("close-hold");
        const ScopedVariable variable("ORLD_TEST_CLOSE_HOLD", hold);
        ChildProcess orld({"-cfg:" + dir.path("orld_conf.json")}, dir.path("orld.log"), ORLD_REJOINING_HOST);
        TailOnFailure tail(orld);
        ASSERT_TRUE(eventually([&] {
            pollPause();
            return orld.text().find("reached non-interactive running state") != std::string::npos;
        }));

        std::ofstream(hold) << "\n";
        kill(orld.pid, SIGTERM);
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(hold + ".closing"); }, orldStopLimit));
        // The close outlasts the time a stop gets without work in progress, whenever it began.
        std::this_thread::sleep_until(signalled + std::chrono::milliseconds(OrlStopGuard::hungStopMs) + 2s);
        std::filesystem::remove(hold);

        const int status = orld.wait(orldStopLimit);
        ASSERT_NE(-1, status) << "no exit within " << orldStopLimit.count() << " ms of SIGTERM";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        const std::string log = orld.text();
        EXPECT_EQ(std::string::npos, log.find("killing process due to hung shutdown"));
        EXPECT_NE(std::string::npos, log.find("stop still closing the index"));
        EXPECT_EQ("1", shutdownOk(dir.path("data/ostrel-engine.sqlite")));
    });
}

} // namespace OrldSlowIndexCloseEndToEndTests
