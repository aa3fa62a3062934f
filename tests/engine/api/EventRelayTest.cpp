// The event relay: copies of each event queued on "apiNotificationQ" and delivered to the host's
// table as it stands when the task runs.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine/api/EventRelay.hpp"
#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/NotificationSinks.hpp"
#include "engine/core/IBridgeNotifications.hpp"
#include "engine/core/IQuaystoneNotifications.hpp"
#include "engine/groups/HostEventList.hpp"
// Read whether or not the sinks exist, so a compiler cache notices when they arrive with it.
#include "engine/core/Engine.hpp"
#include "ostrel.h"
#include "tests/engine/api/LibraryTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"

#if __has_include("engine/groups/IGroupNotifications.hpp")
#include "engine/api/NotificationSinks.hpp"
#include "engine/core/IBridgeNotifications.hpp"
#include "engine/core/IEngineNotifications.hpp"
#include "engine/core/IQuaystoneNotifications.hpp"
#include "engine/groups/IGroupNotifications.hpp"
// SinksWriteTheirLineAndReachTheirSlot is compiled only where this is defined, that is where the
// group notifications header is found.
#define RELAY_TEST_HAS_SINKS 1
#endif

namespace EventRelayTests {

namespace {

// What the host's callbacks saw, one text per call: "name|arg|arg...".
struct Received {
    // The callbacks add on the queue's thread while the test's thread reads, so add, take and size
    // all lock this.
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(text));
    }
    // Moves the list out, which leaves it empty: a second take in the same test sees only the
    // calls made since the first.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(calls);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};
// Global because the host's callbacks are plain function pointers without a context argument. It
// therefore outlives a test, and SetUp has to empty it.
Received received;

// The bytes 1, 2, 3 become "1,2,3". With a size of 0 a null pointer gives "null:" and any other
// pointer an empty text, so the two can be told apart.
std::string bytesText(const uint8_t* bytes, uint64_t size)
{
    std::string out = bytes == nullptr ? "null:" : "";
    for (uint64_t i = 0; i < size; ++i)
        out += std::to_string(bytes[i]) + (i + 1 < size ? "," : "");
    return out;
}

// Appending a null pointer to a string is undefined, so this counts on the relay turning a null
// payload into an empty text. The same holds for the id and extra texts of the callbacks below.
void payloadCallback(const char* payload)
{
    received.add(std::string("payload|") + payload);
}
void idExtra(const char* id, const char* extra)
{
    received.add(std::string("idExtra|") + id + "|" + extra);
}
// Same signature as idExtra with another prefix: an event that lands in a neighbouring slot of the
// same shape, or in a table since replaced, shows in the text.
void otherIdExtra(const char* id, const char* extra)
{
    received.add(std::string("other|") + id + "|" + extra);
}
void idPayloadExtra(const char* id, const char* payload, const char* extra)
{
    received.add(std::string("idPayloadExtra|") + id + "|" + payload + "|" + extra);
}
void idCountExtra(const char* id, uint64_t count, const char* extra)
{
    received.add(std::string("idCountExtra|") + id + "|" + std::to_string(count) + "|" + extra);
}
void idPayloadBytes(const char* id, const char* payload, const uint8_t* bytes, uint64_t size, const char* extra)
{
    received.add(std::string("idPayloadBytes|") + id + "|" + payload + "|" + bytesText(bytes, size) + "|"
                 + std::to_string(size) + "|" + extra);
}
void idBytes(const char* id, const uint8_t* bytes, uint64_t size, const char* extra)
{
    received.add(std::string("idBytes|") + id + "|" + bytesText(bytes, size) + "|" + std::to_string(size) + "|"
                 + extra);
}
// Takes both numbers at 32 bits, where the volume callback takes 16. The relay function is the
// same for both, so the slot decides the width.
void roundtrip(const char* id, uint32_t rtMs, uint32_t rating, const char* extra)
{
    received.add(std::string("roundtrip|") + id + "|" + std::to_string(rtMs) + "|" + std::to_string(rating) + "|"
                 + extra);
}
void volume(const char* id, uint16_t left, uint16_t right, const char* extra)
{
    received.add(std::string("volume|") + id + "|" + std::to_string(left) + "|" + std::to_string(right) + "|" + extra);
}
// Its text is in no expected list, so a single call to a reserved slot makes a comparison of the
// received calls fail.
void reserved(const char* id, const char*)
{
    received.add(std::string("RESERVED|") + id);
}

// Every slot set, by its argument shape; the reserved slots record a call that must never come.
OstrelEventCallbacks fullTable()
{
    // Value initialization leaves the slots not assigned below null. The tests use that:
    // onGroupDeleted and onGroupConnected have no callback here.
    OstrelEventCallbacks t{};
    t.onEngineStarted = payloadCallback;
    t.onEngineStopped = payloadCallback;
    t.onQsLeafPausingConnectionAttempt = idExtra;
    t.onQsLeafConnecting = otherIdExtra;
    t.onQsLeafConnected = idExtra;
    t.onQsLeafDisconnected = idExtra;
    t.onQsLeafRoundtripReport = roundtrip;
    t.onGroupCreated = idExtra;
    t.onGroupMembershipCountChanged = idCountExtra;
    t.onGroupNodeDiscovered = idPayloadExtra;
    t.reserved35 = reserved;
    t.reserved36 = reserved;
    t.reserved37 = reserved;
    t.onGroupBlobReceived = idPayloadBytes;
    t.onGroupRtpReceived = idPayloadBytes;
    t.onGroupRawReceived = idBytes;
    t.onGroupRxVolumeChanged = volume;
    t.onEngineAudioDevicesRefreshed = payloadCallback;
    t.reserved65 = reserved;
    t.reserved66 = reserved;
    t.reserved67 = reserved;
    return t;
}

// Runs the relay on a queue the test owns, without starting an engine. Tests raise events on their
// own thread, call drain, then compare what the callbacks recorded.
class EventRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibraryTestSupport::returnToNeverSetUp();
        // Throws away what an earlier test left in the global list.
        received.take();
        ASSERT_TRUE(ostrelWin32LibraryInit());
        setLogger(&capture);
        queue.setName("apiNotificationQ");
        // Set before the queue starts; the test that needs a smaller bound stops the queue first
        // for the same reason.
        queue.setMaxQueueDepth(Interface::notificationQueueBound);
        queue.start(0);
        // The relay finds its queue through this pointer, so it is set once the queue runs. While
        // it is null, events are dropped.
        Interface::notificationQueue = &queue;
        const OstrelEventCallbacks table = fullTable();
        ASSERT_EQ(0, ostrelRegisterEventCallbacks(&table));
    }
    void TearDown() override
    {
        // The pointer goes first, so that nothing more is relayed to a queue that is stopping. The
        // logger goes last, because tasks on the queue may still warn through it.
        Interface::notificationQueue = nullptr;
        queue.stop();
        setLogger(nullptr);
    }

    // Holds the queue's thread until the returned promise is set.
    std::shared_ptr<std::promise<void>> blockQueue()
    {
        // A promise cannot be copied but the queued task may have to be, hence the shared
        // pointers. The task holds only the future of this one: if a failed assertion ends the
        // test early, the promise is destroyed, the wait ends with it and TearDown can stop the
        // queue.
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        auto running = std::make_shared<std::promise<void>>();
        std::future<void> isRunning = running->get_future();
        EXPECT_TRUE(queue.submit("block", [released, running] {
            running->set_value();
            released.wait();
        }));
        // Waits until the task is running and no longer queued. From here on events pile up behind
        // it, and it takes none of the places a queue bound allows.
        isRunning.wait();
        return release;
    }

    // The queue runs its tasks in order, so once this empty one is done the events relayed before
    // it have been delivered or dropped.
    void drain()
    {
        ASSERT_TRUE(queue.submitAndWait("drain", [] {}));
    }

    // Declared before the queue and so destroyed after it: the queue's thread never outlives the
    // logger it writes to.
    CapturingLogger capture;
    TaskExecutor queue;
};

