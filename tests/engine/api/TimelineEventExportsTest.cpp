// Events the host adds to a group's timeline, through the exported functions and the real engine:
// what the host adds is saved like a recording (its row, its file) and found again by a query.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/InterfaceServices.hpp"
#include "engine/core/Engine.hpp"
#include "ostrel.h"
#include "shared/logging/ILogger.hpp"
#include "tests/engine/api/HostEventLog.hpp"
#include "tests/engine/api/LibraryTestFixture.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"

// g++ names the sanitizer a file is built with by a macro, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TIMELINE_EVENT_TEST_FREE_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TIMELINE_EVENT_TEST_FREE_HOOKS 1
#endif
#endif
#ifdef TIMELINE_EVENT_TEST_FREE_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace TimelineEventExportsTests {

namespace {

#ifdef TIMELINE_EVENT_TEST_FREE_HOOKS
// What one thread frees while it is watched, counted by the sanitizer's allocator: a parsed JSON
// tree costs a block per string or container when it is freed, and a block the size of each array
// of values, with time in proportion; a queue that only moves texts frees a few blocks.
struct ThreadFrees {
    static inline std::atomic<pthread_t> thread{};
    static inline std::atomic<bool> watching{false};
    static inline std::atomic<uint64_t> blocks{0};
    static inline std::atomic<uint64_t> bytes{0};

    static bool install()
    {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
        return installed;
    }
    static void watch(bool on)
    {
        blocks = 0;
        bytes = 0;
        watching = on;
    }

private:
    static void onMalloc(const volatile void*, size_t) {}
    static void onFree(const volatile void* block)
    {
        if (!watching.load(std::memory_order_relaxed) || pthread_equal(pthread_self(), thread.load()) == 0)
            return;
        blocks.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(__sanitizer_get_allocated_size(block), std::memory_order_relaxed);
    }
};
#endif

class TimelineEventExportsTest : public LibraryTestSupport::LibraryTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LibraryTest::SetUp());
        capture.setLevel(ILogger::levelDebug);
        const nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"audio", {{"hardwareEnabled", false}}},
            {"timelines", {{"storageRoot", dir.path("timelines")}, {"disableSigningAndVerification", true}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}}};
        ASSERT_NO_FATAL_FAILURE(start(policy));
    }
    // The events a query of the group's timeline lists (the last report, once one has come).
    nlohmann::json listed(const std::string& id)
    {
        const size_t before = HostEventLog::count("timelineReport", id);
        EXPECT_EQ(0, ostrelQueryGroupTimeline(id.c_str(), "{}"));
        EXPECT_TRUE(eventually([&] { return HostEventLog::count("timelineReport", id) > before; }, patience));
        const std::vector<HostEventLog::Event> reports = HostEventLog::named("timelineReport", id);
        if (reports.empty())
            return nlohmann::json::array();
        const nlohmann::json report = nlohmann::json::parse(reports.back().json);
        EXPECT_TRUE(report.value("success", false)) << report.dump();
        return report.value("events", nlohmann::json::array());
    }
};

