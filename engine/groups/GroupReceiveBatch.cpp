// The batched hand-off of the receive poller: the datagrams a poller's round admits for any
// group of the engine travel to "engineMainQ" together, in one "onPacketsReceived" task per round
// (or per full batch), instead of one task and one wake-up of the queue per datagram. Each group's
// datagrams keep their order: a batch holds them in arrival order and batches run in order.
#include "engine/groups/Group.hpp"

#include <algorithm>
#include <memory>

#include "engine/groups/IGroupHost.hpp"
#include "engine/transport/ReceiveBacklog.hpp"
#include "engine/transport/ReceivePoller.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/IClock.hpp"

namespace {

struct InboundBatch {
    static constexpr std::size_t capacity = 64;
    struct Item {
        RefPtr<Group> group;
        std::uint64_t context = 0;
        RefPtr<ReferencedBuffer> buffer;
        // When it arrived: the time of the read that took it, less what the kernel says it waited in
        // its socket, within what the reader knows (below).
        std::int64_t arrivalMs = 0;
        // The earliest it can have arrived: before the batch when it waited unread in its socket.
        std::int64_t earliestMs = 0;
    };
    TaskExecutor* queue = nullptr;
    // When the reader took the batch's datagrams, on the clock of the groups in it: one reading a
    // batch, not one a datagram.
    IClock* clock = nullptr;
    std::int64_t arrivalMs = 0;
    // What the reader's round had read everything up to: none of the batch arrived before that.
    std::int64_t readThroughMs = 0;
    // Its place in the receive backlog from its first datagram until it has run (every group of
    // one queue has the same host).
    ReceiveBacklog::Waiting waiting;
    std::size_t count = 0;
    Item items[capacity];
};

// The batch the current poller thread is filling; only receive threads ever have one.
thread_local std::unique_ptr<InboundBatch> pendingBatch;

} // namespace

void Group::onPacketReceivedInRound(std::uint64_t context, ReferencedBuffer* buffer, std::int64_t waitedMs,
                                    std::int64_t readAtMs)
{
    RefPtr<ReferencedBuffer> held = RefPtr<ReferencedBuffer>::adopt(buffer);
    if (!admitInboundPacket(context, held))
        return;
    if (pendingBatch
        && (pendingBatch->queue != queue || pendingBatch->clock != monotonicClock
            || pendingBatch->count == InboundBatch::capacity))
        submitInboundBatch();
    if (!pendingBatch) {
        pendingBatch = std::make_unique<InboundBatch>();
        pendingBatch->queue = queue;
        pendingBatch->clock = monotonicClock;
        pendingBatch->arrivalMs = monotonicClock->nowMs();
        pendingBatch->readThroughMs = pendingBatch->arrivalMs - ReceivePoller::roundLagOnThisThread();
        // Counted from its first datagram: a socket read empty into this batch no longer holds its
        // sources' silence back, the batch does, from its read-through time on: other readers'
        // batches read later may run before it.
        pendingBatch->waiting = ReceiveBacklog::Waiting::inRound(host->getReceiveBacklog(), pendingBatch->arrivalMs,
                                                                 pendingBatch->readThroughMs);
    }
    InboundBatch::Item& item = pendingBatch->items[pendingBatch->count++];
    item.group = RefPtr<Group>(this);
    item.context = context;
    item.buffer = std::move(held);
    item.earliestMs = context < receiveContexts ? readHolds[context].heldSince(pendingBatch->readThroughMs)
                                                : pendingBatch->readThroughMs;
    item.arrivalMs = pendingBatch->arrivalMs;
    // Read times and waits are on the real clocks: a group kept on another (tests) counts from the
    // batch's read.
    if (monotonicClock == &SystemClock::instance()) {
        // Its own read, not the batch's first: a round that was held up between two reads (other
        // sockets, no CPU) would otherwise take a later datagram for that much older.
        const std::int64_t readAt = readAtMs > 0 ? readAtMs : monotonicClock->nowMs();
        // The wait is the wall clock at the read less the kernel's wall-clock stamp: a clock set
        // meanwhile adds its step to it. So it is taken only within what the reader knows: not
        // before the bound it had read everything up to, not after the read. Within that, the
        // kernel says when it came, and the bound rises to it.
        const std::int64_t arrival =
            std::clamp(readAt - std::max<std::int64_t>(0, waitedMs), std::min(item.earliestMs, readAt), readAt);
        item.arrivalMs = arrival;
        item.earliestMs = arrival;
    }
}

void Group::onPacketReceiverRoundEnd()
{
    submitInboundBatch();
}

void Group::submitInboundBatch()
{
    if (!pendingBatch || pendingBatch->count == 0)
        return;
    TaskExecutor* const target = pendingBatch->queue;
    // A refused task is destroyed with its batch: the buffers and the group references go with it.
    target->submit("onPacketsReceived", [batch = std::move(pendingBatch)] {
        batch->waiting.handled();
        // The batch's buffers go back to their pool together, not a lock each.
        BufferPool::BatchScope buffers(batch->items[0].buffer->pool);
        for (std::size_t i = 0; i < batch->count; ++i) {
            InboundBatch::Item& item = batch->items[i];
            item.group->processInboundPacket(item.context, item.buffer.get(), item.arrivalMs, item.earliestMs);
            // Released as the batch goes, as a task per datagram released its own.
            item.buffer.reset();
            item.group.reset();
        }
    });
}
