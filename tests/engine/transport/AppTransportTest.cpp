#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/transport/AppTransport.hpp"
#include "shared/memory/IBuffer.hpp"
#include "shared/net/CloseBound.hpp"
#include "tests/engine/transport/TransportTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/HeldCloseClock.hpp"
#include "tests/shared/support/ThreadNames.hpp"

namespace AppTransportTests {

using namespace std::chrono_literals;
using TransportTest::CountedPacket;
using TransportTest::RecordingReceiver;

namespace {

constexpr std::uint16_t deviceId = 0x1234;

// The host's device: reads wait for queued datagrams up to their time-out, as a host would.
struct FakeDevice {
    std::mutex mutex;
    std::condition_variable arrived;
    int startResult = 0;
    int forcedReadResult = 0; // non-zero: every read returns it
    int writeResult = 0; // below 0: every write fails with it
    bool holdReads = false; // reads wait, past their time-out, until it is cleared
    int readsInFlight = 0;
    std::deque<std::string> incoming;
    std::vector<int> operations;
    std::vector<std::string> writes;
    std::vector<std::size_t> readCapacities;
    std::vector<std::int64_t> readTimeouts;
    std::vector<std::int64_t> writeTimeouts;
    bool unexpectedArguments = false;

    int count(int operation)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (int o : operations)
            n += o == operation ? 1 : 0;
        return n;
    }
    void push(const std::string& datagram)
    {
        std::lock_guard<std::mutex> lock(mutex);
        incoming.push_back(datagram);
        arrived.notify_all();
    }
};

FakeDevice* device = nullptr;

int fakeCallback(std::uint16_t id, int operation, const char* json, void* buffer, std::size_t size,
                 std::int64_t timeoutMs, std::int64_t reserved1, std::int64_t reserved2)
{
    std::unique_lock<std::mutex> lock(device->mutex);
    device->operations.push_back(operation);
    if (id != deviceId || json == nullptr || std::strcmp(json, "{}") != 0 || reserved1 != 0 || reserved2 != 0)
        device->unexpectedArguments = true;
    switch (operation) {
    case 0:
        return device->startResult;
    case 1:
        device->arrived.notify_all();
        return 0;
    case 2:
        device->writes.emplace_back(static_cast<const char*>(buffer), size);
        device->writeTimeouts.push_back(timeoutMs);
        return device->writeResult < 0 ? device->writeResult : static_cast<int>(size);
    case 3: {
        device->readCapacities.push_back(size);
        device->readTimeouts.push_back(timeoutMs);
        if (device->forcedReadResult != 0)
            return device->forcedReadResult;
        ++device->readsInFlight;
        device->arrived.wait(lock, [] { return !device->holdReads; });
        device->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !device->incoming.empty(); });
        --device->readsInFlight;
        if (device->incoming.empty())
            return 0;
        const std::string datagram = device->incoming.front();
        device->incoming.pop_front();
        const std::size_t n = std::min(size, datagram.size());
        std::memcpy(buffer, datagram.data(), n);
        return static_cast<int>(n);
    }
    default:
        device->unexpectedArguments = true;
        return -1;
    }
}

std::size_t warningsContaining(CapturingLogger& logger, const std::string& tag, const std::string& part)
{
    std::size_t n = 0;
    for (const std::string& text : logger.texts(ILogger::levelWarning, tag))
        n += text.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// Runs the transport's stop on a thread of its own while the close's clock moves on a step at a
// time, until the stop returns: each of its waits runs out however loaded the machine is.
void stopWhileTheClockRuns(AppTransport& transport, HeldCloseClock& clock)
{
    std::atomic<bool> returned{false};
    std::thread stopping([&] {
        transport.stop();
        returned = true;
    });
    while (!returned.load()) {
        clock += 50;
        std::this_thread::sleep_for(1ms);
    }
    stopping.join();
}

class TestBuffer : public IBuffer {
public:
    unsigned char* data() override { return bytes.data(); }
    std::size_t size() const override { return bytes.size(); }
    void assign(const unsigned char* source, std::size_t length) override { bytes.assign(source, source + length); }
    std::vector<unsigned char> bytes;
};

// The devices of the tests below that hold the host's calls: each test starts them afresh (a run
// repeated in one process finds them as the last left them otherwise), and each ends by letting
// go of whatever they still hold.
struct HeldCalls {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    bool stopped = false;
    int writes = 0;
    int readsHeld = 0;
    bool readerReturned = false;

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = false;
        stopped = false;
        writes = 0;
        readsHeld = 0;
        readerReturned = false;
    }
    void letGo()
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    template <class Predicate> bool holds(Predicate predicate)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return predicate(*this);
    }
};

