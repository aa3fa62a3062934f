// Events a host adds to a group's timeline, at the group: what its log shows of event JSON that does
// not read, with the group's clock the test's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/groups/Group.hpp"
#include "engine/timeline/TimelineEventJson.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace GroupTimelineEventTests {

namespace {

using GroupEngineTesting::StartedEngine;

TEST(GroupTimelineEvent, UnreadableEventJsonLinesAreHeldBackPerKindAndCounted)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    ManualClock clock;
    StartedEngine t(dir,
                    {{"timelines", {{"storageRoot", dir.path("timelines")}, {"disableSigningAndVerification", true}}}});
    nlohmann::json config = GroupEngineTesting::recorderGroup("notes");
    config["timeline"] = {{"enabled", true}};
    RefPtr<Group> group = t.create(config);
    ASSERT_TRUE(group);
    t.onMainQueue([&] { group->setClockForTesting(&clock); });
    const auto add = [&](const std::string& json) {
        t.onMainQueue(
            [&] { EXPECT_TRUE(group->addTimelineEvent(TimelineEventJson::read(json), nullptr, 0, std::string())); });
    };
    const auto dropped = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : log.logger.texts(ILogger::levelWarning, "Group"))
            if (line.rfind("addTimelineEvent 'notes': event JSON dropped (", 0) == 0)
                lines.push_back(line);
        return lines;
    };

    // A host repeating the call is heard of once an interval; another kind of fault has its own line.
    add("{");
    add("[1,");
    add(R"({"fine":true})");
    add("\xFF");
    add("{");
    ASSERT_EQ(2u, dropped().size());
    EXPECT_EQ("addTimelineEvent 'notes': event JSON dropped (not valid JSON at offset 1) - the event is saved "
              "without it",
              dropped()[0]);
    EXPECT_EQ("addTimelineEvent 'notes': event JSON dropped (not UTF-8 at offset 0) - the event is saved without it",
              dropped()[1]);

    // The next line once the interval has passed says how many were held back.
    clock += LogThrottle::defaultIntervalMs;
    add("{");
    ASSERT_EQ(3u, dropped().size());
    EXPECT_NE(std::string::npos, dropped()[2].find(" - the event is saved without it (2 similar lines held back)"))
        << dropped()[2];
    group.reset();
}

} // namespace

} // namespace GroupTimelineEventTests