// Eleven events are relayed and ten arrive, as onGroupDeleted has no callback. A null extra
// reaches the host as an empty text.
TEST_F(EventRelayTest, EachShapeArrivesWithItsArgumentsInOrder)
{
    const uint8_t blob[] = {1, 2, 3};
    EventRelay::relayIdExtra("onGroupCreated", EventRelay::slotGroupCreated, "g1", nullptr);
    EventRelay::relayIdExtra("onGroupCreated", EventRelay::slotGroupCreated, "g2", "{\"a\":1}");
    // The count is 2 to the power of 40, which would arrive as 0 if it passed through 32 bits
    // anywhere.
    EventRelay::relayIdCountExtra("onGroupMembershipCountChanged", EventRelay::slotGroupMembershipCountChanged, "g1",
                                  1099511627776ull, nullptr);
    EventRelay::relayIdPayloadExtra("onGroupNodeDiscovered", EventRelay::slotGroupNodeDiscovered, "g1", "{\"n\":1}",
                                    "x");
    EventRelay::relayIdBytesExtra("onGroupBlobReceived", EventRelay::slotGroupBlobReceived, "g1", "{\"b\":1}", blob, 3,
                                  nullptr);
    // A block of size 0 with a pointer that is not null: the expected text has nothing between its
    // bars, where a null pointer would show as "null:".
    EventRelay::relayIdBytesExtra("onGroupRawReceived", EventRelay::slotGroupRawReceived, "g1", nullptr, blob, 0, "");
    // The volume slot takes 16 bits, so 65536 arrives as 0 and -1 as 65535.
    EventRelay::relayIdTwoNumbersExtra("onGroupRxVolumeChanged", EventRelay::slotGroupRxVolumeChanged, "g1", 65536u,
                                       static_cast<uint32_t>(-1), nullptr);
    // The roundtrip slot takes 32 bits: 70000 arrives whole, where a cut to 16 bits would make it
    // 4464.
    EventRelay::relayIdTwoNumbersExtra("onQsLeafRoundtripReport", EventRelay::slotQsLeafRoundtripReport, "relay",
                                       70000u, 5u, "{}");
    EventRelay::relayPayload("onEngineAudioDevicesRefreshed", EventRelay::slotEngineAudioDevicesRefreshed, "[]");
    // A null payload has to arrive as an empty text too, hence the bare "payload|" that ends the
    // list.
    EventRelay::relayPayload("onEngineStarted", EventRelay::slotEngineStarted, nullptr);
    // A set slot of another event is not where an unset one goes.
    EventRelay::relayIdExtra("onGroupDeleted", EventRelay::slotGroupDeleted, "g1", nullptr);
    drain();

    EXPECT_EQ((std::vector<std::string>{
                  "idExtra|g1|",
                  "idExtra|g2|{\"a\":1}",
                  "idCountExtra|g1|1099511627776|",
                  "idPayloadExtra|g1|{\"n\":1}|x",
                  "idPayloadBytes|g1|{\"b\":1}|1,2,3|3|",
                  "idBytes|g1||0|",
                  "volume|g1|0|65535|",
                  "roundtrip|relay|70000|5|{}",
                  "payload|[]",
                  "payload|",
              }),
              received.take());
    EXPECT_TRUE(capture.lines().empty()) << "a null slot drops its event without a line";
}

