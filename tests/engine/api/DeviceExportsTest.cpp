// The device, platform and timer exports on a running engine.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/InterfaceServices.hpp"
#include "engine/core/Engine.hpp"
#include "ostrel.h"
#include "shared/tasks/TaskExecutor.hpp"
#include "tests/engine/api/LibraryTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace DeviceExportsTests {

namespace {

// Checks the exports against the library's state: tests call them before ostrelInitialize, between
// it and ostrelStart, and after both, and compare return codes and exact counts of captured log
// lines. The fixture only takes the library back to its starting state, so each test calls
// initialize() and ostrelStart() where it needs them. Timer ticks reach the tests through
// onTick(), which appends to a file-wide list under a mutex while the tests poll its size. The
// last test does without the fixture and the engine, and runs inside IsolatedNetwork::run.
struct Ticks {
    std::mutex mutex;
    // Phase and value in order of arrival; one full round is {1, 1}, {2, 0}, {3, 1}.
    std::vector<std::pair<int, uint64_t>> calls;
    // Takes the lock itself, so a caller must not already hold it.
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};
Ticks ticks;

void onTick(int phase, uint64_t value)
{
    std::lock_guard<std::mutex> lock(ticks.mutex);
    ticks.calls.emplace_back(phase, value);
}

class DeviceExportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Undoes what earlier tests in the process left, so that the "not initialized" answers can
        // be tested again.
        LibraryTestSupport::returnToNeverSetUp();
        {
            std::lock_guard<std::mutex> lock(ticks.mutex);
            ticks.calls.clear();
        }
        ASSERT_TRUE(ostrelWin32LibraryInit());
        setLogger(&capture);
    }
    void TearDown() override
    {
        // Comes before the logger is removed, and both before the members go: the engine's data
        // directory lies inside dir, and the logger is a pointer to capture.
        ostrelShutdown();
        setLogger(nullptr);
    }

    // Separate from SetUp() so that tests can call exports first. It leaves the engine initialised
    // but not started.
    void initialize()
    {
        const std::string policy = nlohmann::json{{"dataDirectory", dir.path("data")},
                                                  {"networking", {{"defaultNic", "lo"}}},
                                                  {"security", {{"certificate", {{"certificate", "c"}, {"key", "k"}}}}},
                                                  {"timelines", {{"disableSigningAndVerification", true}}},
                                                  {"internals", {{"watchdog", {{"enabled", false}}}}}}
                                       .dump();
        ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    }

    TemporaryDirectory dir;
    CapturingLogger capture;
};

