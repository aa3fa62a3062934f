/*
 * Feeds the engine what a host platform reports: discovered assets, network and audio session
 * changes, microphone samples and platform services. Each call is followed by drain(), since its
 * effect comes from a task on the main queue; the tests then look at the subscriber, the log or a
 * recording microphone. Bad input shows up mainly in the log, because the calls that return a
 * result still report success for it. State that belongs to the main queue, such as the group
 * table and the microphones, is reached through onMain().
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/audio/AudioEntity.hpp"
#include "engine/audio/IHostAudioInput.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "tests/engine/core/EngineEventTestSupport.hpp"
#include "tests/shared/support/LogLevels.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace EnginePlatformTests {

namespace {

using namespace EngineEventTesting;

// These texts are the elements of the JSON array given to platformNotifyChanges. The first two
// switch what isApplicationNetworkOnline() returns, the third makes the microphones recapture.
constexpr const char* online = "OSTREL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE";
constexpr const char* offline = "OSTREL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE";
constexpr const char* recapture = "OSTREL_PLATFORM_CHANGE_APP_AUDIO_SESSION_RECAPTURE";

// A raw group on a multicast address: created without devices or an encoder.
std::string rawGroup(const std::string& id)
{
    // The JSON library keeps object keys sorted, so two calls with the same id give the same text,
    // and a test can compare a delivered configuration with a fresh call.
    return nlohmann::json{{"id", id},
                          {"type", 3},
                          {"interfaceName", "lo"},
                          {"rx", {{"address", "239.7.7.7"}, {"port", 7000}}},
                          {"tx", {{"address", "239.7.7.7"}, {"port", 7000}}}}
        .dump();
}

// Only the event names and ids of what the subscriber got.
std::vector<std::string> namesAndIds(const std::vector<std::string>& events)
{
    // Cuts each line at its second bar, so "onGroupCreated|A1|x" becomes "onGroupCreated|A1". If
    // there is no second bar, the search returns npos and the whole line is kept.
    std::vector<std::string> out;
    for (const std::string& line : events)
        out.push_back(line.substr(0, line.find('|', line.find('|') + 1)));
    return out;
}

// The engine with a policy of its own storage, so that it can create real groups.
class EnginePlatformTest : public EngineEventTest {
protected:
    // The base set-up comes first because it provides the engine. The policy is applied next, and
    // the drain and clear at the end keep its side effects out of the tests' results.
    void SetUp() override
    {
        EngineEventTest::SetUp();
        const nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}},
            {"timelines", {{"disableSigningAndVerification", true}, {"storageRoot", dir.path("data") + "/timelines"}}}};
        ASSERT_TRUE(engine->setPolicy(policy.dump().c_str()));
        drain();
        subscriber.clear();
    }

    // GoogleTest builds a new fixture object for each test, so no test finds data that another has
    // stored.
    TemporaryDirectory dir;
};

TEST_F(EnginePlatformTest, DiscoveredAssetsBecomeGroupsUntilTheyAreUndiscovered)
{
    Engine& e = *engine;
    e.onAssetDiscovered("A1", rawGroup("A1").c_str(), "d1");
    drain(); // the group is created by a task of its own
    // A second discovery of a known asset is handled as a rediscovery: it logs a warning under
    // that name and neither notifies the host nor creates another group.
    e.onAssetDiscovered("A1", rawGroup("A1").c_str(), "d1");
    e.onAssetDiscovered("A2", "not json", "d2");
    // A configuration under another id than the asset's is refused: its group could never be found
    // again when the asset goes.
    e.onAssetDiscovered("A3", rawGroup("B3").c_str(), "d3");
    drain();
    // Three of the four discoveries leave no event: the repeat, the text that is not JSON and the
    // configuration with the wrong id. Only the first A1 is announced and then created.
    EXPECT_EQ((std::vector<std::string>{"onGroupAssetDiscovered|A1", "onGroupCreated|A1"}),
              namesAndIds(subscriber.events()));
    EXPECT_EQ("onGroupAssetDiscovered|A1|" + rawGroup("A1") + "|", subscriber.events()[0]) << "no extra: empty";
    EXPECT_EQ(1, log.logger.count(kWarning, "Engine", "onGroupAssetRediscovered: A1 for a known group! [device 'd1']"));
    EXPECT_EQ(1, log.logger.count(kError, "Engine",
                                  "onGroupAssetDiscovered: asset refused - configuration is not JSON [device 'd2']"));
    EXPECT_EQ(1, log.logger.count(kError, "Engine",
                                  "onGroupAssetDiscovered: asset refused - configuration id is not the asset id "
                                  "[device 'd3']"));

    subscriber.clear();
    e.onAssetRediscovered("A1", R"({"changed":true})", "d1");
    e.onAssetRediscovered("A9", "{}", "d9");
    // A3 was refused earlier, so nothing is known under that id when it goes. That leaves a debug
    // line and no event, whereas rediscovering the unknown A9 is worth a warning.
    e.onAssetUndiscovered("A3", "{}", "d3");
    e.onAssetUndiscovered("A1", rawGroup("A1").c_str(), "d1");
    drain();
    EXPECT_EQ((std::vector<std::string>{"onGroupAssetRediscovered|A1", "onGroupAssetUndiscovered|A1",
                                        "onGroupDisconnected|A1", "onGroupDeleted|A1"}),
              namesAndIds(subscriber.events()));
    EXPECT_EQ(1,
              log.logger.count(kWarning, "Engine", "onGroupAssetRediscovered: A9 for an unknown group! [device 'd9']"));
    EXPECT_EQ(1, log.logger.count(kDebug, "Engine", "onGroupAssetUndiscovered: A3 for an unknown group!"));
    // The groups are looked up on the main queue. B3 is checked too, since the refused
    // configuration must not have created a group under its own id either.
    onMain([&] {
        EXPECT_EQ(nullptr, e.getGroup("A1"));
        EXPECT_EQ(nullptr, e.getGroup("B3"));
    });
}

// An application microphone: records what the host wrote to it and whether it was recaptured.
class HostMicrophone : public ReferenceCountedObject, public AudioEntity, public IHostAudioInput {
public:
    explicit HostMicrophone(int deviceId) { setDeviceId(deviceId); }
    bool start() override { return true; }
    void stop() override {}
    void recapture() override { ++recaptures; }
    // Every call is stored as a separate copy, so a test sees the number of writes as well as
    // their samples.
    void writeBuffer(const int16_t* samples, size_t count) override { written.emplace_back(samples, samples + count); }

    std::vector<std::vector<int16_t>> written;
    int recaptures = 0;
};

TEST_F(EnginePlatformTest, PlatformChangesTakeEffectInOrderUntilABadElement)
{
    RefPtr<HostMicrophone> microphone(new HostMicrophone(5));
    // The key holds the device id above the low 16 bits and the instance id in them: device 5,
    // instance 1 gives 5 * 65536 + 1 = 327681.
    onMain([&] { engine->setMicrophoneForTesting((uint64_t(5) << 16) | 1, microphone.get()); });
    const std::string on = std::string("[\"") + online + "\"]";
    const std::string notAnArray = std::string("\"") + online + "\"";
    const std::string exception = "exception in platformNotifyChanges!";
    struct Case {
        std::string changes;
        bool onlineAfter;
        std::string error; // empty: none
        int recaptures;
    };
    // Elements take effect one after another and are not undone. In the fourth case online is
    // applied, the number 5 raises the exception and offline is never reached, so the engine stays
    // online. An unknown text such as SOMETHING_ELSE does not stop the list: both recaptures
    // around it count.
    const Case cases[] = {
        {on, true, "", 0},
        {notAnArray, false, "platformNotifyChanges was not passed an array '" + notAnArray + "'", 0},
        {"not json", false, exception, 0},
        {std::string("[\"") + online + "\", 5, \"" + offline + "\"]", true, exception, 0},
        {std::string("[\"") + online + "\", \"" + offline + "\"]", false, "", 0},
        {std::string("[\"") + recapture + "\", \"SOMETHING_ELSE\", \"" + recapture + "\"]", false, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changes);
        // Each case starts from offline, and this is drained before the log is cleared, so neither
        // the network state nor the log lines of the previous case carry over.
        ASSERT_TRUE(engine->platformNotifyChanges((std::string("[\"") + offline + "\"]").c_str()));
        drain();
        log.logger.clear();
        microphone->recaptures = 0;
        ASSERT_TRUE(engine->platformNotifyChanges(c.changes.c_str()));
        drain();
        EXPECT_EQ(c.onlineAfter, engine->isApplicationNetworkOnline());
        EXPECT_EQ(c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error},
                  engineLines(kError));
        EXPECT_EQ(c.recaptures, microphone->recaptures);
    }
    // The log still holds the last case only, which is the one with the unknown change.
    EXPECT_EQ(1, log.logger.count(kDebug, "Engine", "platformNotifyChanges 'SOMETHING_ELSE'"));
    onMain([&] { engine->setMicrophoneForTesting((uint64_t(5) << 16) | 1, nullptr); });
}

TEST_F(EnginePlatformTest, HostWritesReachTheMicrophoneOfTheirDeviceInstance)
{
    RefPtr<HostMicrophone> first(new HostMicrophone(5));
    RefPtr<HostMicrophone> second(new HostMicrophone(5));
    // Instance 3 is deliberately registered before instance 1. The write to the missing instance 9
    // must still go to instance 1, which shows that the lower key decides and not the order of
    // registration.
    onMain([&] {
        engine->setMicrophoneForTesting((uint64_t(5) << 16) | 3, second.get());
        engine->setMicrophoneForTesting((uint64_t(5) << 16) | 1, first.get());
    });
    struct Case {
        int16_t deviceId;
        int16_t instanceId;
        HostMicrophone* receiver; // null: dropped
    };
    const Case cases[] = {
        {5, 3, second.get()}, {5, 1, first.get()},
        {5, 9, first.get()}, // no such instance: the device's first microphone in key order
        {6, 1, nullptr},      {0, 1, nullptr},
    };
    // Moves on by ten per case, giving 100 to 102, then 110 to 112 and so on, so samples left over
    // from an earlier write cannot pass for the current ones.
    int16_t marker = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.deviceId) + "/" + std::to_string(c.instanceId));
        first->written.clear();
        second->written.clear();
        const int16_t samples[3] = {marker, int16_t(marker + 1), int16_t(marker + 2)};
        // The result is 0 even for devices 6 and 0, which have no microphone: the samples are
        // dropped later without the host being told.
        ASSERT_EQ(0, engine->audioDeviceWriteBuffer(c.deviceId, c.instanceId, samples, 3));
        drain();
        const std::vector<std::vector<int16_t>> expected = {std::vector<int16_t>(samples, samples + 3)};
        // Both microphones are checked every time, so a write that also reached the wrong one is
        // noticed.
        for (HostMicrophone* microphone : {first.get(), second.get()}) {
            if (microphone == c.receiver)
                EXPECT_EQ(expected, microphone->written);
            else
                EXPECT_TRUE(microphone->written.empty());
        }
        marker = int16_t(marker + 10);
    }
    onMain([&] {
        engine->setMicrophoneForTesting((uint64_t(5) << 16) | 1, nullptr);
        engine->setMicrophoneForTesting((uint64_t(5) << 16) | 3, nullptr);
    });
}

TEST_F(EnginePlatformTest, PlatformServicesReachTheDiscoveryManager)
{
    DiscoveryManager* discovery = engine->getDiscoveryManager();
    ASSERT_NE(nullptr, discovery);
    // Ignored while discovery is not started.
    ASSERT_TRUE(engine->platformServiceRediscovered("S0", "not json"));
    drain();
    EXPECT_TRUE(log.logger.texts(kError, "DiscoveryManager").empty());
    // An ASSERT inside a lambda leaves only the lambda; if the start failed, the test would go on,
    // though marked as failed.
    onMain([&] { ASSERT_TRUE(discovery->start()); });
    ASSERT_TRUE(engine->platformServiceDiscovered("S1", R"({"type":"gateway"})"));
    ASSERT_TRUE(engine->platformServiceRediscovered("S2", "not json"));
    ASSERT_TRUE(engine->platformServiceUndiscovered("S9"));
    // The three calls must be worked off before the manager is stopped, because it ignores them
    // when it is not running.
    drain();
    onMain([&] { discovery->stop(); });
    const std::vector<std::string> warnings = log.logger.texts(kWarning, "DiscoveryManager");
    const std::vector<std::string> errors = log.logger.texts(kError, "DiscoveryManager");
    // The sizes are asserted before the elements are read. The one warning belongs to S1, and the
    // errors follow the order of the calls, S2 before S9.
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find("platformServiceRediscovered does not support 'gateway'"));
    ASSERT_EQ(2u, errors.size());
    EXPECT_NE(std::string::npos,
              errors[0].find("platformServiceRediscovered failed to parse notification information"));
    EXPECT_NE(std::string::npos, errors[1].find("TODO platformServiceUndiscovered S9"));
}

} // namespace

} // namespace EnginePlatformTests