// The loop number travels as the count, so a lost, doubled or swapped event shows at the exact
// place where it happened.
TEST_F(EventRelayTest, ManyEventsKeepTheirOrder)
{
    for (int i = 0; i < 2000; ++i)
        EventRelay::relayIdCountExtra("onGroupMembershipCountChanged", EventRelay::slotGroupMembershipCountChanged, "g",
                                      static_cast<uint64_t>(i), nullptr);
    drain();
    const auto calls = received.take();
    ASSERT_EQ(2000u, calls.size());
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ("idCountExtra|g|" + std::to_string(i) + "|", calls[static_cast<size_t>(i)]);
}

TEST_F(EventRelayTest, ARegistrationDecidesForEventsAlreadyQueued)
{
    // Both events are queued under the first table and can run only after the second is
    // registered.
    auto release = blockQueue();
    EventRelay::relayIdExtra("onGroupCreated", EventRelay::slotGroupCreated, "g1", nullptr);
    EventRelay::relayIdExtra("onQsLeafConnected", EventRelay::slotQsLeafConnected, "relay", nullptr);
    // The new table replaces the old one whole and is not merged into it: onQsLeafConnected is
    // null here, so the queued "relay" event is dropped although the first table had a callback
    // for it.
    OstrelEventCallbacks replacement{};
    replacement.onGroupCreated = otherIdExtra;
    ASSERT_EQ(0, ostrelRegisterEventCallbacks(&replacement));
    EXPECT_EQ(-1, ostrelRegisterEventCallbacks(nullptr)) << "null keeps the table";
    release->set_value();
    drain();
    EXPECT_EQ((std::vector<std::string>{"other|g1|"}), received.take());
}

