/*
 * Drives a real Engine through its device calls: registering and unregistering host devices,
 * refreshing the list of sound devices, and reading it back as JSON or descriptors. The fixture
 * replaces the machine's sound devices with two lists that a test can change between refreshes.
 * Audio devices from both sources share one id counter, so the ids a test expects depend on how
 * many entries the engine merged in before it registered its own. Refreshes run on the engine's
 * main queue, and the tests wait for that queue before they look at the result.
 */
#include "engine/core/Engine.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/engine/core/EngineEventTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace EngineDevicesTests {

namespace {

using ConfigurationObjects::AudioDeviceDescriptor;

// The engine lists its virtual output with this text as both hardware id and name.
constexpr const char* virtualDevice = "76964560-4910-4523-9F06-0CA9ADCB7490";

// A control callback to hand over at registration. It ignores its arguments and gives the same
// answer to each call.
int32_t hostControl(int16_t, int16_t, int32_t, intptr_t)
{
    return 1;
}

// Builds the smallest descriptor the tests need. Direction 1 is an input and 2 an output. It says
// nothing of isPresent, so a device registered with it is listed as not present.
std::string deviceJson(int rate, int channels, int direction, const std::string& name = "host device")
{
    return nlohmann::json{{"samplingRate", rate}, {"channels", channels}, {"direction", direction}, {"name", name}}
        .dump();
}

class EngineDevicesTest : public ::testing::Test {
protected:
    // An engine with the given "audio" section whose sound devices are the test's lists.
    std::unique_ptr<Engine> makeEngine(const nlohmann::json& audio,
                                       const nlohmann::json& extra = nlohmann::json::object())
    {
        auto engine = std::make_unique<Engine>();
        EXPECT_TRUE(engine->performInitialization());
        // Set before the policy, because the devices are merged by the time this function returns.
        // A test therefore fills its lists before calling makeEngine. The lambda reads the
        // fixture's lists at each call, so later changes show at the next refresh.
        engine->setWaveDeviceSourceForTesting([this](bool output) { return output ? outputs : inputs; });
        engine->setUserIdentity("{}");
        nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"timelines", {{"disableSigningAndVerification", true}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}},
            {"audio", audio}};
        // Replaces whole top-level sections and does not merge inside them: an extra "internals"
        // would drop the watchdog setting above.
        policy.update(extra);
        // EXPECT and not ASSERT, since an assertion that returns early cannot be used in a
        // function with a return value.
        EXPECT_TRUE(engine->setPolicy(policy.dump().c_str()));
        return engine;
    }

    static std::string listJson(Engine& engine)
    {
        std::string json;
        engine.getAudioDevicesJson(json);
        return json;
    }

    // Runs a refresh and waits for it.
    static void refresh(Engine& engine)
    {
        // The call only queues the work. The empty task submitted next runs behind it on the same
        // queue, so once that returns the refresh is done. Without the wait a test could read the
        // old list.
        ASSERT_TRUE(engine.refreshAudioDevices());
        ASSERT_TRUE(engine.getMainQueue()->submitAndWait("after refresh", [] {}));
    }

    static void shutDown(Engine& engine)
    {
        // Each test calls this at its end, while the fixture's lists, which the device source
        // refers to, still exist.
        engine.stop();
        engine.performCleanup();
    }

    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    // Change these only while no refresh is under way, as the engine reads them through the source
    // set in makeEngine.
    std::vector<AudioUtils::WaveDevice> inputs;
    std::vector<AudioUtils::WaveDevice> outputs;
};

