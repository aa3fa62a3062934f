/*
 * Runs real timelines and events against a temporary directory and checks their JSON text, saved
 * files, reports and quota use. In the fixture tests an event is begun on a timeline that has a
 * recording notifier and a counting quota manager, then changed and ended. Tests read the report
 * or the file right after end() returns, with no lock or wait, so they rely on end() doing its
 * work on the calling thread. The other tests build their own timeline or deserialize text into an
 * event that belongs to none. Several checks compare text byte for byte, so key order and number
 * format matter.
 */
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineEventJson.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/text/Clock.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace TimelineTests {

namespace {

struct Report {
    std::string kind, groupId, json;
    bool extraGiven;
};

// Keeps reports in call order without a lock, so it suits only calls made on the test's own
// thread. GoogleTest builds a new fixture for each test, so the list starts empty, but within a
// test it keeps growing.
class RecordingNotifier : public IGroupTimelineEventNotifier {
public:
    void onGroupTimelineEventStarted(const char* g, const char* j, const char* x) override { add("started", g, j, x); }
    void onGroupTimelineEventUpdated(const char* g, const char* j, const char* x) override { add("updated", g, j, x); }
    void onGroupTimelineEventEnded(const char* g, const char* j, const char* x) override { add("ended", g, j, x); }
    void onGroupTimelineGroomed(const char* g, const char* j, const char* x) override { add("groomed", g, j, x); }
    std::vector<Report> reports;

private:
    void add(const char* kind, const char* g, const char* j, const char* x)
    {
        // The texts are copied into strings, so a report stays readable after the caller's
        // pointers are gone. Of the extra argument only its presence is kept.
        reports.push_back({kind, g, j, x != nullptr});
    }
};

// Grants every request in full and keeps a running balance, so a test can see that memory was
// taken while an event was live and given back when it ended.
class CountingQuota : public IQuotaManager {
public:
    uint64_t allocateQuotaBytes(uint64_t bytes) override
    {
        inUse += bytes;
        return bytes;
    }
    // The subtraction is capped at the balance because the counter is unsigned: releasing 10 with
    // 4 in use leaves 0 instead of wrapping round to a huge number.
    void releaseQuotaBytes(uint64_t bytes) override { inUse -= std::min(bytes, inUse); }
    uint64_t inUse = 0;
};

class TimelineFixture : public testing::Test {
protected:
    // The node id, notifier, quota manager and directory are all set before a test can begin an
    // event, since an event takes its node id and file path from the timeline.
    TimelineFixture() : timeline(new Timeline("group-1", "Group One"))
    {
        timeline->setThisNodeId("node-self");
        timeline->setNotifier(&notifier);
        timeline->setQuotaManager(&quota);
        timeline->setDirectory(dir.path("store"));
    }

    // An event held the way the group holds it: its own reference beside the list's.
    RefPtr<TimelineEvent> begin(int32_t contentKind, int32_t type = 1, int32_t direction = 1)
    {
        // The content kind comes first here but second in beginEvent, so begin(contentAudio, 1, 2)
        // becomes beginEvent(1, contentAudio, 2, 0). Swapping the two integers would still
        // compile.
        return RefPtr<TimelineEvent>(timeline->beginEvent(type, contentKind, direction, 0));
    }

    TemporaryDirectory dir;
    RecordingNotifier notifier;
    CountingQuota quota;
    // Declared last, so this reference is dropped first: the notifier, the quota manager and the
    // directory, which the timeline was given by pointer or path, still exist at that moment.
    RefPtr<Timeline> timeline;
};

bool isBracedLowerCaseGuid(const std::string& id)
{
    // Each x stands for one hex digit; braces and dashes must match exactly. The whole pattern is
    // 38 characters long.
    const std::string pattern = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    // Equal length is checked first because the loop indexes both strings with the same i.
    if (id.size() != pattern.size())
        return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
        if (pattern[i] == 'x' ? !hex : id[i] != pattern[i])
            return false;
    }
    return true;
}

nlohmann::json parsed(const std::string& text)
{
    // The false turns parse exceptions off, so bad text comes back as a discarded value. The check
    // below then fails with the text in its message, instead of an exception ending the test.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
}

TEST_F(TimelineFixture, BeginEventFillsTheEventAndListsIt)
{
    // Taken before the event begins, so it is a lower bound for the start time even if both fall
    // in the same millisecond.
    const int64_t before = Utils::getEpochMs();
    RefPtr<TimelineEvent> event = begin(TimelineEvent::contentAudio, 1, 2);
    ASSERT_TRUE(event);
    EXPECT_TRUE(isBracedLowerCaseGuid(event->id())) << event->id();
    EXPECT_EQ(event->uri(), "file://" + dir.path("store") + "/" + event->id() + ".wav");
    EXPECT_EQ(event->thisNodeId().value(), "node-self");
    EXPECT_EQ(event->groupId().value(), "group-1");
    EXPECT_EQ(event->groupName().value(), "Group One");
    EXPECT_EQ(event->direction().value(), 2);
    EXPECT_GE(int64_t(event->started()), before);
    EXPECT_TRUE(event->inProgress());
    ASSERT_NE(event->audioBuffer(), nullptr);
    EXPECT_FALSE(timeline->isSaved());
    EXPECT_EQ(timeline->eventCount(), 1u);

    RefPtr<TimelineEvent> jsonEvent = begin(TimelineEvent::contentJson, 3, 0);
    EXPECT_EQ(jsonEvent->uri(), "file://" + dir.path("store") + "/" + jsonEvent->id() + ".json");
    EXPECT_EQ(jsonEvent->audioBuffer(), nullptr);

    EXPECT_EQ(timeline->findEvent(jsonEvent->id()).get(), jsonEvent.get());
    EXPECT_EQ(jsonEvent->count(), 2); // ours and the list's; the found holder has gone again
    EXPECT_FALSE(timeline->findEvent("{00000000-0000-0000-0000-000000000000}"));
    EXPECT_FALSE(timeline->findEvent(""));

    // The list gives up its reference, taking the count from 2 to 1. The event itself lives on
    // through jsonEvent, which is why its count can still be read below.
    timeline->removeEvent(jsonEvent.get());
    EXPECT_EQ(timeline->eventCount(), 1u);
    EXPECT_EQ(jsonEvent->count(), 1);
    EXPECT_TRUE(notifier.reports.empty()); // removal reports nothing
}

TEST_F(TimelineFixture, AudioEventReportsItsDurationAndKeepsTheCountAfterEnd)
{
    RefPtr<TimelineEvent> event = begin(TimelineEvent::contentAudio);
    event->audioBuffer()->setSamplingRate(16000);
    event->audioBuffer()->setChannels(1);
    const std::vector<int16_t> block(320, 7);
    // 150 blocks of 320 samples make 48000; at 16000 per second in one channel that is 3000 ms, 20
    // ms for each block.
    for (int i = 0; i < 150; ++i)
        event->writeAudio(block.data(), block.size());

    const std::string live = event->serialize(false);
    EXPECT_NE(live.find("\"audio\":{\"ms\":3000.0,\"samples\":48000}"), std::string::npos) << live;
    EXPECT_NE(live.find("\"inProgress\":true"), std::string::npos);
    EXPECT_GT(quota.inUse, 0u);

    event->end();
    EXPECT_EQ(quota.inUse, 0u);
    // The sample memory is gone after end(), yet the report below still says 48000 samples and
    // 3000 ms, so the count must not depend on the buffer's contents.
    EXPECT_FALSE(event->audioBuffer()->hasMemory());
    ASSERT_EQ(notifier.reports.size(), 1u);
    // This reference points into the notifier's vector, so it is used up before the second end(),
    // as another report could move the elements.
    const Report& ended = notifier.reports[0];
    EXPECT_EQ(ended.kind, "ended");
    EXPECT_EQ(ended.groupId, "group-1");
    EXPECT_FALSE(ended.extraGiven);
    const nlohmann::json endedJson = parsed(ended.json);
    EXPECT_EQ(endedJson["audio"]["samples"], 48000);
    EXPECT_EQ(endedJson["audio"]["ms"], 3000.0);
    EXPECT_FALSE(endedJson.contains("inProgress"));
    EXPECT_TRUE(endedJson.contains("ended"));
    EXPECT_EQ(timeline->eventCount(), 0u);
    // Ending takes the event off the list and cuts its link to the timeline; only the test's own
    // reference keeps it alive for the checks that follow.
    EXPECT_EQ(event->timeline(), nullptr);

    // Ending twice reports nothing more.
    event->end();
    EXPECT_EQ(notifier.reports.size(), 1u);
}

TEST_F(TimelineFixture, OverflowIsLoggedOncePerEvent)
{
    ScopedCapturingLogger log;
    RefPtr<TimelineEvent> event = begin(TimelineEvent::contentAudio);
    event->audioBuffer()->setSamplingRate(8000);
    event->audioBuffer()->setChannels(1);
    // The capacity of 800 values follows from 100 ms at 8000 per second in one channel, so the
    // rate and channel count are set before the size is fixed.
    event->audioBuffer()->makeFixedSize(100); // 800 values
    const std::vector<int16_t> block(160, 1);
    // Five blocks of 160 fill the 800 values and the other fifteen overflow, 3200 values in all,
    // but the warning may appear only once.
    for (int i = 0; i < 20; ++i)
        event->writeAudio(block.data(), block.size());
    EXPECT_EQ(log.logger.count(ILogger::levelWarning, "TimelineEvent",
                               "event " + event->id() + " buffer overflowed - oldest audio discarded"),
              1);
    event->end();
}

TEST_F(TimelineFixture, NotifyRoutesReportNumbers)
{
    // Only 1, 2 and 3 have a route, to started, updated and ended. The values 0, 4 and -1 lie on
    // either side of that range and must produce no report, so six calls leave three entries.
    for (int report : {0, 1, 2, 3, 4, -1})
        timeline->notify(report, "{\"n\":" + std::to_string(report) + "}");
    ASSERT_EQ(notifier.reports.size(), 3u);
    EXPECT_EQ(notifier.reports[0].kind, "started");
    EXPECT_EQ(notifier.reports[0].json, "{\"n\":1}");
    EXPECT_EQ(notifier.reports[1].kind, "updated");
    EXPECT_EQ(notifier.reports[2].kind, "ended");
    EXPECT_EQ(notifier.reports[2].groupId, "group-1");
}

TEST_F(TimelineFixture, ApplicationEventJsonHasSortedKeysAndOptionalMembers)
{
    RefPtr<TimelineEvent> event = begin(TimelineEvent::contentJson, 3, 0);
    EXPECT_TRUE(event->setJsonAttachment("{\"b\":1,\"a\":[true]}"));
    // A refused text must leave the earlier attachment in place: the serialized event further down
    // still holds the one set first, with its keys now in sorted order.
    EXPECT_FALSE(event->setJsonAttachment("{not json"));
    // Nested past any real attachment: refused before the event keeps it to write it back.
    EXPECT_FALSE(event->setJsonAttachment(std::string(100000, '[') + std::string(100000, ']')));
    event->setAlias("talker");
    event->setNodeId("node-7");
    event->setRxTxFlags(3);
    event->setTxId(4000000000u);

    std::string text = event->serialize(false);
    EXPECT_EQ(text.find("blobAttachment"), std::string::npos);
    // The library's default object type keeps keys sorted and its plain dump adds no spaces, so
    // equality here proves both the order and the compact form.
    EXPECT_EQ(parsed(text).dump(), text); // compact, no white space between tokens
    EXPECT_EQ(text.find("archived"), std::string::npos); // false booleans are left out
    EXPECT_NE(text.find("\"jsonAttachment\":{\"a\":[true],\"b\":1}"), std::string::npos) << text;

    const uint8_t bytes[] = {0x01, 0xAB};
    // Bytes are written as two upper-case hex digits each with nothing between them, so 1 becomes
    // 01 and keeps its leading zero.
    event->setBlobAttachment(bytes, sizeof(bytes));
    text = event->serialize(false);
    EXPECT_NE(text.find("\"blobAttachment\":\"01AB\""), std::string::npos) << text;

    // Keys appear in ascending byte order.
    const char* keys[] = {"alias",   "blobAttachment", "direction",      "groupId", "groupName",
                          "id",      "inProgress",     "jsonAttachment", "nodeId",  "rxTxFlags",
                          "started", "thisNodeId",     "txId",           "type",    "uri"};
    // Zero works as the starting point because the opening brace sits at position 0, so even the
    // first key is found at 1 or later.
    size_t previous = 0;
    for (const char* key : keys) {
        // The leading quote and the trailing colon belong to the search text; without the quote, a
        // search for id could stop inside a longer key.
        const size_t at = text.find(std::string("\"") + key + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, previous) << key;
        previous = at;
    }

    const std::string wrapped = event->serialize(true);
    EXPECT_EQ(wrapped, "{\"ostrelEvent\":" + text + "}");
    event->end();
    // The report carries the bare event object, without the outer ostrelEvent member that
    // serialize(true) adds, so the attachment is reached directly.
    EXPECT_EQ(parsed(notifier.reports.back().json)["jsonAttachment"]["b"], 1);
}

// The text is what the JSON library itself writes for the same members: reading it and writing
// it again changes no byte, whatever the fields hold.
TEST_F(TimelineFixture, TextIsTheJsonLibrarysOwnCompactForm)
{
    struct Case {
        std::string alias;
        int rate, channels;
        size_t samples;
    };
    // The aliases cover characters that need escaping, control characters, and broken UTF-8: stray
    // and cut sequences, an encoded surrogate, a value beyond U+10FFFF and an overlong form. The
    // rates and sample counts vary the duration's digits, and one case has a rate and channel
    // count of 0, for which samples divided by rate has no value.
    const Case cases[] = {
        {"plain", 8000, 1, 16000},
        {"quote\" back\\slash /", 44100, 1, 1234},
        {"ctl\x01\x08\x09\x0a\x0c\x0d\x1f\x7f end", 16000, 2, 3},
        {"bad\xff\xc3\xe2\x82 cut \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf", 48000, 2, 1},
        {"Zoë 🎙 ∑", 0, 0, 5},
        {"", 22050, 1, 7},
        {"grisu", 44100, 1, 311}, // 7.0521541950113376 ms, not std::to_chars's 7.052154195011338
    };
    for (const Case& c : cases) {
        RefPtr<TimelineEvent> event = begin(TimelineEvent::contentAudio, -3, 2);
        event->audioBuffer()->setSamplingRate(c.rate);
        event->audioBuffer()->setChannels(c.channels);
        const std::vector<int16_t> samples(c.samples, 1);
        event->writeAudio(samples.data(), samples.size());
        event->setAlias(c.alias);
        // The added quote makes the node id need escaping in every case, even where the alias is
        // plain or empty.
        event->setNodeId(c.alias + "\"");
        event->setRxTxFlags(65535);
        event->setRxTxSubchannelTag(0);
        event->setTxId(4294967295u);
        event->setArchived(true);
        const std::string text = event->serialize(false);
        // The parser refuses invalid UTF-8, so a match also shows that broken bytes in the alias
        // and node id were replaced before the text was written.
        EXPECT_EQ(parsed(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), text);
        EXPECT_EQ(event->serialize(true), "{\"ostrelEvent\":" + text + "}");
        event->end();
        ASSERT_FALSE(notifier.reports.empty());
        const std::string ended = notifier.reports.back().json;
        EXPECT_EQ(parsed(ended).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), ended);
    }

    RefPtr<TimelineEvent> json = begin(TimelineEvent::contentJson, 7, 0);
    // The comparison below starts from the event's own output, not from this input, so 1e300 may
    // be written in another form as long as a second pass leaves it unchanged.
    ASSERT_TRUE(json->setJsonAttachment(R"({"z":[1.5,-0.0,1e300,"\u0001é"],"a":{"y":null,"b":false}})"));
    const uint8_t bytes[] = {0x00, 0xff, 0x10};
    json->setBlobAttachment(bytes, sizeof(bytes));
    const std::string text = json->serialize(false);
    EXPECT_EQ(parsed(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), text);

    // A read event's stored audio object is written back as it was read.
    RefPtr<TimelineEvent> read(new TimelineEvent());
    // The stored object has samples before ms and a member the event does not know. Writing it
    // back sorts the keys but keeps the unknown member and both numbers.
    ASSERT_TRUE(read->deserialize(
        R"({"ostrelEvent":{"id":"r","type":1,"started":2,"audio":{"samples":8,"ms":0.1,"extra":"x"}}})"));
    EXPECT_EQ(read->serialize(true),
              R"({"ostrelEvent":{"audio":{"extra":"x","ms":0.1,"samples":8},"id":"r","started":2,"type":1}})");
}

