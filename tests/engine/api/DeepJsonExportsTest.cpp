// A host's text nested 100,000 levels deep, handed to every export that takes JSON, with the real
// engine behind them: each export refuses the text with its documented answer (a result code, a
// failure event or a line) and the engine goes on serving. Copying or writing such a tree recurses
// once per level, so a text that got past the parser would end the process on a thread's stack.
// A megabyte text, quoted in the line that refuses it, costs the log a short line all the same.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel.h"
#include "tests/engine/api/LibraryTestFixture.hpp"
#include "tests/engine/api/LibraryTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"

namespace DeepJsonExportsTests {

namespace {

// Calls the exported functions on a real library and judges each call twice: by the value it
// returns at once, and by what turns up later in the shared events list or the captured log.
// engineRows() is the table of exports. The first test runs it once per shape from deepShapes(),
// making every call before it waits for any refusal. The callback lambdas capture nothing, so what
// they see passes through one file-wide object under its mutex. The second test compares whole log
// lines instead.
constexpr int depth = 100000;
// A valid payload with its true length passed beside it, so the JSON text is the only odd argument
// in the rows that use it.
const uint8_t threeBytes[] = {1, 2, 3};
// Not named patience: the fixture's own, shorter, would stand for it inside the tests.
constexpr std::chrono::seconds deepJsonPatience(60);

// What the host's callbacks saw: "event|id|extra".
struct Events {
    // Guards seen, which callbacks fill while the test thread polls has().
    std::mutex mutex;
    std::vector<std::string> seen;
    // Copies all three texts into one string, so nothing depends on the pointers after the
    // callback returns. Null becomes "", as building a std::string from a null pointer is
    // undefined.
    void add(const char* name, const char* id, const char* extra)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::string(name) + "|" + (id != nullptr ? id : "") + "|" + (extra != nullptr ? extra : ""));
    }
    // Matches any part of an entry. The closing bar in "onGroupCreated|A|" matters: without it a
    // group called "AB" would match too.
    bool has(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& event : seen) {
            if (event.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.clear();
    }
};
// At namespace scope because a lambda without captures can reach it there. It outlives each test,
// so SetUp() has to empty it.
Events events;

// Spells the event once: #name turns the member's name into the recorded text, so the table and
// the expected strings cannot drift apart.
#define DEEP_JSON_EVENT(name) [](const char* id, const char* extra) { events.add(#name, id, extra); }

// A row in engineRows() can wait only for events entered here; for any other, the wait would run
// out its full patience and fail.
OstrelEventCallbacks callbacks()
{
    OstrelEventCallbacks table{};
    table.onGroupCreated = DEEP_JSON_EVENT(onGroupCreated);
    table.onGroupCreateFailed = DEEP_JSON_EVENT(onGroupCreateFailed);
    table.onGroupReconfigurationFailed = DEEP_JSON_EVENT(onGroupReconfigurationFailed);
    table.onGroupBlobSendFailed = DEEP_JSON_EVENT(onGroupBlobSendFailed);
    table.onGroupRawSent = DEEP_JSON_EVENT(onGroupRawSent);
    table.onGroupRawSendFailed = DEEP_JSON_EVENT(onGroupRawSendFailed);
    table.onGroupRtpSendFailed = DEEP_JSON_EVENT(onGroupRtpSendFailed);
    table.onGroupTimelineReportFailed = DEEP_JSON_EVENT(onGroupTimelineReportFailed);
    table.onBridgeCreateFailed = DEEP_JSON_EVENT(onBridgeCreateFailed);
    return table;
}

// Text exports answer "" for what they cannot use; read here as -4.
int textAnswer(const char* text)
{
    // Null is tested before the text is read: null and "" both give -4, while "abc" gives 0.
    return text != nullptr && *text != '\0' ? 0 : -4;
}

struct Shape {
    const char* name;
    // Owned here, and handed to the exports as c_str(), so the shapes must outlive the calls.
    std::string text;
};

// Both texts are well-formed JSON, which leaves depth as the reason to refuse them. At a depth of
// 2 they would be [[]] and {"a":{"a":1}}; at full depth they take 200,000 and 600,001 bytes.
std::vector<Shape> deepShapes()
{
    std::string objects;
    for (int i = 0; i < depth; ++i)
        objects += "{\"a\":";
    // The innermost "a": needs a value, hence the 1 before the closing braces. The arrays need
    // none, since [] is complete.
    objects += "1" + std::string(depth, '}');
    return {{"arrays", std::string(depth, '[') + std::string(depth, ']')}, {"objects", objects}};
}

// One export given the deep text: its answer, and the event (a piece of "event|id|extra") or line
// (a piece of its text) that says it refused the text; null where it refuses silently. The sends'
// own line is held back by its throttle on the second shape: their events say it instead.
struct Row {
    const char* name;
    // Hides the differing argument lists, so that one loop can call every export with just the
    // text.
    std::function<int(const char*)> call;
    // The value returned at once. Many rows expect 0 although the text is refused, so 0 alone says
    // nothing about the text.
    int result;
    const char* event;
    const char* line;
};

// The rows name groups A, P and R, which the test must have created first; otherwise a refusal
// could be about the group and not the text.
std::vector<Row> engineRows()
{
    // Static because the rows are called after this function has returned, and because a lambda
    // can use it without capturing it.
    static int reserved = 0;
    // A row with neither event nor line is checked by its result alone. The raw send's piece
    // starts at "|R|", so it fits an entry from either onGroupRawSent or onGroupRawSendFailed.
    return {
        {"ostrelCreateGroup", [](const char* t) { return ostrelCreateGroup(t); }, 0, "onGroupCreateFailed|", nullptr},
        {"ostrelReconfigureGroup", [](const char* t) { return ostrelReconfigureGroup("A", t); }, 0,
         "onGroupReconfigurationFailed|A|", nullptr},
        {"ostrelSetGroupRules", [](const char* t) { return ostrelSetGroupRules("A", t); }, 0, nullptr, nullptr},
        {"ostrelBeginGroupTxAdvanced", [](const char* t) { return ostrelBeginGroupTxAdvanced("A", t); }, -4, nullptr,
         "failed to deserialize group tx advanced params"},
        {"ostrelUpdatePresenceDescriptor", [](const char* t) { return ostrelUpdatePresenceDescriptor("P", t, 1); }, 0,
         nullptr, "updatePresenceDescriptor exception detected"},
        {"ostrelValidateConfiguration", [](const char* t) { return ostrelValidateConfiguration(t, &reserved); }, -4,
         nullptr, nullptr},
        {"ostrelSendGroupBlob", [](const char* t) { return ostrelSendGroupBlob("A", threeBytes, 3, t); }, 0,
         R"(onGroupBlobSendFailed|A|{"params":{}})", nullptr},
        {"ostrelSendGroupRaw", [](const char* t) { return ostrelSendGroupRaw("R", threeBytes, 3, t); }, 0,
         R"(|R|{"params":{}})", nullptr},
        {"ostrelSendGroupRtp", [](const char* t) { return ostrelSendGroupRtp("A", threeBytes, 3, t); }, 0,
         R"(onGroupRtpSendFailed|A|{"params":{}})", "failed to send rtp - cannot deserialize json"},
        {"ostrelAddGroupTimelineEvent",
         [](const char* t) { return ostrelAddGroupTimelineEvent("A", t, threeBytes, 3); }, 0, nullptr, nullptr},
        {"ostrelUpdateGroupTimelineEvent",
         [](const char* t) { return ostrelUpdateGroupTimelineEvent("A", t, threeBytes, 3); }, 0, nullptr, nullptr},
        {"ostrelQueryGroupTimeline", [](const char* t) { return ostrelQueryGroupTimeline("A", t); }, 0, nullptr,
         "cannot deserialize query parameters"},
        {"ostrelCreateBridge", [](const char* t) { return ostrelCreateBridge(t); }, 0, "onBridgeCreateFailed|",
         nullptr},
        {"ostrelBeginFileRecording", [](const char* t) { return ostrelBeginFileRecording(t); }, 0, nullptr,
         "cannot read file recording request"},
        {"ostrelAudioDeviceRegister",
         [](const char* t) { return ostrelAudioDeviceRegister(t, LibraryTestSupport::idleAudioDevice); }, -2, nullptr,
         nullptr},
        {"ostrelNetworkDeviceRegister",
         [](const char* t) { return ostrelNetworkDeviceRegister(t, LibraryTestSupport::idleNetworkDevice); }, -2,
         nullptr, nullptr},
        {"ostrelPlatformNotifyChanges", [](const char* t) { return ostrelPlatformNotifyChanges(t); }, 0, nullptr,
         "exception in platformNotifyChanges!"},
        {"ostrelPlatformServiceDiscovered", [](const char* t) { return ostrelPlatformServiceDiscovered("S", t); }, 0,
         nullptr, nullptr},
        {"ostrelPlatformServiceRediscovered", [](const char* t) { return ostrelPlatformServiceRediscovered("S", t); },
         0, nullptr, nullptr},
        {"ostrelSetFipsCrypto", [](const char* t) { return ostrelSetFipsCrypto(t); }, -1, nullptr,
         "cannot deserialize crypto engine parameters"},
        {"ostrelGenerateSignature", [](const char* t) { return textAnswer(ostrelGenerateSignature(threeBytes, 3, t)); },
         -4, nullptr, "JSON nested more than 512 levels deep"},
        {"ostrelVerifySignature", [](const char* t) { return ostrelVerifySignature(threeBytes, 3, t); }, -1, nullptr,
         nullptr},
    };
}

class DeepJsonExportsTest : public LibraryTestSupport::LibraryTest {
protected:
    void SetUp() override
    {
        // A fatal failure inside the base SetUp() would return only from that function; the
        // wrapper ends this one as well.
        ASSERT_NO_FATAL_FAILURE(LibraryTest::SetUp());
        capture.setLevel(ILogger::levelDebug);
        events.clear();
        const OstrelEventCallbacks table = callbacks();
        ASSERT_EQ(0, ostrelRegisterEventCallbacks(&table));
    }
    void TearDown() override
    {
        // A test that stopped at a failed ASSERT leaves the engine running, so it is shut down
        // here, before the callbacks and the logger are taken away from it.
        ostrelShutdown();
        // An empty table replaces the lambdas, so later tests in the process do not write into
        // events.
        const OstrelEventCallbacks none{};
        ostrelRegisterEventCallbacks(&none);
        setLogger(nullptr);
    }