TEST_F(EventRelayTest, DisabledDeliveryWarnsOncePerEventAndLosesIt)
{
    auto release = blockQueue();
    // Queued while on, run while off.
    EventRelay::relayIdExtra("onGroupCreated", EventRelay::slotGroupCreated, "early", nullptr);
    // The queue is still held, so "early" is certain to run with delivery off.
    ASSERT_EQ(0, ostrelEnableNotifications(0));
    EventRelay::relayIdExtra("onGroupCreated", EventRelay::slotGroupCreated, "g1", nullptr);
    EventRelay::relayIdExtra("onGroupDeleted", EventRelay::slotGroupDeleted, "g1", nullptr);
    release->set_value();
    drain();
    // A value other than 1 switches delivery on as well. The drain that follows shows that the
    // lost events were not kept for later.
    ASSERT_EQ(0, ostrelEnableNotifications(5));
    drain();
    EXPECT_TRUE(received.take().empty());
    // Two warnings, one for "early" and one for "g1". onGroupDeleted warns below although its slot
    // is null, and a null slot alone writes no line: the switch is looked at before the slot.
    EXPECT_EQ(2, capture.count(ILogger::levelWarning, Interface::logTag, "abort notifyConsumer(onGroupCreated)"));
    EXPECT_EQ(1, capture.count(ILogger::levelWarning, Interface::logTag, "abort notifyConsumer(onGroupDeleted)"));

    EventRelay::relayIdExtra("onGroupCreated", EventRelay::slotGroupCreated, "g2", nullptr);
    drain();
    EXPECT_EQ((std::vector<std::string>{"idExtra|g2|"}), received.take());
}

TEST_F(EventRelayTest, AFullQueueDropsEventsButNeverTheLifecycleOnes)
{
    // A small bound stands in for the real one; the copies of every refused event are freed (the
    // sanitizer build checks that).
    Interface::notificationQueue = nullptr;
    // The relay is cut off from the queue while it is stopped and restarted with the new bound.
    queue.stop();
    queue.setMaxQueueDepth(4);
    queue.start(0);
    Interface::notificationQueue = &queue;

    auto release = blockQueue();
    const uint8_t bytes[64] = {};
    // The count runs on across tests in the same process, so only its growth is compared.
    const uint64_t droppedBefore = EventRelay::droppedEventCount();
    // With the queue's thread held, the first four events fill the queue and the other six are
    // refused.
    for (int i = 0; i < 10; ++i)
        EventRelay::relayIdBytesExtra("onGroupRtpReceived", EventRelay::slotGroupRtpReceived, "g", "{}", bytes,
                                      sizeof(bytes), "x");
    // Accepted although the queue is full, since the host must hear that the engine stopped.
    EventRelay::relayPayload("onEngineStopped", EventRelay::slotEngineStopped, "");
    release->set_value();
    drain();
    const auto calls = received.take();
    // Four of the ten data events plus the stop, which keeps its place behind them.
    EXPECT_EQ(5u, calls.size());
    EXPECT_EQ("payload|", calls.back());
    EXPECT_EQ(droppedBefore + 6, EventRelay::droppedEventCount());
    // Six drops but one warning: a flood of events must not become a flood of lines.
    const auto warnings = capture.texts(ILogger::levelWarning, Interface::logTag);
    EXPECT_EQ(1u, warnings.size()) << "drops are reported, but not one line each";
}

TEST_F(EventRelayTest, WithoutAQueueEventsAreDroppedQuietly)
{
    // The pointer is null only for the one relay call. drain uses the queue itself, and shows that
    // nothing reached it.
    Interface::notificationQueue = nullptr;
    EventRelay::relayIdExtra("onGroupCreated", EventRelay::slotGroupCreated, "g1", "x");
    Interface::notificationQueue = &queue;
    drain();
    EXPECT_TRUE(received.take().empty());
}

#ifdef RELAY_TEST_HAS_SINKS