TEST_F(EngineDevicesTest, RegistrationChecksTheDescriptorInOrder)
{
    auto engine = makeEngine({{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}});
    EXPECT_EQ(1, log.logger.count(ILogger::levelInformation, "Engine", "hardware audio disabled"));
    struct Case {
        std::string json;
        const char* error;
    };
    // The order is rate, channels, direction. The second row is wrong in all three but reports the
    // rate alone, and the third has a good rate and reports the channels.
    const Case refused[] = {
        {deviceJson(48000, 1, 1), "audio device descriptor has an invalid sampling rate"},
        {deviceJson(48000, 3, 3), "audio device descriptor has an invalid sampling rate"},
        {deviceJson(16000, 3, 1), "audio device descriptor has an invalid channel count"},
        {deviceJson(8000, 2, 3), "audio device descriptor has an invalid direction"},
        {deviceJson(8000, 2, 0), "audio device descriptor has an invalid direction"},
        {"not json", "cannot parse audio device descriptor JSON configuration"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.json);
        log.logger.clear();
        EXPECT_EQ(-2, engine->audioDeviceRegister(c.json.c_str(), hostControl));
        EXPECT_EQ(1, log.logger.count(ILogger::levelError, "Engine", c.error));
        // Exactly one error per refusal: the checks stop at the first fault found.
        EXPECT_EQ(1u, log.logger.texts(ILogger::levelError, "Engine").size());
    }
    EXPECT_EQ(-2, engine->audioDeviceRegister(nullptr, hostControl));

    // Only the virtual output was merged in, with the engine's format.
    EXPECT_EQ(
        std::string("{\"list\":[{\"boostPercentage\":0,\"channels\":1,\"deviceId\":1,\"direction\":2,\"extra\":\"\","
                    "\"hardwareId\":\"")
            + virtualDevice
            + "\",\"isAdad\":false,\"isDefault\":false,\"isPresent\":true,\"manufacturer\":\"Vellumar\","
              "\"model\":\"\",\"name\":\""
            + virtualDevice + "\",\"samplingRate\":8000,\"serialNumber\":\"\",\"type\":\"\"}]}",
        listJson(*engine));

    // The counter is shared with the merge; the host's own flags stay as given.
    const std::string host = nlohmann::json{{"samplingRate", 16000}, {"channels", 2},     {"direction", 1},
                                            {"isPresent", true},     {"isDefault", true}, {"deviceId", 77}}
                                 .dump();
    // The deviceId of 77 in the descriptor is ignored. The virtual output holds 1, so the host
    // gets 2, which also shows that the refused registrations above used up no ids.
    EXPECT_EQ(2, engine->audioDeviceRegister(host.c_str(), hostControl));
    EXPECT_EQ(3, engine->audioDeviceRegister(deviceJson(8000, 1, 2).c_str(), hostControl));
    const std::vector<AudioDeviceDescriptor> devices = engine->getAudioDeviceDescriptors();
    ASSERT_EQ(3u, devices.size());
    EXPECT_EQ(2, devices[1].deviceId);
    // Set by the engine, as the descriptor did not carry it. It marks the entry as the host's,
    // which later decides whether it may be unregistered.
    EXPECT_TRUE(devices[1].isAdad);
    EXPECT_TRUE(devices[1].isPresent);
    EXPECT_TRUE(devices[1].isDefault);
    EXPECT_EQ(1, log.logger.count(ILogger::levelDebug, "Engine", "audioDeviceRegister returning an id of 2"));
    shutDown(*engine);
}

TEST_F(EngineDevicesTest, AudioOffListsOnlyHostDevices)
{
    // With audio off altogether even the virtual output is missing, so the first host device gets
    // id 1. With only the hardware off, as in the test before, it would get 2.
    auto engine = makeEngine({{"enabled", false}});
    EXPECT_EQ("{\"list\":[]}", listJson(*engine));
    EXPECT_EQ(1, engine->audioDeviceRegister(deviceJson(16000, 2, 1).c_str(), hostControl));
    const nlohmann::json list = nlohmann::json::parse(listJson(*engine))["list"];
    ASSERT_EQ(1u, list.size());
    EXPECT_TRUE(list[0]["isAdad"].get<bool>());
    shutDown(*engine);
}

TEST_F(EngineDevicesTest, OnlyHostDevicesCanBeUnregistered)
{
    auto engine = makeEngine({{"hardwareEnabled", false}});
    const int32_t host = engine->audioDeviceRegister(deviceJson(16000, 1, 1).c_str(), hostControl);
    ASSERT_EQ(2, host);

    // The return value is 0 for a refused, an unknown and a successful removal alike, so the test
    // has to look at the log and at the list to tell them apart.
    EXPECT_EQ(0, engine->audioDeviceUnregister(1));
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "Engine",
                                  "audioDeviceUnregister attempted to unregister a non-adad device 1"));
    // None of these is an id in the list; 70000 does not even fit into 16 bits.
    for (int32_t unknown : {0, 99, -1, 70000})
        EXPECT_EQ(0, engine->audioDeviceUnregister(unknown));
    EXPECT_EQ(0, engine->audioDeviceUnregister(host));
    const std::vector<AudioDeviceDescriptor> devices = engine->getAudioDeviceDescriptors();
    ASSERT_EQ(1u, devices.size());
    EXPECT_EQ(1, devices[0].deviceId);
    // Ids are not reused while the counter has not wrapped.
    EXPECT_EQ(3, engine->audioDeviceRegister(deviceJson(16000, 1, 1).c_str(), hostControl));
    shutDown(*engine);
}