TEST_F(TimelineEventExportsTest, AddedEventIsSavedWithItsAttachmentAndListedByAQuery)
{
    joinedGroup("notes", true);
    const uint8_t attachment[] = {0x01, 0xAB, 0x00};
    ASSERT_EQ(0, ostrelAddGroupTimelineEvent("notes", R"({"alias":"NOTE","type":3})", attachment, sizeof attachment));

    // The row is written by the saver's worker: ask until it is there.
    nlohmann::json events;
    ASSERT_TRUE(eventually([&] { return (events = listed("notes")).size() == 1; }, patience)) << events.dump();
    const nlohmann::json& event = events[0];
    EXPECT_EQ(3, event.value("type", 0));
    EXPECT_EQ(0, event.value("direction", -1));
    EXPECT_FALSE(event.contains("inProgress"));
    EXPECT_NE(0u, event.value("ended", uint64_t(0)));
    EXPECT_EQ((nlohmann::json{{"alias", "NOTE"}, {"type", 3}}), event["jsonAttachment"]);
    EXPECT_EQ("01AB00", event.value("blobAttachment", std::string()));

    // The file its row names holds the same event, attachment included.
    const std::string uri = event.value("uri", std::string());
    ASSERT_EQ(0u, uri.rfind("file://", 0)) << uri;
    std::ifstream file(uri.substr(7));
    ASSERT_TRUE(file.is_open()) << uri;
    std::stringstream text;
    text << file.rdbuf();
    const nlohmann::json saved = nlohmann::json::parse(text.str())["ostrelEvent"];
    EXPECT_EQ(event.value("id", std::string("?")), saved.value("id", std::string()));
    EXPECT_EQ("01AB00", saved.value("blobAttachment", std::string()));
    EXPECT_EQ(event["jsonAttachment"], saved["jsonAttachment"]);

    // The host hears of it as a timeline event that ended.
    ASSERT_TRUE(eventually([] { return HostEventLog::count("timelineEventEnded", "notes") == 1; }, patience));

    // Without an attachment the event carries none.
    ASSERT_EQ(0, ostrelAddGroupTimelineEvent("notes", R"({"n":2})", nullptr, 0));
    ASSERT_TRUE(eventually([&] { return (events = listed("notes")).size() == 2; }, patience)) << events.dump();
    size_t withoutAttachment = 0;
    for (const nlohmann::json& each : events)
        withoutAttachment += each.contains("blobAttachment") ? 0 : 1;
    EXPECT_EQ(1u, withoutAttachment);
}

// Event JSON is read off the main queue and bounded: a text over 1 MiB, however large, is refused
// before anything is copied or queued; one of exactly 1 MiB is saved whole.
TEST_F(TimelineEventExportsTest, EventJsonOverTheLimitIsRefusedAndOneAtItIsSaved)
{
    joinedGroup("long-json", true);
    constexpr size_t limit = 1024u * 1024u;
    // One text, cut shorter for each size: the largest is 200 MiB, and no copy of it is made.
    std::string text(size_t(200) * 1024 * 1024, 'x');
    for (const size_t size : {text.size(), size_t(64) * 1024 * 1024, limit + 1}) {
        text.resize(size);
        for (const auto call : {&ostrelAddGroupTimelineEvent, &ostrelUpdateGroupTimelineEvent})
            EXPECT_EQ(-1, call("long-json", text.c_str(), nullptr, 0)) << size;
        const std::string line =
            "event JSON of " + std::to_string(size) + " bytes is over the limit of " + std::to_string(limit);
        EXPECT_EQ(
            1, capture.count(ILogger::levelError, "====OstrelInterface====", "ostrelAddGroupTimelineEvent: " + line));
        EXPECT_EQ(1, capture.count(ILogger::levelError,
                                   "====OstrelInterface====", "ostrelUpdateGroupTimelineEvent: " + line));
    }
    text = std::string();

    // {"s":"aaa..."} of exactly the limit.
    const std::string atLimit = R"({"s":")" + std::string(limit - 8, 'a') + R"("})";
    ASSERT_EQ(limit, atLimit.size());
    ASSERT_EQ(0, ostrelAddGroupTimelineEvent("long-json", atLimit.c_str(), nullptr, 0));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("timelineEventEnded", "long-json") == 1; }, patience));
    const nlohmann::json ended = nlohmann::json::parse(HostEventLog::named("timelineEventEnded", "long-json")[0].json);
    EXPECT_EQ(limit - 8, ended["jsonAttachment"].value("s", std::string()).size());
}

