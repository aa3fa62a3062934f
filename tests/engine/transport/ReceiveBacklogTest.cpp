// How far a receive road has caught up when several readers hand their batches to one queue.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/transport/ReceiveBacklog.hpp"

namespace ReceiveBacklogTests {

// Reader A, on a thread of its own, was held on a socket since 100, took a batch at 150 (its round
// reading through 120) and then read the socket empty at 200. Reader B (the test's thread) took a
// batch at 300 that runs first. A's batch still waits: the road has not caught up past 120, and the
// socket's hold lasts, until it has run.
TEST(ReceiveBacklog, AnotherReadersBatchRunningFirstPassesNoneOfABatchStillWaiting)
{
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

} // namespace ReceiveBacklogTests