// The end of an event is reported with the text its file was saved with.
TEST_F(TimelineFixture, EndIsReportedWithTheSavedText)
{
    RefPtr<TimelineEvent> event = begin(TimelineEvent::contentJson, 3, 0);
    ASSERT_TRUE(event->setJsonAttachment(R"({"k":"v"})"));
    event->setAlias(std::string("a\xff\n", 3));
    // The file is opened right after this call, so end() must have written it by the time it
    // returns.
    event->end();
    ASSERT_EQ(notifier.reports.size(), 1u);
    const std::string path = event->uri().substr(std::string("file://").size());
    // Binary mode keeps the bytes as they are on disk; newline translation on some platforms could
    // hide a difference.
    std::ifstream file(path, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, "{\"ostrelEvent\":" + notifier.reports[0].json + "}");
    EXPECT_NE(saved.find("\"ended\":"), std::string::npos);
}

TEST_F(TimelineFixture, AttachmentIsOnlyForJsonEvents)
{
    RefPtr<TimelineEvent> event = begin(TimelineEvent::contentAudio);
    // The text is valid JSON, so the refusal comes from the event's audio content kind alone.
    EXPECT_FALSE(event->setJsonAttachment("{\"a\":1}"));
    EXPECT_FALSE(event->jsonAttachment().isSet());
    event->end();
}