    std::string policy()
    {
        // The doubled braces matter: {{"defaultNic", "lo"}} becomes an object with one key, while
        // {"defaultNic", "lo"} would become an array of two strings.
        return nlohmann::json{
            {"dataDirectory", dir.path("data")},
            {"networking", {{"defaultNic", "lo"}}},
            // A group's timeline signs nothing: any text serves as the identity.
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"timelines", {{"disableSigningAndVerification", true}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}}}
            .dump();
    }
    bool logged(const std::string& piece)
    {
        for (const CapturedLine& line : capture.lines()) {
            if (line.text.find(piece) != std::string::npos)
                return true;
        }
        return false;
    }

    // Text for a failure message: all events, then the log lines at warning level or a lower
    // number.
    std::string dumpAll()
    {
        std::string out;
        {
            // Locks the mutex directly, so has() must not be called inside this block: the mutex
            // is not recursive.
            std::lock_guard<std::mutex> lock(events.mutex);
            for (const std::string& e : events.seen)
                out += "event " + e + "\n";
        }
        for (const CapturedLine& line : capture.lines())
            if (line.level <= ILogger::levelWarning)
                out += line.tag + ": " + line.text + "\n";
        return out;
    }
};

TEST_F(DeepJsonExportsTest, EveryExportTakingJsonRefusesHostileNestingAndTheEngineServesOn)
{
    const std::vector<Shape> shapes = deepShapes();
    for (const Shape& shape : shapes) {
        // The deep text sits in one argument at a time, with a usable text in the other, so each
        // -1 belongs to one parameter.
        EXPECT_EQ(-1, ostrelInitialize(shape.text.c_str(), "{}", nullptr)) << shape.name;
        EXPECT_EQ(-1, ostrelInitialize(policy().c_str(), shape.text.c_str(), nullptr)) << shape.name;
    }
    EXPECT_TRUE(logged("JSON nested more than 512 levels deep")) << "the policy's refusal says why";

    // Succeeds after four refused attempts, two per shape, so a refusal does not block a later
    // initialisation.
    ASSERT_EQ(0, ostrelInitialize(policy().c_str(), "{}", nullptr));
    ASSERT_EQ(0, ostrelStart());
    for (const char* group : {R"({"id":"A","type":1,"txAudio":{"encoder":1},"audio":{"enabled":false}})",
                              R"({"id":"P","type":2})", R"({"id":"R","type":3})"})
        ASSERT_EQ(0, ostrelCreateGroup(group));
    // Creation returns 0 before the group is reported, so the rows must wait for all three
    // reports.
    ASSERT_TRUE(eventually(
        [] {
            return events.has("onGroupCreated|A|") && events.has("onGroupCreated|P|")
                   && events.has("onGroupCreated|R|");
        },
        deepJsonPatience))
        << dumpAll();

    for (const Shape& shape : shapes) {
        // Without this, what the arrays left behind would satisfy the waits for the objects.
        capture.clear();
        events.clear();
        const std::vector<Row> rows = engineRows();
        // EXPECT lets the loop go on after a wrong answer, so one run shows every export that
        // differs.
        for (const Row& row : rows)
            EXPECT_EQ(row.result, row.call(shape.text.c_str())) << row.name << ", " << shape.name;
        // Waiting comes after all the calls. Events and lines pile up from the clearing above, so
        // their order of arrival does not matter.
        for (const Row& row : rows) {
            // Null has to be skipped, as has() would build a std::string from it.
            if (row.event != nullptr) {
                EXPECT_TRUE(eventually([&] { return events.has(row.event); }, deepJsonPatience))
                    << row.name << ", " << shape.name;
            }
            if (row.line != nullptr) {
                EXPECT_TRUE(eventually([&] { return logged(row.line); }, deepJsonPatience))
                    << row.name << ", " << shape.name;
            }
        }
    }

    // Still serving: a group created after it all is reported.
    ASSERT_EQ(0, ostrelCreateGroup(R"({"id":"after","type":3})"));
    EXPECT_TRUE(eventually([] { return events.has("onGroupCreated|after|"); }, deepJsonPatience));
    EXPECT_EQ(0, ostrelShutdown());
}