HeldCalls& held()
{
    static HeldCalls calls;
    return calls;
}

class AppTransportTest : public ::testing::Test {
protected:
    AppTransportTest()
    {
        held().reset();
        device = &fake;
    }
    // A transport's threads that a stop left in the host's code (a test holding them, or a machine
    // so busy that a read overstayed the stop's wait) return to a device that is still there: the
    // test ends once they have.
    void TearDown() override
    {
        held().letGo();
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            fake.holdReads = false;
            fake.arrived.notify_all();
        }
        EXPECT_TRUE(eventually([] { return threadsNamed("appTransRdr") == 0 && threadsNamed("appTransWrt") == 0; }));
        orderAfterEndedThreads();
    }
    ~AppTransportTest() override { device = nullptr; }

    ScopedCapturingLogger capture;
    FakeDevice fake;
    RecordingReceiver receiver;
};

TEST_F(AppTransportTest, RefusedStartReadsNothing)
{
    fake.startResult = 1;
    AppTransport transport("GRP:1", 0, &receiver, 3, fakeCallback, deviceId);
    EXPECT_STREQ("dgs.GRP:1", transport.getName());
    EXPECT_FALSE(transport.start());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1, fake.count(0));
    EXPECT_EQ(0, fake.count(3));
    EXPECT_EQ(0, threadsNamed("appTransRdr"));
    EXPECT_EQ(0, receiver.connected + receiver.disconnected);
    EXPECT_TRUE(transport.stop());
    EXPECT_EQ(0, fake.count(1)) << "a device that never started is not stopped";
}

TEST_F(AppTransportTest, ReaderDeliversDeviceDatagramsAndStopsWithinATimeOut)
{
    AppTransport transport("GRP:1", 0, &receiver, 3, fakeCallback, deviceId);
    ASSERT_TRUE(transport.start());
    EXPECT_TRUE(transport.start());
    EXPECT_EQ(1, fake.count(0));
    EXPECT_TRUE(eventually([&] { return receiver.connected.load() == 1; }));

    fake.push("first");
    fake.push(std::string(4096, 'm'));
    ASSERT_TRUE(eventually([&] { return receiver.datagramCount() == 2; }));
    EXPECT_EQ("first", receiver.datagrams()[0].bytes);
    EXPECT_EQ(3u, receiver.datagrams()[0].context);
    EXPECT_EQ(std::string(4096, 'm'), receiver.datagrams()[1].bytes);

    // With nothing from the host the reader asks again after each time-out.
    ASSERT_TRUE(eventually([&] { return fake.count(3) >= 5; }));
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        for (std::size_t capacity : fake.readCapacities)
            EXPECT_EQ(4096u, capacity);
        for (std::int64_t timeout : fake.readTimeouts)
            EXPECT_EQ(500, timeout);
    }

    // The reader's read ends within its 500 ms time-out: the bound only catches a hang.
    bool stopped = false;
    EXPECT_TRUE(returnsWithin([&] { stopped = transport.stop(); }));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(1, fake.count(1));
    EXPECT_EQ(1, receiver.disconnected);
    EXPECT_EQ(0, threadsNamed("appTransRdr"));
    EXPECT_FALSE(fake.unexpectedArguments);

    // It may be started again.
    ASSERT_TRUE(transport.start());
    fake.push("again");
    ASSERT_TRUE(eventually([&] { return receiver.datagramCount() == 3; }));
    transport.stop();
    EXPECT_EQ(0u, TransportTest::buffersOut(receiver.pool));
}

