// The project's file talker (tests/recorder/support/EngineFileTalker.hpp) with the real library:
// what it reports when its transmission's datagrams do not all leave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/api/LibraryTestFixture.hpp"
#include "tests/recorder/support/EngineFileTalker.hpp"
#include "tests/shared/support/HeldCloseClock.hpp"
#include "tests/shared/support/HeldSenders.hpp"

namespace EngineFileTalkerTests {

namespace {

bool endReportedWhileWaiting(CapturingLogger& capture)
{
    for (const std::string& line : capture.texts(ILogger::levelWarning, "Group")) {
        if (line.find("the transmission's end is reported while its datagrams still wait") != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

using EngineFileTalkerTest = LibraryTestSupport::LibraryTest;

// The sender gets no CPU for the whole transmission (held at its first write): the end is reported
// once its wait runs out, saying so, and the talker takes that for the failure it is instead of
// reporting a transmission whose frames never reached the wire.
TEST_F(EngineFileTalkerTest, ATransmissionWhoseSenderIsStarvedIsAFailure)
{
    const std::string speech = dir.path("speech.raw");
    {
        std::vector<int16_t> samples(4000); // half a second at 8000 Hz
        for (size_t n = 0; n < samples.size(); ++n)
            samples[n] = static_cast<int16_t>((n % 80) * 400 - 16000);
        std::ofstream(speech, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }
    HeldCloseClock closeClock;
    HeldSenders held;
    std::atomic<bool> talked{false};
    std::thread starving([&] {
        // The bound on the end's wait is moved on until it has run out; then the sender is let go,
        // so that the talker's shutdown does not wait for it.
        while (!talked.load() && !endReportedWhileWaiting(capture)) {
            closeClock += 500;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        held.open();
    });
    std::string why;
    const int result = EngineFileTalker::talk("239.254.78.1", 45790, speech, dir.path("talker"), why);
    talked = true;
    starving.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(why.rfind("the transmission ended badly: ended ", 0), 0u) << why;
    EXPECT_NE(why.find("\"status\":3"), std::string::npos) << why;
}

} // namespace EngineFileTalkerTests
