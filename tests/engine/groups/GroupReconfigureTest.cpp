#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

using GroupEngineTesting::StartedEngine;

namespace {

nlohmann::json devices(bool txAudio, int inputId, int outputId)
{
    return {{"txAudio", {{"enabled", txAudio}}}, {"audio", {{"inputId", inputId}, {"outputId", outputId}}}};
}

// Only the audio devices can change, only on audio groups with audio on; groups here get no
// shared devices, so a new speaker fails and a new microphone is tolerated.
TEST(GroupReconfigure, OutcomesByGroupKindAudioSettingAndDevice)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    nlohmann::json speakerless = GroupEngineTesting::rawGroup("S1", 1);
    speakerless["audio"] = {{"enabled", true}, {"inputId", -1}, {"outputId", -1}};
    speakerless["txAudio"] = {{"enabled", false}};
    struct Case {
        const char* name;
        bool policyAudio;
        nlohmann::json group;
        nlohmann::json next;
        int status;
        std::vector<std::string> errors;  // the group's error lines
    };
    const Case cases[] = {
        {"nothing to change", true, GroupEngineTesting::rawGroup("R1"), devices(false, -1, -1), 1, {}},
        {"raw group, microphone", true, GroupEngineTesting::rawGroup("R1"), devices(true, 2, -1), -9,
         {"reconfigure: cannot change audio device for a non-audio group"}},
        {"raw group, speaker", true, GroupEngineTesting::rawGroup("R1"), devices(false, -1, 0), -9,
         {"reconfigure: cannot change audio device for a non-audio group"}},
        {"microphone off when not transmitting audio", true, GroupEngineTesting::recorderGroup("A1"),
         devices(false, 3, -1), 1, {}},
        {"group audio off, microphone", true, GroupEngineTesting::recorderGroup("A1"), devices(true, 3, -1), -8,
         {"reconfigure: cannot change audio device due to audio enablement"}},
        {"group audio off, speaker", true, GroupEngineTesting::recorderGroup("A1"), devices(false, -1, 1), -8,
         {"reconfigure: cannot change audio device due to audio enablement"}},
        {"policy audio off", false, speakerless, devices(false, -1, 1), -8,
         {"reconfigure: cannot change audio device due to audio enablement"}},
        {"microphone not made: tolerated", true, speakerless, devices(true, 3, -1), 1,
         {"reconfigure: cannot create an input instance for device 3"}},
        {"speaker not made", true, speakerless, devices(true, 3, 2), -5,
         {"reconfigure: cannot create an input instance for device 3",
          "reconfigure: cannot create an output instance for device 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartedEngine t(dir, {{"audio", {{"enabled", c.policyAudio}, {"hardwareEnabled", false}}}});
        const std::string id = c.group.at("id");
        ASSERT_TRUE(t.create(c.group));
        log.logger.clear();
        nlohmann::json next = c.next;
        next["id"] = id;
        next["type"] = c.group.at("type");
        t.engine->reconfigureGroup(id.c_str(), next.dump().c_str());
        t.drain();
        const nlohmann::json detail = {{"groupReconfigurationDetail", {{"id", id}, {"status", c.status}}}};
        const std::string event = c.status == 1 ? "onGroupReconfigured" : "onGroupReconfigurationFailed";
        EXPECT_EQ(t.subscriber.events(), std::vector<std::string>{event + "|" + id + "|" + detail.dump()});
        const std::vector<std::string> errors = log.logger.texts(ILogger::levelError, "Group");
        EXPECT_EQ(errors, c.errors);
    }
}

}  // namespace