TEST_F(AppTransportTest, SendsReachTheDeviceFromTheWriterAndEnqueueNeverDoes)
{
    AppTransport transport("T", 0, &receiver, 0, fakeCallback, deviceId);
    std::atomic<int> destroyed{0};
    // Not running: nothing writes, and the packet goes back at once.
    transport.send(new CountedPacket(12, destroyed));
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(0, fake.count(2));

    ASSERT_TRUE(transport.start());
    transport.send(new CountedPacket(12, destroyed));
    // The packet goes back before the host is called: the write may come a moment later.
    ASSERT_TRUE(eventually([&] { return destroyed == 2 && fake.count(2) == 1; }));
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        ASSERT_EQ(1u, fake.writes.size());
        EXPECT_EQ(std::string(12, 'p'), fake.writes[0]);
        EXPECT_EQ(0, fake.writeTimeouts[0]);
    }
    // A thread ending while /proc lists the process's threads can hide another from that listing.
    EXPECT_TRUE(eventually([] { return threadsNamed("appTransWrt") == 1; }));

    // Once the reader reads, the one buffer it holds for its next datagram is out of the pool.
    ASSERT_TRUE(eventually([&] { return fake.count(3) >= 1; }));
    EXPECT_EQ(1u, TransportTest::buffersOut(receiver.pool));
    transport.enqueue(receiver.pool.get("never", 5));
    transport.enqueue(nullptr);
    transport.send(nullptr);
    EXPECT_EQ(1u, TransportTest::buffersOut(receiver.pool));
    EXPECT_EQ(1, fake.count(2));
    EXPECT_TRUE(transport.isQueueEmpty());
    transport.stop();
    EXPECT_EQ(0, threadsNamed("appTransWrt"));
    EXPECT_EQ(0u, TransportTest::buffersOut(receiver.pool));
}

// A write that does not return holds only the writer: sends queue behind it up to the bound and
// the rest are dropped, each counted, with one line.
int stuckWriter(std::uint16_t, int operation, const char*, void*, std::size_t, std::int64_t timeoutMs, std::int64_t,
                std::int64_t)
{
    HeldCalls& calls = held();
    std::unique_lock<std::mutex> lock(calls.mutex);
    if (operation == 2) {
        ++calls.writes;
        calls.changed.wait(lock, [&] { return calls.release; });
    } else if (operation == 3) {
        calls.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return calls.release; });
    }
    return 0;
}

TEST_F(AppTransportTest, WriteThatDoesNotReturnCostsOnlyTheDatagramsPastTheQueue)
{
    HeldCloseClock closeClock;
    AppTransport transport("T", 0, &receiver, 0, stuckWriter, deviceId);
    ASSERT_TRUE(transport.start());
    std::atomic<int> destroyed{0};
    transport.send(new CountedPacket(8, destroyed));
    ASSERT_TRUE(eventually([] { return held().holds([](HeldCalls& c) { return c.writes == 1; }); }));
    const int extra = 10;
    for (std::size_t i = 0; i < AppTransport::writeQueueLimit + extra; ++i)
        transport.send(new CountedPacket(8, destroyed));
    // The packet being written went back to its pool before the host was called.
    EXPECT_EQ(1 + extra, destroyed);
    EXPECT_EQ(std::uint64_t(extra), transport.droppedWrites());
    EXPECT_FALSE(transport.isQueueEmpty());
    EXPECT_EQ(1u, warningsContaining(capture.logger, "AppTrans",
                                     "device 4660 is not taking datagrams: 256 waiting, one more dropped"));

    // The stop waits for the write only until its deadline: what waits then is released unsent,
    // counted and said, and no mark of it passes.
    const std::uint64_t mark = transport.outboundMark();
    const std::uint64_t discardedBefore = CloseBound::discardedCount();
    stopWhileTheClockRuns(transport, closeClock);
    EXPECT_EQ(IDatagramSocketConnection::OutboundFate::notAllLeft, transport.outboundFate(0, mark));
    EXPECT_EQ(AppTransport::writeQueueLimit, CloseBound::discardedCount() - discardedBefore);
    EXPECT_EQ(1 + int(AppTransport::writeQueueLimit) + extra, destroyed);
    EXPECT_EQ(std::uint64_t(extra) + AppTransport::writeQueueLimit, transport.droppedWrites());
    EXPECT_EQ(1u, warningsContaining(capture.logger, "AppTrans", "device 4660: 256 queued datagrams discarded unsent"));
    held().letGo();
    ASSERT_TRUE(eventually([] { return threadsNamed("appTransWrt") == 0 && threadsNamed("appTransRdr") == 0; }));
    EXPECT_EQ(1, held().holds([](HeldCalls& c) { return c.writes; }));
}

// A writer held in the host and a reader that the device's stop wakes, which ends before the stop
// looks at it: only the writer is left behind, and the device counts it until the writer itself
// ends, so that later stops on the device do not wait for it again.
int heldWriterWakingReader(std::uint16_t, int operation, const char*, void*, std::size_t, std::int64_t timeoutMs,
                           std::int64_t, std::int64_t)
{
    HeldCalls& calls = held();
    std::unique_lock<std::mutex> lock(calls.mutex);
    switch (operation) {
    case 1:
        calls.stopped = true;
        calls.changed.notify_all();
        lock.unlock();
        // The reader ends now, while the stop has yet to look at it.
        eventually([] { return threadsNamed("appTransRdr") == 0; });
        return 0;
    case 2:
        ++calls.writes;
        calls.changed.notify_all();
        calls.changed.wait(lock, [&] { return calls.release; });
        return 0;
    case 3:
        calls.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return calls.stopped; });
        return 0;
    default:
        return 0;
    }
}