TEST_F(DeviceExportsTest, DevicesRegisterWithReadableDescriptorsOnceInitialised)
{
    const char* good = R"({"samplingRate":16000,"channels":2,"direction":2})";
    // The same descriptor is accepted further down, so this -2 comes from the missing
    // initialisation and not from the text.
    EXPECT_EQ(-2, ostrelAudioDeviceRegister(good, LibraryTestSupport::idleAudioDevice));
    EXPECT_EQ(1,
              capture.count(ILogger::levelWarning, Interface::logTag, "not initialized in ostrelAudioDeviceRegister"));
    EXPECT_STREQ("", ostrelGetAudioDevices());
    initialize();

    // A positive answer is the id and a negative one an error code, so one int carries both.
    const int id = ostrelAudioDeviceRegister(good, LibraryTestSupport::idleAudioDevice);
    EXPECT_GT(id, 0) << "before ostrelStart as well";
    // Differs from the good descriptor in its sampling rate alone, and the log line confirms that
    // this was the reason.
    EXPECT_EQ(-2, ostrelAudioDeviceRegister(R"({"samplingRate":44100,"channels":2,"direction":2})",
                                            LibraryTestSupport::idleAudioDevice));
    EXPECT_EQ(1, capture.count(ILogger::levelError, "Engine", "audio device descriptor has an invalid sampling rate"));
    EXPECT_EQ(-2, ostrelAudioDeviceRegister(nullptr, LibraryTestSupport::idleAudioDevice));
    EXPECT_NE(std::string::npos, std::string(ostrelGetAudioDevices()).find("\"list\""));

    int16_t samples[160] = {};
    EXPECT_EQ(-5, ostrelAudioDeviceReadBuffer(static_cast<uint16_t>(id), 1, samples, 160)) << "no such instance";
    // Instance 1 does not exist here either, yet the answer is -1 and not -5: the buffer is
    // checked before the instance is looked up.
    EXPECT_EQ(-1, ostrelAudioDeviceReadBuffer(static_cast<uint16_t>(id), 1, nullptr, 160));
    EXPECT_EQ(-1, ostrelAudioDeviceWriteBuffer(static_cast<uint16_t>(id), 1, nullptr, 160));
    // SIZE_MAX samples of two bytes each do not fit in a size_t, so the count has to be refused
    // before a byte size is worked out from it.
    EXPECT_EQ(-1, ostrelAudioDeviceWriteBuffer(static_cast<uint16_t>(id), 1, samples, SIZE_MAX));
    EXPECT_EQ(0, ostrelAudioDeviceUnregister(id));
    EXPECT_EQ(0, ostrelAudioDeviceUnregister(id)) << "unknown ids are no error";
    // The check after next looks for a debug line, so the level is set first.
    ASSERT_EQ(0, ostrelSetLogLevel(4));
    // 65535 is 0xFFFF, which reads as -1 in a signed 16-bit id; that is how the log line shows it.
    EXPECT_EQ(0, ostrelAudioDeviceUnregister(65535));
    EXPECT_EQ(1, capture.count(ILogger::levelDebug, Interface::logTag, "ostrelAudioDeviceUnregister(-1)"));

    EXPECT_EQ(-2, ostrelNetworkDeviceRegister("not json", LibraryTestSupport::idleNetworkDevice));
    EXPECT_EQ(
        1, capture.count(ILogger::levelError, "Engine", "cannot parse network device descriptor JSON configuration"));
    // Groups name their device: one without a name could never be found.
    for (const char* nameless : {"{}", R"({"name":"","manufacturer":"host"})"})
        EXPECT_EQ(-2, ostrelNetworkDeviceRegister(nameless, LibraryTestSupport::idleNetworkDevice)) << nameless;
    // One line for the missing name and one for the empty name: both count as having none.
    EXPECT_EQ(2, capture.count(ILogger::levelError, "Engine", "network device descriptor has no name"));
    const int network = ostrelNetworkDeviceRegister(R"({"name":"radio"})", LibraryTestSupport::idleNetworkDevice);
    EXPECT_GT(network, 0);
    EXPECT_EQ(0, ostrelNetworkDeviceUnregister(network));
}

TEST_F(DeviceExportsTest, HostTimerTicksInThreePhasesUntilUnregistered)
{
    initialize();
    // Initialised is not enough for the timer: before ostrelStart it answers -5.
    EXPECT_EQ(-5, ostrelRegisterForHighResolutionTimerNative(10, onTick));
    ASSERT_EQ(0, ostrelStart());
    EXPECT_EQ(0, ostrelUnregisterFromHighResolutionTimerNative()) << "nothing registered";
    EXPECT_EQ(0, ostrelRegisterForHighResolutionTimerNative(0, onTick)) << "interval 0 unregisters";
    ASSERT_EQ(0, ostrelRegisterForHighResolutionTimerNative(5, onTick));
    // Only one registration may stand at a time; a second gets -9, even with the same interval and
    // callback.
    EXPECT_EQ(-9, ostrelRegisterForHighResolutionTimerNative(5, onTick));
    // Nine ticks make three full rounds of the three phases, enough to show that the pattern
    // repeats.
    ASSERT_TRUE(eventually([] { return ticks.size() >= 9; }));
    EXPECT_EQ(0, ostrelUnregisterFromHighResolutionTimerNative());
    Engine* engine = getInterfaceEngine();
    ASSERT_NE(nullptr, engine);
    // Unregistering returns before the core timer has let go, so the count is read only once no
    // registrant is left. Interval 5 is looked up as 5000000.
    ASSERT_TRUE(eventually([engine] { return engine->coreTimerRegistrantCount(5000000) == 0; }));
    const size_t after = ticks.size();
    // Gives a stray tick time to arrive; an unchanged size afterwards shows there was none.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(after, ticks.size()) << "nothing after unregistering";

    // Held to the end of the test body, so ticks.size() must not be called below this line.
    std::lock_guard<std::mutex> lock(ticks.mutex);
    // Checked from the very first tick: index 0 is {1, 1}, index 2 is {3, 1}, and index 3 starts
    // over, as 3 % 3 = 0.
    const std::pair<int, uint64_t> pattern[] = {{1, 1}, {2, 0}, {3, 1}};
    for (size_t i = 0; i < ticks.calls.size(); ++i)
        EXPECT_EQ(pattern[i % 3], ticks.calls[i]) << i;

    // The host may register again at once.
    EXPECT_EQ(0, ostrelRegisterForHighResolutionTimerNative(7, onTick));
    EXPECT_EQ(0, ostrelUnregisterFromHighResolutionTimerNative());
}