// Seven calls on the sinks give six deliveries: onGroupConnected has no callback in the table, yet
// its debug line is still written.
TEST_F(EventRelayTest, SinksWriteTheirLineAndReachTheirSlot)
{
    IGroupNotifications& groups = NotificationSinks::groupNotifications();
    IQuaystoneNotifications& links = NotificationSinks::quaystoneNotifications();
    const uint8_t raw[] = {9};
    groups.onGroupCreated("g1", nullptr);
    groups.onGroupConnected("g1", "{\"c\":1}");
    groups.onGroupMembershipCountChanged("g1", 3, nullptr);
    groups.onGroupRawReceived("g1", raw, 1, nullptr);
    // The sink takes signed numbers; they end in the 16-bit slot as 0 and 65535, just as when the
    // relay is called directly.
    groups.onGroupRxVolumeChanged("g1", 65536, -1, nullptr);
    links.onQsLeafConnecting("relay", "{}");
    links.onQsLeafPausingConnectionAttempt("relay", "{}");
    drain();
    EXPECT_EQ((std::vector<std::string>{"idExtra|g1|", "idCountExtra|g1|3|", "idBytes|g1|9|1|", "volume|g1|0|65535|",
                                        "other|relay|{}", "idExtra|relay|{}"}),
              received.take());
    EXPECT_EQ(1, capture.count(ILogger::levelDebug, "MyGroupNotifications", "onGroupCreated 'g1'"));
    EXPECT_EQ(1, capture.count(ILogger::levelDebug, "MyGroupNotifications", "onGroupConnected 'g1', [{\"c\":1}]"));
    EXPECT_EQ(
        1, capture.count(ILogger::levelDebug, "MyGroupNotifications", "onGroupMembershipCountChanged 'g1', count=3"));
    EXPECT_EQ(1, capture.count(ILogger::levelDebug, "MyGroupNotifications", "onGroupRawReceived 'g1', 1 bytes"));
    EXPECT_EQ(1, capture.count(ILogger::levelDebug, "MyQuaystoneNotifications", "onQsLeafConnecting 'relay'"));
}

#endif

// Every event of the list, raised on its sink with arguments of its own, reaches the host's pointer
// of that name with those arguments, in order; the reserved slots are never called.
namespace walk {

std::string argumentText(const char* text)
{
    return text;
}
// The callback's size is a separate argument, so only the first byte is read here. Raised makes
// that byte different for each event.
std::string argumentText(const uint8_t* bytes)
{
    return bytes == nullptr ? "null" : "byte" + std::to_string(bytes[0]);
}
// Takes the numbers of all widths. For the two pointer types above, the plain functions win over
// the template.
template <class Number> std::string argumentText(Number number)
{
    return std::to_string(number);
}

// The specialization takes the argument types from the slot's own pointer type, so one template
// fits all shapes. The slot number is a template argument because a callback has no context to
// carry it.
template <int slot, class Callback> struct Recorder;
template <int slot, class... Arguments> struct Recorder<slot, void (*)(Arguments...)> {
    static void call(Arguments... arguments)
    {
        // The fold below runs from left to right, so the text keeps the order of the arguments.
        std::string line = std::to_string(slot);
        ((line += "|" + argumentText(arguments)), ...);
        received.add(std::move(line));
    }
};

OstrelEventCallbacks recordingTable()
{
    OstrelEventCallbacks t{};
// decltype reads the signature from the slot itself, and the number comes from the list: a
// callback put in the wrong slot would record a number the test does not expect.
#define WALK_RECORD(Name, number, kind, how) t.on##Name = &Recorder<number, decltype(t.on##Name)>::call;
#define WALK_RECORD_RESERVED(number) t.reserved##number = reserved;
    OSTREL_HOST_EVENTS(WALK_RECORD)
    OSTREL_RESERVED_SLOTS(WALK_RECORD_RESERVED)
#undef WALK_RECORD
#undef WALK_RECORD_RESERVED
    return t;
}

// The values event n is raised with, and what its host callback must receive of them.
struct Raised {
    // The values differ by event and overflow the narrower types. For n = 3 the texts are "id3",
    // "p3" and "x3", the bytes 4 and 7, first is 65539 and second -4.
    explicit Raised(int n)
        : id("id" + std::to_string(n)), payload("p" + std::to_string(n)), extra("x" + std::to_string(n)),
          count(1099511627776ull + static_cast<uint64_t>(n)), bytes{static_cast<uint8_t>(n + 1), 7}, first(65536 + n),
          second(-1 - n), slot(n)
    {
    }
    // Builds the text Recorder makes for the same event. For n = 3, idTwo32Extra gives
    // "3|id3|65539|4294967292|x3" and idTwo16Extra gives "3|id3|3|65532|x3".
    std::string expected(EventRelay::Kind kind) const
    {
        using EventRelay::Kind;
        const std::string head = std::to_string(slot) + "|";
        const std::string block = "byte" + std::to_string(bytes[0]) + "|2|";
        switch (kind) {
        case Kind::payload:
            return head + payload;
        case Kind::idExtra:
            return head + id + "|" + extra;
        case Kind::idPayloadExtra:
            return head + id + "|" + payload + "|" + extra;
        case Kind::idCountExtra:
            return head + id + "|" + std::to_string(count) + "|" + extra;
        case Kind::idPayloadBytesExtra:
            return head + id + "|" + payload + "|" + block + extra;
        case Kind::idBytesExtra:
            return head + id + "|" + block + extra;
        case Kind::idTwo32Extra:
            return head + id + "|" + std::to_string(static_cast<uint32_t>(first)) + "|"
                   + std::to_string(static_cast<uint32_t>(second)) + "|" + extra;
        case Kind::idTwo16Extra:
            return head + id + "|" + std::to_string(static_cast<uint16_t>(first)) + "|"
                   + std::to_string(static_cast<uint16_t>(second)) + "|" + extra;
        }
        // Reached only by a value outside the listed kinds. An empty text matches no recorded
        // line, as those begin with the slot number.
        return "";
    }
    std::string id, payload, extra;
    uint64_t count;
    uint8_t bytes[2];
    int32_t first, second;
    int slot;
};

} // namespace walk