// A host's event JSON is parsed, written out and its tree freed off "engineMainQ": what the main
// queue frees for an event of 1 MiB does not grow with the values it holds, whether they sit in one
// block (half a million numbers) or a block each (350,000 strings).
TEST_F(TimelineEventExportsTest, AnEventsParsedJsonIsFreedOffTheMainQueue)
{
#ifndef TIMELINE_EVENT_TEST_FREE_HOOKS
    GTEST_SKIP() << "counts frees with the sanitizer allocator's hooks";
#else
    ASSERT_TRUE(ThreadFrees::install());
    joinedGroup("large-json", true);
    TaskExecutor* mainQueue = getInterfaceEngine()->getMainQueue();
    ASSERT_TRUE(mainQueue->submitAndWait("whichThread", [] { ThreadFrees::thread = pthread_self(); }));
    constexpr size_t limit = 1024u * 1024u;
    const auto arrayOf = [&](const std::string& element) {
        std::string text = "[" + element;
        while (text.size() + element.size() + 2 <= limit)
            text += "," + element;
        return text + "]";
    };
    const struct {
        const char* what;
        std::string json;
    } cases[] = {{"numbers", arrayOf("1")}, {"strings", arrayOf("\"\"")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.json.size(), limit);
        const size_t ended = HostEventLog::count("timelineEventEnded", "large-json");
        ThreadFrees::watch(true);
        ASSERT_EQ(0, ostrelAddGroupTimelineEvent("large-json", c.json.c_str(), nullptr, 0));
        ASSERT_TRUE(eventually(
            [&] {
                uint64_t inProgress = 1;
                ostrelGetTimelineSaveActivity(&inProgress, nullptr);
                return inProgress == 0 && HostEventLog::count("timelineEventEnded", "large-json") == ended + 1;
            },
            patience));
        // Whatever the main queue still had of the event has run.
        ASSERT_TRUE(mainQueue->submitAndWait("drained", [] {}));
        ThreadFrees::watching = false;
        // A few copies of the text (the event written out for its file, its row and the host's
        // report, each grown as it is written) but neither the tree's blocks nor its arrays.
        EXPECT_LT(ThreadFrees::blocks.load(), 2000u);
        EXPECT_LT(ThreadFrees::bytes.load(), 16 * limit);
    }
    const nlohmann::json last = nlohmann::json::parse(HostEventLog::named("timelineEventEnded", "large-json")[1].json);
    EXPECT_EQ(nlohmann::json::parse(cases[1].json), last["jsonAttachment"]);
#endif
}

// Event JSON of 1 MiB that is an array of empty objects (about 349,000 of them) reads in the time
// its bytes take: the event ends, a small one added after it ends too, and the library shuts down
// right after. Read at the square of its length, it held "apiCallQ" for hours and the stop with it.
TEST_F(TimelineEventExportsTest, MebibyteOfEmptyObjectsEndsAndTheLibraryShutsDownRightAfter)
{
    joinedGroup("wide", true);
    constexpr size_t limit = 1024u * 1024u;
    std::string wide = "[{}";
    while (wide.size() + 3 + 1 <= limit)
        wide += ",{}";
    wide += ']';
    const size_t objects = (wide.size() - 1) / 3;
    ASSERT_EQ(0, ostrelAddGroupTimelineEvent("wide", wide.c_str(), nullptr, 0));
    ASSERT_EQ(0, ostrelAddGroupTimelineEvent("wide", R"({"after":1})", nullptr, 0));

    ASSERT_TRUE(eventually([] { return HostEventLog::count("timelineEventEnded", "wide") == 2; }, patience));
    std::vector<nlohmann::json> attachments;
    for (const HostEventLog::Event& event : HostEventLog::named("timelineEventEnded", "wide"))
        attachments.push_back(nlohmann::json::parse(event.json)["jsonAttachment"]);
    ASSERT_EQ(2u, attachments.size());
    if (attachments[0].is_object())
        std::swap(attachments[0], attachments[1]);
    ASSERT_TRUE(attachments[0].is_array());
    EXPECT_EQ(objects, attachments[0].size());
    EXPECT_EQ((nlohmann::json{{"after", 1}}), attachments[1]);
    EXPECT_EQ(0, ostrelShutdown());
}

