// An engine for the audio entity tests: initialised and given a policy (internal format as asked,
// watchdog off), not started, so its main queue runs tasks and its pools and codec table serve.
#pragma once

#include "engine/core/Engine.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

class AudioTestEngine {
public:
    explicit AudioTestEngine(int internalRate = 16000, int internalChannels = 2)
    {
        EXPECT_TRUE(engine.performInitialization());
        engine.setWaveDeviceSourceForTesting([](bool) { return std::vector<AudioUtils::WaveDevice>{}; });
        engine.setUserIdentity("{}");
        nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"timelines", {{"disableSigningAndVerification", true}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}},
            {"audio", {{"internalRate", internalRate}, {"internalChannels", internalChannels}}}};
        EXPECT_TRUE(engine.setPolicy(policy.dump().c_str()));
    }
    ~AudioTestEngine()
    {
        engine.stop();
        engine.performCleanup();
    }

    // Waits until every task queued on "engineMainQ" before this call has run.
    void drain()
    {
        ASSERT_TRUE(engine.getMainQueue()->submitAndWait("drain", [] {}));
    }
    // Runs f on "engineMainQ" and waits for it.
    template <class F> void onMainQueue(F f)
    {
        ASSERT_TRUE(engine.getMainQueue()->submitAndWait("test", [&] { f(); }));
    }

    TemporaryDirectory dir;
    Engine engine;
};