TEST_F(EventRelayTest, EveryEventOfTheListReachesItsSlotWithItsArguments)
{
    const OstrelEventCallbacks table = walk::recordingTable();
    // Takes the place of the table SetUp registered, so the recorders alone are called from here
    // on.
    ASSERT_EQ(0, ostrelRegisterEventCallbacks(&table));
    IEngineNotifications& engineSink = NotificationSinks::engineNotifications();
    IGroupNotifications& groupSink = NotificationSinks::groupNotifications();
    IBridgeNotifications& bridgeSink = NotificationSinks::bridgeNotifications();
    IQuaystoneNotifications& quaystoneSink = NotificationSinks::quaystoneNotifications();
    std::vector<std::string> expected;
// Raises one event and notes what should arrive. The values die at the end of the block, perhaps
// before the queue delivers them, so the relay must have copied texts and bytes by then. A kind
// uses only some of the variables, hence maybe_unused.
#define WALK_RAISE(sink, Name, number, kind)                           \
    {                                                                  \
        const walk::Raised raised(number);                             \
        [[maybe_unused]] const char* id = raised.id.c_str();           \
        [[maybe_unused]] const char* payload = raised.payload.c_str(); \
        [[maybe_unused]] const char* extra = raised.extra.c_str();     \
        [[maybe_unused]] const uint64_t count = raised.count;          \
        [[maybe_unused]] const uint8_t* bytes = raised.bytes;          \
        [[maybe_unused]] const size_t size = sizeof(raised.bytes);     \
        [[maybe_unused]] const int32_t first = raised.first;           \
        [[maybe_unused]] const int32_t second = raised.second;         \
        sink.on##Name(OSTREL_EVENT_ARGUMENTS(kind));                   \
        expected.push_back(raised.expected(EventRelay::Kind::kind));   \
    }
// The lists pass no sink, so each one needs a macro of its own that names it.
#define WALK_ENGINE(Name, number, kind, how) WALK_RAISE(engineSink, Name, number, kind)
#define WALK_GROUP(Name, number, kind, how) WALK_RAISE(groupSink, Name, number, kind)
#define WALK_BRIDGE(Name, number, kind, how) WALK_RAISE(bridgeSink, Name, number, kind)
#define WALK_QUAYSTONE(Name, number, kind, how) WALK_RAISE(quaystoneSink, Name, number, kind)
    // Raising and noting go in step, so the order of these four lists is the order the host must
    // see.
    OSTREL_ENGINE_EVENTS(WALK_ENGINE)
    OSTREL_QUAYSTONE_EVENTS(WALK_QUAYSTONE)
    OSTREL_GROUP_EVENTS(WALK_GROUP)
    OSTREL_BRIDGE_EVENTS(WALK_BRIDGE)
#undef WALK_ENGINE
#undef WALK_GROUP
#undef WALK_BRIDGE
#undef WALK_QUAYSTONE
#undef WALK_RAISE
    drain();
    // The six are the reserved slots 35 to 37 and 65 to 67. Without this check, lists that lost
    // entries would still pass the comparison below, as both sides would shrink together.
    EXPECT_EQ(static_cast<size_t>(EventRelay::slotCount - 6), expected.size()) << "the list names 64 events";
    EXPECT_EQ(expected, received.take());
}

} // namespace

} // namespace EventRelayTests