TEST_F(DeviceExportsTest, TimerRegistrationTheQueueRefusesIsTakenBack)
{
    initialize();
    ASSERT_EQ(0, ostrelStart());
    TaskExecutor* queue = Interface::apiCallQueue.load();
    queue->setAcceptingTasks(false);
    EXPECT_EQ(-4, ostrelRegisterForHighResolutionTimerNative(5, onTick));
    // Must come before the next registration, which the queue would otherwise refuse as well.
    queue->setAcceptingTasks(true);
    EXPECT_EQ(1, capture.count(ILogger::levelWarning, Interface::logTag,
                               "ostrelRegisterForHighResolutionTimerNative: request dropped - \"apiCallQ\" is not "
                               "taking requests"));

    // Nothing of the refused registration is left: the next one is accepted and is the only one.
    const size_t before = ticks.size();
    // A leftover registration would make this answer -9. The interval is 7 instead of 5 so that
    // the counts below can tell the two apart.
    ASSERT_EQ(0, ostrelRegisterForHighResolutionTimerNative(7, onTick));
    // Three more ticks are one full round, which shows that the new registration really runs.
    ASSERT_TRUE(eventually([before] { return ticks.size() >= before + 3; }));
    Engine* engine = getInterfaceEngine();
    ASSERT_NE(nullptr, engine);
    EXPECT_EQ(0u, engine->coreTimerRegistrantCount(5000000));
    EXPECT_EQ(1u, engine->coreTimerRegistrantCount(7000000));
    EXPECT_EQ(0, ostrelUnregisterFromHighResolutionTimerNative());
    EXPECT_TRUE(eventually([engine] { return engine->coreTimerRegistrantCount(7000000) == 0; }));
}

// Walks through two gates: ostrelPlatformNotifyChanges needs only initialisation, while the
// refresh and service calls answer -5 until ostrelStart.
TEST_F(DeviceExportsTest, QueuedPlatformExportsPassTheirGates)
{
    EXPECT_EQ(-2, ostrelPlatformNotifyChanges("[]"));
    initialize();
    EXPECT_EQ(0, ostrelPlatformNotifyChanges(R"(["OSTREL_PLATFORM_CHANGE_APP_ACTIVATED"])"));
    EXPECT_EQ(0, ostrelPlatformNotifyChanges(nullptr));
    EXPECT_EQ(-5, ostrelRefreshAudioDevices());
    EXPECT_EQ(-5, ostrelPlatformServiceDiscovered("a", "{}"));
    EXPECT_EQ(-5, ostrelPlatformServiceRediscovered("a", "{}"));
    EXPECT_EQ(-5, ostrelPlatformServiceUndiscovered("a"));
    ASSERT_EQ(0, ostrelStart());
    EXPECT_EQ(0, ostrelRefreshAudioDevices());
    // Once started, null arguments still get 0, so the return value tells only that the call
    // passed the gate.
    EXPECT_EQ(0, ostrelPlatformServiceDiscovered(nullptr, nullptr));
    EXPECT_EQ(0, ostrelPlatformServiceRediscovered("a", "{}"));
    EXPECT_EQ(0, ostrelPlatformServiceUndiscovered("a"));
    EXPECT_STREQ("", ostrelGetHardwareReport());
}

TEST(NetworkInterfaceExports, LoopbackIsListedOncePerAddress)
{
    IsolatedNetwork::run([] {
        // The library init alone is enough for this list; no engine is initialised.
        ASSERT_TRUE(ostrelWin32LibraryInit());
        const nlohmann::json list = nlohmann::json::parse(ostrelGetNetworkInterfaceDevices());
        // Records that the IPv4 entry was seen, because the checks in the loop would also pass on
        // an empty list. An IPv6 entry is checked if present but not required.
        bool ipv4 = false;
        for (const nlohmann::json& device : list.at("list")) {
            EXPECT_EQ("lo", device.at("name"));
            EXPECT_EQ("lo", device.at("friendlyName"));
            EXPECT_EQ("lo", device.at("description"));
            EXPECT_EQ("", device.at("hardwareAddress"));
            EXPECT_TRUE(device.at("isLoopback"));
            if (device.at("family") == 2) {
                EXPECT_EQ("127.0.0.1", device.at("address"));
                ipv4 = true;
            } else {
                EXPECT_EQ(23, device.at("family"));
                EXPECT_EQ("::1", device.at("address"));
            }
        }
        EXPECT_TRUE(ipv4);
        EXPECT_STREQ("", ostrelGetHardwareReport());
    });
}

} // namespace

} // namespace DeviceExportsTests