TEST_F(EngineDevicesTest, RefreshMergesWithoutRemoving)
{
    // The engine puts a default entry with hardware id "-1" in front and numbers the cards from 0.
    // Two cards thus give three entries, the virtual output is the fourth, and the host's device
    // gets id 5.
    outputs = {{"hw:0,0", "Card: Speakers"}, {"hw:0,1", "Card: Headphones"}};
    auto engine = makeEngine(nlohmann::json::object());
    const int32_t host = engine->audioDeviceRegister(deviceJson(16000, 1, 2, "app speaker").c_str(), hostControl);

    struct Expected {
        const char* hardwareId;
        bool isPresent;
    };
    // Compares the whole list in order and expects the ids 1, 2, 3 and so on. That holds only as
    // long as no entry is removed or added, which is the point: an unplugged card keeps its place
    // and id and merely loses isPresent.
    const auto check = [&](const std::vector<Expected>& expected) {
        const std::vector<AudioDeviceDescriptor> devices = engine->getAudioDeviceDescriptors();
        ASSERT_EQ(expected.size(), devices.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(expected[i].hardwareId, devices[i].hardwareId);
            EXPECT_EQ(expected[i].isPresent, devices[i].isPresent);
            EXPECT_EQ(static_cast<int32_t>(i + 1), devices[i].deviceId);
        }
    };
    // Enumerated outputs, then the virtual one, then the host's device (not present: its
    // descriptor did not say so).
    check({{"-1", true}, {"0", true}, {"1", true}, {virtualDevice, true}, {"", false}});
    ASSERT_EQ(5, host);

    // Takes away the last card, the one listed as "1". Its entry has to stay, so that the host's
    // device behind it keeps id 5.
    outputs.pop_back();
    refresh(*engine);
    check({{"-1", true}, {"0", true}, {"1", false}, {virtualDevice, true}, {"", false}});
    EXPECT_EQ(1, log.logger.count(ILogger::levelDebug, "Engine", "refreshAudioDevices"));

    // A device that comes back takes its old entry.
    outputs.push_back({"hw:0,1", "Card: Headphones"});
    refresh(*engine);
    check({{"-1", true}, {"0", true}, {"1", true}, {virtualDevice, true}, {"", false}});
    shutDown(*engine);
}

// The host hears of each refresh with the list as it stands after it.
// A device id that names nothing, or a device of the other direction, gets no device: never the
// machine's default in its place (a group naming the host's microphone would otherwise transmit
// from the machine's own).
TEST_F(EngineDevicesTest, ANamedDeviceMissingOrOfTheOtherDirectionIsNotReplacedByTheDefault)
{
    // The machine has a speaker and a microphone here, so a fallback to the default would have
    // something to return and the null results below mean a real refusal.
    outputs = {{"hw:0,0", "Card: Speakers"}};
    inputs = {{"hw:0,0", "Card: Microphone"}};
    auto engine = makeEngine(nlohmann::json::object());
    const int32_t speaker = engine->audioDeviceRegister(deviceJson(8000, 1, 2, "app speaker").c_str(), hostControl);
    const int32_t microphone =
        engine->audioDeviceRegister(deviceJson(8000, 1, 1, "app microphone").c_str(), hostControl);
    ASSERT_GT(speaker, 0);
    ASSERT_GT(microphone, 0);
    ASSERT_TRUE(engine->getMainQueue()->submitAndWait("create", [&] {
        // 999 names nothing, and the second id names a device of the wrong direction. Both kinds
        // must fail alike. The devices are created on the main queue, and since the call waits,
        // the captured locals stay valid.
        for (const int32_t id : {999, microphone}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(nullptr, engine->createAudioOutput(id));
        }
        for (const int32_t id : {999, speaker}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(nullptr, engine->createAudioInput(id));
        }
    }));
    shutDown(*engine);
}

TEST_F(EngineDevicesTest, RefreshReportsTheNewList)
{
    outputs = {{"hw:0,0", "Card: Speakers"}};
    auto engine = makeEngine(nlohmann::json::object());
    EngineEventTesting::RecordingSubscriber subscriber;
    engine->setEngineNotificationSubscriber(&subscriber);
    outputs.push_back({"hw:0,1", "Card: Headphones"});
    refresh(*engine);
    // The refresh has finished, but its notification is relayed separately. One more round through
    // the queue makes sure that it has reached the subscriber.
    ASSERT_TRUE(engine->getMainQueue()->submitAndWait("relayed", [] {}));
    const std::string list = listJson(*engine);
    EXPECT_NE(list.find("Card: Headphones"), std::string::npos);
    // Comparing the whole vector also proves that there was one event only. The list inside it
    // must be the same text that getAudioDevicesJson returns after the refresh.
    EXPECT_EQ(subscriber.events(), std::vector<std::string>{"onEngineAudioDevicesRefreshed|" + list});
    shutDown(*engine);
}