TEST_F(TimelineFixture, AliasThatIsNotUtf8StillEndsSavesAndReports)
{
    RefPtr<TimelineEvent> event = begin(TimelineEvent::contentJson);
    // The literal is split because a hex escape takes in every hex digit that follows, and the d
    // of dio is one. The explicit length counts bytes: five letters and two bad ones.
    event->setAlias(std::string("ra\xff"
                                "dio\xc3",
                                7)); // a stray byte and a cut two-byte sequence
    event->setNodeId("\xed\xa0\x80"); // an encoded surrogate
    EXPECT_TRUE(event->save());
    const std::string text = event->serialize(true);
    ASSERT_FALSE(text.empty());
    event->end();
    ASSERT_EQ(notifier.reports.size(), 1u);
    const nlohmann::json j = parsed(notifier.reports[0].json);
    // Each bad byte becomes U+FFFD, which is three bytes in UTF-8, so the 7-byte alias grows to 11
    // bytes.
    EXPECT_EQ(j["alias"], "ra\xEF\xBF\xBD"
                          "dio\xEF\xBF\xBD");
    // The surrogate is replaced byte by byte, giving three replacement characters and not one for
    // the whole sequence.
    EXPECT_EQ(j["nodeId"], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(event->isSaved());
    // Valid multi-byte text passes untouched.
    RefPtr<TimelineEvent> other = begin(TimelineEvent::contentJson);
    other->setAlias("Zoë 🎙");
    EXPECT_EQ(parsed(other->serialize(false))["alias"], "Zoë 🎙");
    other->end();
}

TEST_F(TimelineFixture, SavedFlagsFollowChanges)
{
    RefPtr<TimelineEvent> event = begin(TimelineEvent::contentJson);
    EXPECT_TRUE(timeline->save());
    EXPECT_TRUE(timeline->isSaved());
    event->markSaved();
    // Timeline and event are both marked saved by now, so this one change has to clear both flags:
    // the event passes it on to its timeline.
    event->setAlias("changed");
    EXPECT_FALSE(event->isSaved());
    EXPECT_FALSE(timeline->isSaved());
    event->end();
}

TEST_F(TimelineFixture, SaveRefusesNonFileUris)
{
    ScopedCapturingLogger log;
    RefPtr<TimelineEvent> event(new TimelineEvent());
    // The event is read from text because beginEvent gives file URIs, and this test needs another
    // scheme.
    ASSERT_TRUE(event->deserialize("{\"ostrelEvent\":{\"id\":\"x\",\"type\":1,\"started\":5,\"uri\":\"http://h/x\"}}"));
    EXPECT_FALSE(event->save());
    EXPECT_EQ(log.logger.count(ILogger::levelFatal, "TimelineEvent", "unsupported event uri 'http://h/x'"), 1);
}

TEST(TimelineEventJson, RoundTripOfALiveEvent)
{
    TemporaryDirectory dir;
    RefPtr<Timeline> timeline(new Timeline("g", "G"));
    timeline->setDirectory(dir.path());
    // This timeline has no notifier and no quota manager, so the test also shows that an event can
    // begin and end without them.
    RefPtr<TimelineEvent> event(timeline->beginEvent(1, TimelineEvent::contentJson, 1, 0));
    event->setAlias("a");
    event->setRxTxPriority(9);
    event->setRxTxSubchannelTag(11);
    const uint8_t bytes[] = {0xde, 0xad};
    event->setBlobAttachment(bytes, 2);
    // Ended before it is serialized, so the text holds an end time and no inProgress member, and
    // the copy reads as finished.
    event->end();
    const std::string text = event->serialize(true);

    RefPtr<TimelineEvent> read(new TimelineEvent());
    ASSERT_TRUE(read->deserialize(text));
    EXPECT_EQ(read->id(), event->id());
    EXPECT_EQ(read->type(), 1);
    EXPECT_EQ(read->started(), event->started());
    EXPECT_EQ(read->ended(), event->ended());
    EXPECT_FALSE(read->inProgress());
    EXPECT_EQ(read->uri(), event->uri());
    EXPECT_EQ(read->alias().value(), "a");
    EXPECT_EQ(read->rxTxPriority().value(), 9);
    EXPECT_EQ(read->rxTxSubchannelTag().value(), 11);
    // A member that was never set must come back as unset, not as 0, so that a reader can tell the
    // two apart.
    EXPECT_FALSE(read->rxTxFlags().isSet());
    EXPECT_EQ(read->direction().value(), 1);
    ASSERT_EQ(read->blobAttachment().length(), 2u);
    EXPECT_EQ(read->blobAttachment()[1], 0xad);
    EXPECT_EQ(read->eventJson()["id"], event->id());
    EXPECT_EQ(read->audioBuffer(), nullptr);
    EXPECT_EQ(read->timeline(), nullptr);
}

// A host's event JSON is written out where it is read, not by the queue that ends the event: the
// event carries that text as it would have written it, and drops it once the attachment changes.
TEST(TimelineEventJson, AttachmentWrittenBeforehandReadsAsTheEventWouldWriteIt)
{
    TemporaryDirectory dir;
    RefPtr<Timeline> timeline(new Timeline("g", "G"));
    timeline->setDirectory(dir.path());
    const auto attachmentOf = [](const TimelineEvent& event) {
        return nlohmann::json::parse(event.serialize(false)).at("jsonAttachment").dump();
    };
    for (const char* text : {R"({"b":[1,2.50,-0,1e3],"a":null,"é":"\u0001\ud83d\ude00"})", R"("plain")", "[]"}) {
        SCOPED_TRACE(text);
        RefPtr<TimelineEvent> itself(timeline->beginEvent(3, TimelineEvent::contentJson, 0, 0));
        ASSERT_TRUE(itself->setJsonAttachment(text));
        // Rendering is a separate step that needs no event; the finished text is then taken out of
        // the result and handed to the second event.
        TimelineEventJson read = TimelineEventJson::read(text);
        RefPtr<TimelineEvent> given(timeline->beginEvent(3, TimelineEvent::contentJson, 0, 0));
        ASSERT_TRUE(given->setRenderedJsonAttachment(read.takeRendered()));
        const std::string written = given->serialize(false);
        const std::string expected = itself->serialize(false);
        const std::string key = "\"jsonAttachment\":";
        // Only the stretch from the attachment key up to the started key is compared, because ids,
        // URIs and start times differ between the two events. No node id is set, so in sorted key
        // order nothing else falls in between.
        EXPECT_EQ(expected.substr(expected.find(key), expected.find(",\"started\"") - expected.find(key)),
                  written.substr(written.find(key), written.find(",\"started\"") - written.find(key)));
        ASSERT_TRUE(given->setJsonAttachment(R"({"z":1})"));
        EXPECT_EQ(R"({"z":1})", attachmentOf(*given)) << "the text written beforehand is dropped";
    }
}

TEST(TimelineEventJson, FromJsonAcceptsOnlyUsableObjects)
{
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"ostrelEvent":{"id":"e","type":1,"started":10}})", true},
        {R"({"ostrelEvent":{"id":"e","type":1})", false}, // no started
        {R"({"ostrelEvent":{"type":1,"started":10})", false}, // no id
        {R"({"ostrelEvent":{"id":7,"type":1,"started":10})", false}, // id not text
        {R"({"ostrelEvent":{"id":"e","type":"1","started":10})", false}, // type as text
        {R"({"ostrelEvent":{"id":"e","type":70000,"started":10})", false},
        {R"({"ostrelEvent":{"id":"e","type":1,"started":-1})", false},
        {R"({"ostrelEvent":{"id":"e","type":1,"started":1.5})", false},
        {R"({"ostrelEvent":[]})", false},
        {R"({"other":{}})", false},
        {R"([1,2])", false},
        {R"({"ostrelEvent":{"id":"e",)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        RefPtr<TimelineEvent> event(new TimelineEvent());
        EXPECT_EQ(event->deserialize(c.text), c.ok) << c.text;
    }
    // A file's metadata nested past any real event is refused before the event copies it.
    RefPtr<TimelineEvent> deep(new TimelineEvent());
    // The brackets are balanced and the required members are present, so the nesting depth is the
    // only reason for refusing this text.
    EXPECT_FALSE(deep->deserialize(R"({"ostrelEvent":{"id":"e","type":1,"started":10,"x":)" + std::string(100000, '[')
                                   + std::string(100000, ']') + "}}"));
}

