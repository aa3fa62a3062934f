// How far a receive road has caught up when several readers hand their batches to one queue.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/transport/ReceiveBacklog.hpp"

namespace ReceiveBacklogTests {

namespace {

// A reader thread that reads one datagram at readMs and hands it on when the test says: between the
// two it has read the datagram and holds it, as a host network device's reader does between its
// read and its submit while it gets no CPU.
class OneDatagramReader {
public:
    OneDatagramReader(ReceiveBacklog& backlog, int64_t readMs)
        : thread([this, &backlog, readMs, go = handOn.get_future()] {
              ReceiveBacklog::Waiting made(backlog, readMs);
              read.set_value();
              go.wait();
              waiting = std::move(made);
              handedOn.set_value();
              // Alive until the end: its lane stays its own.
              over.get_future().wait();
          })
    {
        read.get_future().wait();
    }
    ~OneDatagramReader()
    {
        over.set_value();
        thread.join();
    }
    // Hands the datagram on: from here on it waits in the queue until handled.
    ReceiveBacklog::Waiting& handOnNow()
    {
        handOn.set_value();
        handedOn.get_future().wait();
        return waiting;
    }

private:
    std::promise<void> read;
    std::promise<void> handOn;
    std::promise<void> handedOn;
    std::promise<void> over;
    ReceiveBacklog::Waiting waiting;
    std::thread thread;
};

// When usedUp: threads taking their lane find none while it lives, as threads past the lanes there
// are do, and share the overflow lane.
class LanesUsedUp {
public:
    explicit LanesUsedUp(bool usedUp) : limited(usedUp)
    {
        if (limited)
            ReceiveBacklog::limitLanesForTesting(0);
    }
    ~LanesUsedUp()
    {
        if (limited)
            ReceiveBacklog::limitLanesForTesting(-1);
    }
    LanesUsedUp(const LanesUsedUp&) = delete;
    LanesUsedUp& operator=(const LanesUsedUp&) = delete;

private:
    bool limited;
};

} // namespace

// Reader A, on a thread of its own, was held on a socket since 100, took a batch at 150 (its round
// reading through 120) and then read the socket empty at 200. Reader B (the test's thread) took a
// batch at 300 that runs first. A's batch still waits: the road has not caught up past 120, and the
// socket's hold lasts, until it has run. The same when A is past the lanes there are, on the one
// they share.
TEST(ReceiveBacklog, AnotherReadersBatchRunningFirstPassesNoneOfABatchStillWaiting)
{
    for (const bool lanesUsedUp : {false, true}) {
        SCOPED_TRACE(lanesUsedUp ? "overflow lane" : "a lane each");
        LanesUsedUp limit(lanesUsedUp);
        ReceiveBacklog backlog;
        ReceiveBacklog::ReadHold hold;
        ReceiveBacklog::Waiting early;
        std::promise<void> read;
        std::promise<void> done;
        std::thread readerA([&, over = done.get_future()] {
            hold.held(backlog, 100);
            early = ReceiveBacklog::Waiting::inRound(backlog, 150, 120);
            hold.drained(200);
            read.set_value();
            // Alive until the end: its lane stays its own.
            over.wait();
        });
        read.get_future().wait();
        ReceiveBacklog::Waiting later = ReceiveBacklog::Waiting::inRound(backlog, 300, 250);
        later.handled();
        EXPECT_EQ(backlog.caughtUpTo(400), 120);
        EXPECT_EQ(hold.heardUpTo(backlog, 400), 100);

        early.handled();
        EXPECT_EQ(backlog.caughtUpTo(400), 400);
        EXPECT_EQ(hold.heardUpTo(backlog, 400), 400);
        done.set_value();
        readerA.join();
    }
}

// One reader's batches run in the order it read them: once one has run, the rest were read after
// it and the road has caught up to that one's read-through time.
TEST(ReceiveBacklog, OneReadersBatchesHoldTheRoadAtTheOldestWaiting)
{
    ReceiveBacklog backlog;
    ReceiveBacklog::Waiting first = ReceiveBacklog::Waiting::inRound(backlog, 150, 120);
    ReceiveBacklog::Waiting second = ReceiveBacklog::Waiting::inRound(backlog, 160, 120);
    ReceiveBacklog::Waiting third = ReceiveBacklog::Waiting::inRound(backlog, 220, 170);
    EXPECT_EQ(backlog.caughtUpTo(400), 120);
    first.handled();
    EXPECT_EQ(backlog.caughtUpTo(400), 120);
    second.handled();
    EXPECT_EQ(backlog.caughtUpTo(400), 120);
    {
        ReceiveBacklog::Waiting refused = std::move(third);
    }
    EXPECT_EQ(backlog.caughtUpTo(400), 400);
}

// Two host network device readers hand their datagrams on one at a time, each from its own thread:
// B read its datagram at 100 and got no CPU before it handed it on; A read one at 105, handed it on
// and it ran. B's datagram still waits: the road has not caught up past 100 until it has run. The
// same with more threads than there are lanes, which share one.
TEST(ReceiveBacklog, ADatagramHandedOnAfterAnotherReadersLaterOneHoldsTheRoadAtItsReading)
{
    for (const bool lanesUsedUp : {false, true}) {
        SCOPED_TRACE(lanesUsedUp ? "overflow lane" : "a lane each");
        LanesUsedUp limit(lanesUsedUp);
        ReceiveBacklog backlog;
        OneDatagramReader b(backlog, 100);
        OneDatagramReader a(backlog, 105);
        a.handOnNow().handled();
        EXPECT_EQ(backlog.caughtUpTo(400), 100);
        ReceiveBacklog::Waiting& late = b.handOnNow();
        EXPECT_EQ(backlog.caughtUpTo(400), 100);
        late.handled();
        EXPECT_EQ(backlog.caughtUpTo(400), 400);
        // Once nothing waits, the next holds the road at its own reading, not at an older one.
        OneDatagramReader c(backlog, 200);
        ReceiveBacklog::Waiting& next = c.handOnNow();
        EXPECT_EQ(backlog.caughtUpTo(400), 200);
        next.handled();
        EXPECT_EQ(backlog.caughtUpTo(400), 400);
    }
}

// Pollers end when their last group leaves and start again with the next join. A reader that
// handed on a datagram read at 100 ended before it ran; the reader that starts next hands on one
// that arrived at 90 (it waited unread in its socket): the road has not caught up past 90 while it
// waits, whichever runs first.
TEST(ReceiveBacklog, AReaderStartingAfterAnEndedOneWhoseDatagramWaitsIsHeldAtItsOwnArrival)
{
    for (const bool endedRunsFirst : {true, false}) {
        SCOPED_TRACE(endedRunsFirst ? "the ended reader's datagram runs first" : "the new reader's runs first");
        ReceiveBacklog backlog;
        ReceiveBacklog::Waiting ended;
        std::thread([&] { ended = ReceiveBacklog::Waiting(backlog, 100); }).join();
        ReceiveBacklog::Waiting started;
        std::promise<void> done;
        std::promise<void> read;
        std::thread next([&, over = done.get_future()] {
            started = ReceiveBacklog::Waiting(backlog, 95, 90);
            read.set_value();
            over.wait();
        });
        read.get_future().wait();
        EXPECT_EQ(backlog.caughtUpTo(200), 90);
        (endedRunsFirst ? ended : started).handled();
        EXPECT_EQ(backlog.caughtUpTo(200), endedRunsFirst ? 90 : 100);
        (endedRunsFirst ? started : ended).handled();
        EXPECT_EQ(backlog.caughtUpTo(200), 200);
        done.set_value();
        next.join();
    }
}

} // namespace ReceiveBacklogTests