TEST_F(TimelineEventExportsTest, AttachmentOverTheLimitIsRefusedAndOneUnderItIsSavedOffTheMainQueue)
{
    joinedGroup("large", true);
    constexpr size_t limit = 4u * 1024u * 1024u;
    for (const size_t size : {size_t(64) * 1024 * 1024, limit + 1}) {
        const std::vector<uint8_t> refused(size, 0x5A);
        EXPECT_EQ(-1, ostrelAddGroupTimelineEvent("large", "{}", refused.data(), refused.size())) << size;
        EXPECT_EQ(1, capture.count(ILogger::levelError, "====OstrelInterface====",
                                   "ostrelAddGroupTimelineEvent: an attachment of " + std::to_string(size)
                                       + " bytes is over the limit of " + std::to_string(limit)));
    }
    EXPECT_EQ(-1, ostrelUpdateGroupTimelineEvent("large", "{}", std::vector<uint8_t>(limit + 1).data(), limit + 1));

    std::vector<uint8_t> attachment(limit);
    for (size_t i = 0; i < attachment.size(); ++i)
        attachment[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(0, ostrelAddGroupTimelineEvent("large", R"({"n":1})", attachment.data(), attachment.size()));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("timelineEventEnded", "large") == 1; }, patience));
    const nlohmann::json ended = nlohmann::json::parse(HostEventLog::named("timelineEventEnded", "large")[0].json);
    const std::string hex = ended.value("blobAttachment", std::string());
    ASSERT_EQ(2 * limit, hex.size());
    EXPECT_EQ("00070E151C", hex.substr(0, 10));
    EXPECT_EQ("E4EBF2F9", hex.substr(hex.size() - 8));

    // Its file is written by a save worker, never by the engine's main queue.
    std::vector<CapturedLine> saved;
    ASSERT_TRUE(eventually(
        [&] {
            saved.clear();
            for (const CapturedLine& line : capture.lines()) {
                if (line.tag == "TimelineEvent" && line.text.find(" saved to ") != std::string::npos)
                    saved.push_back(line);
            }
            return !saved.empty();
        },
        patience));
    ASSERT_EQ(1u, saved.size());
    EXPECT_EQ(0u, saved[0].thread.rfind("timelineSave", 0)) << saved[0].thread;
    EXPECT_EQ(1u, HostEventLog::count("timelineEventEnded", "large"));
}

TEST_F(TimelineEventExportsTest, EventJsonThatDoesNotReadIsLeftOutWithAWarningThatSaysWhy)
{
    joinedGroup("notes", true);
    const struct {
        std::string json;
        std::string why;
    } cases[] = {
        {R"({"alias":)", "not valid JSON at offset 9"},
        {"{\"alias\":\"\xFF\"}", "not UTF-8 at offset 10"},
        {std::string(600, '[') + std::string(600, ']'), "JSON nested more than 512 levels deep"},
    };
    for (const auto& c : cases)
        ASSERT_EQ(0, ostrelAddGroupTimelineEvent("notes", c.json.c_str(), nullptr, 0)) << c.why;

    // Each event is saved all the same, without the JSON.
    nlohmann::json events;
    ASSERT_TRUE(eventually([&] { return (events = listed("notes")).size() == 3; }, patience)) << events.dump();
    for (const nlohmann::json& event : events)
        EXPECT_FALSE(event.contains("jsonAttachment")) << event.dump();
    const std::vector<std::string> warnings = capture.texts(ILogger::levelWarning, "Group");
    for (const auto& c : cases) {
        size_t found = 0;
        for (const std::string& line : warnings)
            found += line.rfind("addTimelineEvent 'notes': event JSON dropped (" + c.why, 0) == 0 ? 1 : 0;
        EXPECT_EQ(1u, found) << c.why;
    }
}

TEST_F(TimelineEventExportsTest, GroupWithoutATimelineAddsNothingAndReportsNoError)
{
    joinedGroup("plain", false);
    ASSERT_EQ(0, ostrelAddGroupTimelineEvent("plain", R"({"alias":"NOTE","type":3})", nullptr, 0));
    // The request has run once the engine has logged it on its queue.
    ASSERT_TRUE(
        eventually([&] { return capture.count(ILogger::levelDebug, "Group", "addTimelineEvent") == 1; }, patience));
    EXPECT_TRUE(capture.texts(ILogger::levelError, "Group").empty());
    EXPECT_EQ(0u, HostEventLog::count("timelineEventEnded", "plain"));
}

TEST_F(TimelineEventExportsTest, ChangingOrDeletingAnAddedEventIsRefusedWithAnError)
{
    joinedGroup("notes", true);
    ASSERT_EQ(0, ostrelUpdateGroupTimelineEvent("notes", R"({"id":"x"})", nullptr, 0));
    ASSERT_EQ(0, ostrelDeleteGroupTimelineEvent("notes", "x"));
    ASSERT_TRUE(eventually(
        [&] {
            return capture.count(ILogger::levelError, "Group", "updateTimelineEvent is not supported at this time") == 1
                   && capture.count(ILogger::levelError, "Group", "deleteimelineEvent is not supported at this time")
                          == 1;
        },
        patience));
}

} // namespace

} // namespace TimelineEventExportsTests
