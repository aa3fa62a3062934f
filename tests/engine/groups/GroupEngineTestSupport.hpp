// A started engine for group tests: its group events recorded, housekeeping left to the test
// (the timer's interval is an hour), and helpers to create groups and run code on "engineMainQ",
// where every group operation belongs.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "tests/engine/core/EngineEventTestSupport.hpp"
#include "tests/shared/support/DrainQueue.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace GroupEngineTesting {

// A raw group on a multicast address of the loopback interface, not recorded.
inline nlohmann::json rawGroup(const std::string& id, int type = 3)
{
    return {{"id", id},
            {"type", type},
            {"interfaceName", "lo"},
            {"timeline", {{"enabled", false}}},
            {"rx", {{"address", "239.7.7.7"}, {"port", 7000}}},
            {"tx", {{"address", "239.7.7.7"}, {"port", 7000}}}};
}

// The recorder's kind of group: audio, receive only, speaker and microphone off.
inline nlohmann::json recorderGroup(const std::string& id)
{
    nlohmann::json group = rawGroup(id, 1);
    group["audio"] = {{"enabled", false}};
    group["txAudio"] = {{"enabled", false}};
    return group;
}

// The samples of the "data" chunk of a saved recording (a "file://" URI); false until the file
// holds the whole chunk.
inline bool readSavedSamples(const std::string& uri, std::vector<int16_t>& samples)
{
    if (uri.rfind("file://", 0) != 0)
        return false;
    std::ifstream in(uri.substr(7), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 12;
    while (at + 8 <= file.size()) {
        uint32_t size = 0;
        std::memcpy(&size, file.data() + at + 4, 4);
        if (file.compare(at, 4, "data") == 0 && at + 8 + size <= file.size()) {
            samples.resize(size / 2);
            std::memcpy(samples.data(), file.data() + at + 8, samples.size() * 2);
            return true;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

class StartedEngine {
public:
    // policyExtra is merged over the base policy (top-level keys replace).
    // beforeStart runs once the policy is set, just before the start (seams that must be in place
    // before the engine runs, such as its clock).
    explicit StartedEngine(const TemporaryDirectory& dir, const nlohmann::json& policyExtra = nlohmann::json::object(),
                           const std::function<void(Engine&)>& beforeStart = nullptr)
    {
        engine = std::make_unique<Engine>();
        EXPECT_TRUE(engine->performInitialization());
        engine->setUserIdentity("{}");
        nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"internals", {{"watchdog", {{"enabled", false}}}, {"housekeeperIntervalMs", 3600000}}},
            {"audio", {{"hardwareEnabled", false}}},
            {"database", {{"type", 2}}},
            {"timelines", {{"enabled", false}}}};
        policy.update(policyExtra);
        EXPECT_TRUE(engine->setPolicy(policy.dump().c_str()));
        engine->setGroupNotificationSubscriber(&subscriber);
        if (beforeStart)
            beforeStart(*engine);
        EXPECT_TRUE(engine->start());
    }
    ~StartedEngine()
    {
        engine->stop();
        engine->performCleanup();
    }

    // Runs until the main queue has nothing left (events post further tasks).
    void drain() { drainQueue(engine->getMainQueue()); }

    void onMainQueue(const std::function<void()>& work)
    {
        ASSERT_TRUE(engine->getMainQueue()->submitAndWait("test", work));
    }

    // Creates the group and returns it held; null (with a test failure) when creation failed.
    RefPtr<Group> create(const nlohmann::json& config)
    {
        engine->createGroup(config.dump().c_str());
        drain();
        RefPtr<Group> group;
        onMainQueue([&] { group = RefPtr<Group>(engine->getGroup(config.at("id").get<std::string>())); });
        EXPECT_TRUE(group) << config.dump();
        subscriber.clear();
        return group;
    }

    std::unique_ptr<Engine> engine;
    EngineEventTesting::RecordingSubscriber subscriber;
};

} // namespace GroupEngineTesting
