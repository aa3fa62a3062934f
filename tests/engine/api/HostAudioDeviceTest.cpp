// The host's own audio devices under a group, through the exported functions and the real engine:
// once the host's unregister has returned, the engine never calls the device again, whatever its
// group does next.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel.h"
#include "shared/logging/ILogger.hpp"
#include "tests/engine/api/HostEventLog.hpp"
#include "tests/engine/api/LibraryTestFixture.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"

namespace HostAudioDeviceTests {

namespace {

// Every call of the host's audio devices: (device id, operation).
struct DeviceCalls {
    static inline std::mutex mutex;
    static inline std::vector<std::pair<int, int>> calls;

    static int callback(uint16_t deviceId, uint16_t, int operation, int)
    {
        std::lock_guard<std::mutex> hold(mutex);
        calls.emplace_back(deviceId, operation);
        return operation == 1 ? 7 : 0; // instance 7; every start succeeds
    }
    static size_t count()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return calls.size();
    }
    static size_t count(int operation)
    {
        std::lock_guard<std::mutex> hold(mutex);
        size_t n = 0;
        for (const auto& call : calls)
            n += call.second == operation;
        return n;
    }
};

class HostAudioDeviceTest : public LibraryTestSupport::LibraryTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LibraryTest::SetUp());
        const nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"audio", {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
            {"timelines", {{"storageRoot", dir.path("timelines")}, {"disableSigningAndVerification", true}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}}};
        ASSERT_NO_FATAL_FAILURE(start(policy));
        std::lock_guard<std::mutex> hold(DeviceCalls::mutex);
        DeviceCalls::calls.clear();
    }
};

TEST_F(HostAudioDeviceTest, OnceUnregisterReturnsTheDevicesAreNeverCalledAgain)
{
    const int microphone =
        ostrelAudioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1})", &DeviceCalls::callback);
    const int speaker =
        ostrelAudioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":2})", &DeviceCalls::callback);
    ASSERT_GT(microphone, 0);
    ASSERT_GT(speaker, 0);
    const nlohmann::json group = {{"id", "hosted"},
                                  {"type", 1},
                                  {"audio", {{"enabled", true}, {"inputId", microphone}, {"outputId", speaker}}},
                                  {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                  {"appTransport", {{"enabled", true}, {"id", "blackhole"}}}};
    ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
    ASSERT_EQ(0, ostrelJoinGroup("hosted"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("joined", "hosted") == 1; }, patience));
    ASSERT_EQ(2u, DeviceCalls::count(1)) << "an instance of each";

    ASSERT_EQ(0, ostrelAudioDeviceUnregister(microphone));
    ASSERT_EQ(0, ostrelAudioDeviceUnregister(speaker));
    const size_t callsAtReturn = DeviceCalls::count();

    // A transmission would start the microphone; the deletion stops and destroys both instances.
    ASSERT_EQ(0, ostrelBeginGroupTx("hosted", 0, 0));
    ASSERT_EQ(0, ostrelEndGroupTx("hosted"));
    ASSERT_EQ(0, ostrelDeleteGroup("hosted"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("deleted", "hosted") == 1; }, patience));
    EXPECT_EQ(callsAtReturn, DeviceCalls::count());
    EXPECT_EQ(2, capture.count(ILogger::levelWarning, "Engine",
                               "audio device " + std::to_string(microphone)
                                   + " unregistered while in use: its instances "
                                     "are silent from now on")
                     + capture.count(ILogger::levelWarning, "Engine",
                                     "audio device " + std::to_string(speaker)
                                         + " unregistered while in use: its instances are silent from now on"));
}

} // namespace

} // namespace HostAudioDeviceTests