TEST(TimelineEventJson, OptionalMembersOfTheWrongTypeAreIgnored)
{
    RefPtr<TimelineEvent> event(new TimelineEvent());
    // A bad optional member is dropped without failing the read. The direction is text, the end
    // time is a word, the alias is a number and the flags value 70000 exceeds 65535, while the
    // txId of 4294967295 is the largest 32-bit value and is kept.
    ASSERT_TRUE(event->deserialize(
        R"({"ostrelEvent":{"id":"e","type":3,"started":10,"direction":"1","inProgress":"yes","archived":true,)"
        R"("ended":"soon","alias":5,"nodeId":"n","rxTxFlags":70000,"txId":4294967295,"groupId":"g",)"
        R"("jsonAttachment":{"k":"v"},"blobAttachment":"0A:0b"}})"));
    EXPECT_FALSE(event->direction().isSet());
    EXPECT_FALSE(event->inProgress()); // absent or not a boolean reads as false
    EXPECT_TRUE(event->archived());
    EXPECT_EQ(event->ended(), 0u);
    EXPECT_FALSE(event->alias().isSet());
    EXPECT_EQ(event->nodeId().value(), "n");
    EXPECT_FALSE(event->rxTxFlags().isSet());
    EXPECT_EQ(event->txId().value(), 4294967295u);
    EXPECT_EQ(event->contentKind(), TimelineEvent::contentJson);
    EXPECT_EQ(event->jsonAttachment().value()["k"], "v");
    // Reading hex is more lenient than writing it: a colon between bytes and lower-case digits are
    // accepted, so 0A:0b gives two bytes.
    ASSERT_EQ(event->blobAttachment().length(), 2u);
    EXPECT_EQ(event->blobAttachment()[0], 0x0A);
    EXPECT_EQ(event->blobAttachment()[1], 0x0B);

    // "audio" wins over an attachment and makes the event an audio event; bad hex keeps the bytes.
    ASSERT_TRUE(event->deserialize(R"({"ostrelEvent":{"id":"f","type":1,"started":1,"audio":{"ms":1.0,"samples":8},)"
                                   R"("jsonAttachment":1,"blobAttachment":"zz"}})"));
    EXPECT_EQ(event->contentKind(), TimelineEvent::contentAudio);
    EXPECT_EQ(event->storedAudio()["samples"], 8);
    // The same event is read into twice, so this also shows that the attachment from the first
    // text is cleared, while the two blob bytes checked next are left over from it.
    EXPECT_FALSE(event->jsonAttachment().isSet());
    EXPECT_EQ(event->blobAttachment().length(), 2u);
    // A deserialised audio event has no buffer; its JSON falls back to the stored object.
    EXPECT_NE(event->serialize(false).find("\"audio\":{\"ms\":1.0,\"samples\":8}"), std::string::npos);
}

} // namespace

} // namespace TimelineTests
