// The fixture of the interface tests that drive the real engine through the exported functions:
// each starts from a process that never set the library up, with the library's lines captured, a
// folder of its own, and the ways its tests set the engine up and join a group.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel.h"
#include "shared/logging/Logger.hpp"
#include "tests/engine/api/HostEventLog.hpp"
#include "tests/engine/api/LibraryTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace LibraryTestSupport {

class LibraryTest : public ::testing::Test {
protected:
    static constexpr std::chrono::milliseconds patience{30000};

    // A derived SetUp calls this first, in ASSERT_NO_FATAL_FAILURE.
    void SetUp() override
    {
        returnToNeverSetUp();
        ASSERT_TRUE(ostrelWin32LibraryInit());
        setLogger(&capture);
    }
    void TearDown() override
    {
        ostrelShutdown();
        setLogger(nullptr);
    }

    // A policy on the loopback interface with the test identity and the test's folder, and what
    // more is given (its sections replace the base's).
    nlohmann::json loopbackPolicy(const nlohmann::json& more) const
    {
        nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"networking", {{"defaultNic", "lo"}}},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}}};
        policy.update(more);
        return policy;
    }

    // Sets the engine up with the policy and the mission and starts it, its events going to the
    // host event log. Called in ASSERT_NO_FATAL_FAILURE.
    void start(const nlohmann::json& policy, const char* mission = "{}")
    {
        ASSERT_EQ(0, HostEventLog::install());
        ASSERT_EQ(0, ostrelInitialize(policy.dump().c_str(), mission, nullptr));
        ASSERT_EQ(0, ostrelStart());
    }

    // A joined audio group without a network path, recording or not.
    void joinedGroup(const std::string& id, bool timeline)
    {
        const nlohmann::json group = {{"id", id},
                                      {"type", 1},
                                      {"audio", {{"enabled", false}}},
                                      {"txAudio", {{"encoder", 1}}},
                                      {"appTransport", {{"enabled", true}, {"id", "blackhole"}}},
                                      {"timeline", {{"enabled", timeline}}}};
        ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
        ASSERT_EQ(0, ostrelJoinGroup(id.c_str()));
        ASSERT_TRUE(eventually([&] { return HostEventLog::count("joined", id) == 1; }, patience));
    }

    TemporaryDirectory dir;
    CapturingLogger capture;
};

} // namespace LibraryTestSupport