TEST_F(AppTransportTest, AReaderEndingBesideAWriterLeftInTheHostKeepsTheWriterCountedOnTheDevice)
{
    HeldCloseClock closeClock;
    const RefPtr<HostNetworkDevice> shared(new HostNetworkDevice(deviceId, heldWriterWakingReader));
    AppTransport transport("T", 0, &receiver, 0, shared);
    ASSERT_TRUE(transport.start());
    std::atomic<int> destroyed{0};
    transport.send(new CountedPacket(8, destroyed));
    ASSERT_TRUE(eventually([] { return held().holds([](HeldCalls& c) { return c.writes == 1; }); }));
    stopWhileTheClockRuns(transport, closeClock);
    EXPECT_EQ(0, threadsNamed("appTransRdr"));
    EXPECT_TRUE(shared->isOverdue()) << "the writer is still in the host";

    held().letGo();
    ASSERT_TRUE(eventually([] { return threadsNamed("appTransWrt") == 0; }));
    EXPECT_TRUE(eventually([&] { return !shared->isOverdue(); }));
}

TEST_F(AppTransportTest, ReadsThatFailAtOnceArePacedAndAReadThatOverstaysDoesNotHoldTheStop)
{
    fake.forcedReadResult = -1;
    {
        AppTransport transport("T", 0, &receiver, 0, fakeCallback, deviceId);
        ASSERT_TRUE(transport.start());
        std::this_thread::sleep_for(1s);
        transport.stop();
        // Pauses of 10, 20, 40 ... 500 ms: a handful of reads a second, never a spin.
        EXPECT_LT(fake.count(3), 20);
        EXPECT_EQ(1u, warningsContaining(capture.logger, "Engine", "device 4660 read failed (-1)"));
    }

    fake.forcedReadResult = 0;
    fake.holdReads = true;
    const int disconnectedBefore = receiver.disconnected;
    AppTransport transport("T", 0, &receiver, 0, fakeCallback, deviceId);
    ASSERT_TRUE(transport.start());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(fake.mutex);
        return fake.readsInFlight == 1;
    }));
    transport.stop();
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        EXPECT_EQ(1, fake.readsInFlight) << "the stop did not wait for the host's read";
        fake.incoming.push_back("late");
        fake.holdReads = false;
        fake.arrived.notify_all();
    }
    // The stop told the receiver; the read returns its datagram afterwards, which never reaches it.
    EXPECT_EQ(disconnectedBefore + 1, receiver.disconnected);
    ASSERT_TRUE(eventually([] { return threadsNamed("appTransRdr") == 0; }));
    EXPECT_EQ(0u, receiver.datagramCount());
    EXPECT_EQ(disconnectedBefore + 1, receiver.disconnected);
}

TEST_F(AppTransportTest, ReceiveReadsOneDatagramAndRejectsImpossibleLengths)
{
    AppTransport transport("T", 0, &receiver, 0, fakeCallback, deviceId);
    TestBuffer buffer;
    fake.push("direct");
    EXPECT_EQ(6, transport.receive(&buffer, 100));
    EXPECT_EQ("direct", std::string(buffer.bytes.begin(), buffer.bytes.end()));
    EXPECT_EQ(0, transport.receive(&buffer, 10)); // nothing there: the host's result unchanged

    // A host claiming more than the buffer holds is an error, never a length.
    fake.forcedReadResult = 5000;
    EXPECT_EQ(-1, transport.receive(&buffer, 10));
    EXPECT_EQ("direct", std::string(buffer.bytes.begin(), buffer.bytes.end()));
    ASSERT_TRUE(transport.start());
    ASSERT_TRUE(eventually([&] { return fake.count(3) >= 5; }));
    transport.stop();
    EXPECT_EQ(0u, receiver.datagramCount());
    EXPECT_EQ(0u, TransportTest::buffersOut(receiver.pool));
}