// Lines that quote what the host handed in show its beginning and its length, not the whole.
TEST_F(DeepJsonExportsTest, LinesQuotingAHostsTextShowItsBeginningAndItsLength)
{
    const std::string huge(1 << 20, 'x');
    // The expected cut for plain text: the first 200 bytes, then the full length, 1 << 20 =
    // 1048576.
    const std::string shown = std::string(200, 'x') + "... (1048576 bytes)";
    // A valid object, so it gets through the parser and is refused for not being an array.
    const std::string notAnArray = R"({"a":")" + huge + R"("})";
    // In the third line the quoted 200 bytes include the opening {"a":", which is 6 long, leaving
    // 194 of the x's. Its length is 1048576 + 6 + 2 = 1048584 bytes.
    const std::vector<std::string> expected = {
        "cannot deserialize user identity '" + shown + "'",
        "cannot deserialize crypto engine parameters '" + shown + "'",
        "platformNotifyChanges was not passed an array '{\"a\":\"" + std::string(194, 'x') + "... ("
            + std::to_string(notAnArray.size()) + " bytes)'",
        "joinGroup/group '" + shown + "' not found",
    };
    // Compares for equality, since a substring match would miss extra text before or after the
    // shortened quote.
    const auto loggedExactly = [&](const std::string& text) {
        for (const CapturedLine& line : capture.lines()) {
            if (line.text == text)
                return true;
        }
        return false;
    };

    // These two refusals come before any successful initialisation; the two calls that return 0
    // below need the started engine.
    EXPECT_EQ(-1, ostrelInitialize(policy().c_str(), huge.c_str(), nullptr));
    EXPECT_EQ(-1, ostrelSetFipsCrypto(huge.c_str()));
    ASSERT_EQ(0, ostrelInitialize(policy().c_str(), "{}", nullptr));
    ASSERT_EQ(0, ostrelStart());
    EXPECT_EQ(0, ostrelPlatformNotifyChanges(notAnArray.c_str()));
    EXPECT_EQ(0, ostrelJoinGroup(huge.c_str()));
    // The failure message is cut to 60 characters, enough to tell the four lines apart.
    for (const std::string& line : expected)
        EXPECT_TRUE(eventually([&] { return loggedExactly(line); }, deepJsonPatience)) << line.substr(0, 60);
    EXPECT_EQ(0, ostrelShutdown());
}

} // namespace

} // namespace DeepJsonExportsTests