TEST_F(EngineDevicesTest, ConfiguredListsReplaceOnlyTheirOwnDirection)
{
    inputs = {{"hw:0,0", "Card: Mic"}};
    outputs = {{"hw:0,0", "Card: Speakers"}};
    // The input comes from the registry in the audio section, the output from a section of its own
    // beside it, which is why it is passed as extra.
    auto engine =
        makeEngine({{"registry", {{"inputs", {{{"hardwareId", "desk"}, {"name", "Desk mic"}, {"isDefault", true}}}}}}},
                   {{"namedAudioDevices", {{"outputs", {{{"id", "usb-3"}, {"name", "Headset"}}}}}}});
    struct Expected {
        int32_t direction;
        const char* hardwareId;
        const char* name;
    };
    // The configured input stands alone: neither the enumerated microphone nor a default input is
    // left. The enumerated outputs stay, and the named headset is added behind them.
    const Expected expected[] = {{1, "desk", "Desk mic"},
                                 {2, "-1", "default"},
                                 {2, "0", "Card: Speakers"},
                                 {2, virtualDevice, virtualDevice},
                                 {2, "usb-3", "Headset"}};
    const std::vector<AudioDeviceDescriptor> devices = engine->getAudioDeviceDescriptors();
    ASSERT_EQ(std::size(expected), devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].direction, devices[i].direction);
        EXPECT_EQ(expected[i].hardwareId, devices[i].hardwareId);
        EXPECT_EQ(expected[i].name, devices[i].name);
        EXPECT_FALSE(devices[i].isAdad);
    }
    EXPECT_TRUE(devices[0].isDefault);
    shutDown(*engine);
}

TEST_F(EngineDevicesTest, NetworkDevicesAndTheEndOfTheIdSpace)
{
    auto engine = makeEngine({{"enabled", false}});
    // The refused descriptor takes no id, so the loop below can still begin at 1.
    EXPECT_EQ(-2, engine->networkDeviceRegister("{", hostControl));
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "Engine",
                                  "cannot parse network device descriptor JSON configuration"));

    // Every id but 0 can be taken; then registration is refused instead of searching for ever or
    // handing out 0.
    const std::string json = R"({"name":"radio link","type":"serial"})";
    for (int32_t expected = 1; expected <= 65535; ++expected) {
        const int32_t id = engine->networkDeviceRegister(json.c_str(), hostControl);
        // Stops the test at the first wrong id, rather than filling the output with thousands of
        // follow-on failures.
        if (id != expected) {
            ASSERT_EQ(expected, id);
        }
    }
    EXPECT_EQ(-2, engine->networkDeviceRegister(json.c_str(), hostControl));
    // Frees one id in the middle. The next registration has to go round past 65535, skip 0 and the
    // ids in use, and find 300 as the only free one.
    EXPECT_EQ(0, engine->networkDeviceUnregister(300));
    EXPECT_EQ(300, engine->networkDeviceRegister(json.c_str(), hostControl));
    const std::vector<ConfigurationObjects::NetworkDeviceDescriptor> devices = engine->getNetworkDeviceDescriptors();
    ASSERT_EQ(65535u, devices.size());
    // The descriptors come back in order of id, not of registration: with ids from 1 without gaps,
    // index 299 holds id 300, although it was registered last.
    EXPECT_EQ("radio link", devices[299].name);
    EXPECT_EQ(300, devices[299].deviceId);
    shutDown(*engine);
}

TEST_F(EngineDevicesTest, HostAudioPathsWithoutSharedDevices)
{
    auto engine = makeEngine({{"hardwareEnabled", false}});
    const int32_t id = engine->audioDeviceRegister(deviceJson(16000, 1, 1).c_str(), hostControl);
    int16_t samples[160] = {};
    // Registering a device does not by itself give it anything to read from, so the read fails
    // with -5. The write returns 0 all the same, also for an empty buffer with a null pointer.
    EXPECT_EQ(-5, engine->audioDeviceReadBuffer(static_cast<int16_t>(id), 1, samples, 160));
    EXPECT_EQ(0, engine->audioDeviceWriteBuffer(static_cast<int16_t>(id), 1, samples, 160));
    EXPECT_EQ(0, engine->audioDeviceWriteBuffer(static_cast<int16_t>(id), 1, nullptr, 0));
    shutDown(*engine);
}

} // namespace

} // namespace EngineDevicesTests