// A receiver whose buffers come out of a pool the reader must reserve from before it reads, as the
// engine's: an allocation without a reservation on the reading thread is a datagram dropped.
struct ReservingReceiver : RecordingReceiver {
    std::size_t onPacketReceiverRoom(std::uint64_t, std::size_t wanted) override
    {
        ++roomAsks;
        return room ? pool.reserve(wanted) : 0;
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(std::uint64_t, const unsigned char* bytes,
                                                               std::size_t length) override
    {
        ++allocations;
        ReferencedBuffer* buffer = pool.reservedOnThisThread() > 0 ? pool.get(bytes, length) : nullptr;
        if (buffer == nullptr)
            ++dropped;
        return buffer;
    }
    std::atomic<bool> room{false};
    std::atomic<int> roomAsks{0};
    std::atomic<int> dropped{0};
};

TEST_F(AppTransportTest, WithoutRoomTheHostKeepsItsDatagramsAndEachIsDeliveredOnceRoomReturns)
{
    ReservingReceiver reserving;
    AppTransport transport("T", 0, &reserving, 0, fakeCallback, deviceId);
    fake.push("one");
    fake.push("two");
    fake.push("three");
    ASSERT_TRUE(transport.start());
    // The reader asks again and again, and never reads meanwhile: the datagrams stay with the host.
    ASSERT_TRUE(eventually([&] { return reserving.roomAsks.load() >= 3 || fake.count(3) > 0; }));
    EXPECT_EQ(0, fake.count(3));
    EXPECT_EQ(0, reserving.allocations);
    EXPECT_EQ(0, reserving.dropped);
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        EXPECT_EQ(3u, fake.incoming.size());
    }

    reserving.room = true;
    ASSERT_TRUE(eventually([&] { return reserving.datagramCount() == 3; }));
    fake.push("four");
    ASSERT_TRUE(eventually([&] { return reserving.datagramCount() == 4; }));
    const std::vector<TransportTest::ReceivedDatagram> got = reserving.datagrams();
    EXPECT_EQ("one", got[0].bytes);
    EXPECT_EQ("two", got[1].bytes);
    EXPECT_EQ("three", got[2].bytes);
    EXPECT_EQ("four", got[3].bytes);
    EXPECT_EQ(0, reserving.dropped);

    // Stopped while a read waits on its reservation: what it did not use goes back to the pool.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(fake.mutex);
        return fake.readsInFlight == 1;
    }));
    EXPECT_TRUE(returnsWithin([&] { transport.stop(); }));
    EXPECT_TRUE(eventually([] { return threadsNamed("appTransRdr") == 0; }));
    EXPECT_EQ(4u, reserving.datagramCount());
    EXPECT_TRUE(eventually([&] { return TransportTest::buffersOut(reserving.pool) == 0; }));
}

TEST_F(AppTransportTest, StopFromTheReceiverCallbackNeitherHangsNorLeaks)
{
    struct StoppingReceiver : RecordingReceiver {
        void onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer) override
        {
            RecordingReceiver::onPacketReceived(context, buffer);
            transport->stop();
        }
        AppTransport* transport = nullptr;
    } stopping;
    AppTransport transport("T", 0, &stopping, 0, fakeCallback, deviceId);
    stopping.transport = &transport;
    ASSERT_TRUE(transport.start());
    fake.push("stop");
    EXPECT_TRUE(eventually([] { return threadsNamed("appTransRdr") == 0; }));
    EXPECT_EQ(1, fake.count(1));
    ASSERT_TRUE(transport.start()); // joins the ended reader first
    transport.stop();
    EXPECT_EQ(2, fake.count(1));
}

// A read the host holds past the stop, and returns with a datagram once the transport and its
// owner (with the pool its buffers come from) are gone: the stop gave back the buffer held for it,
// and the late read touches nothing of theirs.
TEST_F(AppTransportTest, AReadReturnedAfterTheOwnerAndItsPoolAreGoneTouchesNeither)
{
    fake.holdReads = true;
    auto owner = std::make_unique<ReservingReceiver>();
    owner->room = true;
    auto transport = std::make_unique<AppTransport>("T", 0, owner.get(), 0, fakeCallback, deviceId);
    ASSERT_TRUE(transport->start());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(fake.mutex);
        return fake.readsInFlight == 1;
    }));
    EXPECT_EQ(1u, TransportTest::buffersOut(owner->pool)) << "the read's buffer is taken before the host reads";
    transport->stop();
    EXPECT_EQ(1, threadsNamed("appTransRdr")) << "the host still holds the read";
    EXPECT_EQ(0u, TransportTest::buffersOut(owner->pool)) << "the stop gave the read's buffer back";
    transport.reset();
    owner.reset();

    fake.push("late");
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.holdReads = false;
        fake.arrived.notify_all();
    }
    EXPECT_TRUE(eventually([] { return threadsNamed("appTransRdr") == 0; }));
}

