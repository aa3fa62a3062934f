/*
 * Checks what a running engine does when a group is given new audio devices. Both tests start an
 * engine, create a group, pass reconfigureGroup a JSON text and drain the engine before looking at
 * the result. The first runs a table of refused, tolerated and accepted changes and compares the
 * event and error lines; the second looks at the speaker object itself and its use count, which it
 * reads on the main queue.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/AudioOutput.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace GroupReconfigureTests {

using GroupEngineTesting::StartedEngine;

namespace {

// An id of -1 stands for no device. The result is incomplete until the caller adds the group's id
// and type.
nlohmann::json devices(bool txAudio, int inputId, int outputId)
{
    return {{"txAudio", {{"enabled", txAudio}}}, {"audio", {{"inputId", inputId}, {"outputId", outputId}}}};
}

// Only the audio devices can change, only on audio groups with audio on. No device is registered
// here, so a new speaker fails and a new microphone is tolerated.
TEST(GroupReconfigure, OutcomesByGroupKindAudioSettingAndDevice)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    // Audio is on in the group but neither device is set, so the policy switch alone can cause the
    // -8 below, and the other cases get as far as creating devices.
    nlohmann::json speakerless = GroupEngineTesting::rawGroup("S1", 1);
    speakerless["audio"] = {{"enabled", true}, {"inputId", -1}, {"outputId", -1}};
    speakerless["txAudio"] = {{"enabled", false}};
    struct Case {
        const char* name;
        bool policyAudio;
        nlohmann::json group;
        nlohmann::json next;
        int status;
        std::vector<std::string> errors; // the group's error lines
    };
    // Status 1 is success even if an error line was logged. A microphone counts only with txAudio
    // on: input 3 is ignored with it off, yet gives -8 with it on when the group's audio is off.
    // In the last case both devices fail, the microphone's line comes first, and the speaker alone
    // decides the -5.
    const Case cases[] = {
        {"nothing to change", true, GroupEngineTesting::rawGroup("R1"), devices(false, -1, -1), 1, {}},
        {"raw group, microphone",
         true,
         GroupEngineTesting::rawGroup("R1"),
         devices(true, 2, -1),
         -9,
         {"reconfigure: cannot change audio device for a non-audio group"}},
        {"raw group, speaker",
         true,
         GroupEngineTesting::rawGroup("R1"),
         devices(false, -1, 0),
         -9,
         {"reconfigure: cannot change audio device for a non-audio group"}},
        {"microphone off when not transmitting audio",
         true,
         GroupEngineTesting::recorderGroup("A1"),
         devices(false, 3, -1),
         1,
         {}},
        {"group audio off, microphone",
         true,
         GroupEngineTesting::recorderGroup("A1"),
         devices(true, 3, -1),
         -8,
         {"reconfigure: cannot change audio device due to audio enablement"}},
        {"group audio off, speaker",
         true,
         GroupEngineTesting::recorderGroup("A1"),
         devices(false, -1, 1),
         -8,
         {"reconfigure: cannot change audio device due to audio enablement"}},
        {"policy audio off",
         false,
         speakerless,
         devices(false, -1, 1),
         -8,
         {"reconfigure: cannot change audio device due to audio enablement"}},
        {"microphone not made: tolerated",
         true,
         speakerless,
         devices(true, 3, -1),
         1,
         {"reconfigure: cannot create an input instance for device 3"}},
        {"speaker not made",
         true,
         speakerless,
         devices(true, 3, 2),
         -5,
         {"reconfigure: cannot create an input instance for device 3",
          "reconfigure: cannot create an output instance for device 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case keeps events and devices of earlier cases out of the
        // comparison.
        StartedEngine t(dir, {{"audio", {{"enabled", c.policyAudio}, {"hardwareEnabled", false}}}});
        const std::string id = c.group.at("id");
        ASSERT_TRUE(t.create(c.group));
        // Drops what starting and creating logged, so that only lines from the reconfiguration are
        // compared.
        log.logger.clear();
        nlohmann::json next = c.next;
        next["id"] = id;
        next["type"] = c.group.at("type");
        t.engine->reconfigureGroup(id.c_str(), next.dump().c_str());
        t.drain();
        // The event is compared as text, which works because nlohmann::json keeps object keys
        // sorted: the last case expects {"groupReconfigurationDetail":{"id":"S1","status":-5}}.
        const nlohmann::json detail = {{"groupReconfigurationDetail", {{"id", id}, {"status", c.status}}}};
        const std::string event = c.status == 1 ? "onGroupReconfigured" : "onGroupReconfigurationFailed";
        EXPECT_EQ(t.subscriber.events(), std::vector<std::string>{event + "|" + id + "|" + detail.dump()});
        const std::vector<std::string> errors = log.logger.texts(ILogger::levelError, "Group");
        EXPECT_EQ(errors, c.errors);
    }
}

// A speaker reconfigured onto the same device is the same shared speaker with the same one use:
// the old use is given back as the new one is taken.
TEST(GroupReconfigure, ANewSpeakerReplacesTheOldOneUseForUse)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    StartedEngine t(dir);
    // Stays -1 if no descriptor matches, and the assertion after the loop then ends the test.
    int32_t virtualOutput = -1;
    for (const auto& descriptor : t.engine->getAudioDeviceDescriptors()) {
        if (descriptor.name == "76964560-4910-4523-9F06-0CA9ADCB7490")
            virtualOutput = descriptor.deviceId;
    }
    ASSERT_GT(virtualOutput, 0);
    nlohmann::json config = GroupEngineTesting::recorderGroup("V");
    config["audio"] = {{"enabled", true}, {"inputId", -1}, {"outputId", virtualOutput}};
    RefPtr<Group> group = t.create(config);
    ASSERT_TRUE(group);
    // This reference keeps the speaker readable after the group is deleted. It is not a use, so
    // the count below is still 1.
    RefPtr<AudioOutput> speaker;
    t.onMainQueue([&] { speaker = RefPtr<AudioOutput>(group->getAudioOutput()); });
    ASSERT_TRUE(speaker);
    // The second round replaces a speaker that a reconfiguration set, not creation; a use left
    // behind each time would show as 2, then 3.
    for (int round = 0; round < 2; ++round) {
        nlohmann::json next = devices(false, -1, virtualOutput);
        next["id"] = "V";
        next["type"] = 1;
        t.engine->reconfigureGroup("V", next.dump().c_str());
        t.drain();
        t.onMainQueue([&] {
            EXPECT_EQ(speaker.get(), group->getAudioOutput());
            EXPECT_EQ(1, speaker->useCount());
        });
    }
    t.engine->deleteGroup("V");
    t.drain();
    // The test still holds the group here, so the use must be given back by the deletion, not by
    // the group's destruction.
    t.onMainQueue([&] { EXPECT_EQ(0, speaker->useCount()); });
}

} // namespace

} // namespace GroupReconfigureTests