// A stop that leaves the writer in the host still gives the reader its wait: the reader's read is
// not left behind for the writer's sake.
int heldWriterAndReader(std::uint16_t, int operation, const char*, void*, std::size_t, std::int64_t, std::int64_t,
                        std::int64_t)
{
    HeldCalls& calls = held();
    std::unique_lock<std::mutex> lock(calls.mutex);
    if (operation == 2) {
        ++calls.writes;
        calls.changed.wait(lock, [&] { return calls.release; });
    } else if (operation == 3) {
        ++calls.readsHeld;
        calls.changed.wait(lock, [&] { return calls.release; });
        --calls.readsHeld;
    }
    return 0;
}

TEST_F(AppTransportTest, AWriterLeftInTheHostDoesNotCostTheReaderItsWait)
{
    HeldCloseClock closeClock;
    AppTransport transport("T", 0, &receiver, 0, heldWriterAndReader, deviceId);
    ASSERT_TRUE(transport.start());
    std::atomic<int> destroyed{0};
    transport.send(new CountedPacket(8, destroyed));
    ASSERT_TRUE(
        eventually([] { return held().holds([](HeldCalls& c) { return c.writes == 1 && c.readsHeld == 1; }); }));
    std::atomic<bool> returned{false};
    std::thread stopping([&] {
        transport.stop();
        returned = true;
    });
    // The writer's wait runs out with the close's deadline; the reader's begins only then.
    const std::string writerLine = "the writer is still in a call of the host's";
    const std::string readerLine = "the reader is still in a call of the host's";
    ASSERT_TRUE(eventually([&] {
        closeClock += 50;
        return warningsContaining(capture.logger, "AppTrans", writerLine) == 1;
    }));
    closeClock += AppTransport::readerStopWaitMs - 1;
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(0u, warningsContaining(capture.logger, "AppTrans", readerLine));
    closeClock += 2;
    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    stopping.join();
    EXPECT_EQ(1u, warningsContaining(capture.logger, "AppTrans", readerLine));
}

// A mark passes once the device took every datagram handed over up to it, and only those handed
// over since the mark before count against it: a write the device refused fails its own
// transmission's mark, not the next one's, and a close that discards what is queued fails the mark
// of what it discarded.
TEST_F(AppTransportTest, AMarkPassesOnlyOnceTheDeviceTookEveryDatagramOfItsOwn)
{
    AppTransport transport("T", 0, &receiver, 0, fakeCallback, deviceId);
    ASSERT_TRUE(transport.start());
    std::atomic<int> destroyed{0};
    using Fate = IDatagramSocketConnection::OutboundFate;
    // A stretch of datagrams between two marks, as a transmission takes them at its begin and end.
    const auto sendSome = [&](int count) {
        const std::uint64_t from = transport.outboundMark();
        for (int n = 0; n < count; ++n)
            transport.send(new CountedPacket(8, destroyed));
        return std::make_pair(from, transport.outboundMark());
    };
    const auto fateOf = [&](const std::pair<std::uint64_t, std::uint64_t>& stretch) {
        return transport.outboundFate(stretch.first, stretch.second);
    };
    const auto taken = sendSome(3);
    EXPECT_TRUE(eventually([&] { return fateOf(taken) == Fate::left; }));

    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.writeResult = -1;
    }
    const auto refused = sendSome(2);
    ASSERT_TRUE(eventually([&] { return transport.isQueueEmpty() && fake.count(2) == 5; }));
    EXPECT_EQ(Fate::notAllLeft, fateOf(refused));
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.writeResult = 0;
    }
    const auto after = sendSome(2);
    EXPECT_TRUE(eventually([&] { return fateOf(after) == Fate::left; }));
    EXPECT_EQ(Fate::notAllLeft, fateOf(refused));
    EXPECT_EQ(Fate::left, fateOf(taken));

    // Before the start and after the close nothing is taken: a send then is lost, and counted.
    transport.stop();
    const std::uint64_t droppedBefore = transport.droppedWrites();
    const auto late = sendSome(1);
    EXPECT_EQ(Fate::notAllLeft, fateOf(late));
    EXPECT_EQ(droppedBefore + 1, transport.droppedWrites());
}

} // namespace

} // namespace AppTransportTests
