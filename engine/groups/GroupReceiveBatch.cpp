// The batched hand-off of the receive poller: the datagrams a poller's round admits for any
// group of the engine travel to "engineMainQ" together, in one "onPacketsReceived" task per round
// (or per full batch), instead of one task and one wake-up of the queue per datagram. Each group's
// datagrams keep their order: a batch holds them in arrival order and batches run in order.
#include "engine/groups/Group.hpp"

#include <memory>

#include "engine/groups/IGroupHost.hpp"
#include "engine/groups/ReceiveBacklog.hpp"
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
    };
    TaskExecutor* queue = nullptr;
    // When the reader took the batch's datagrams, on the clock of the groups in it: one reading a
    // batch, not one a datagram.
    IClock* clock = nullptr;
    std::int64_t arrivalMs = 0;
    // Its place in the receive backlog while it waits in the queue.
    ReceiveBacklog::Waiting waiting;
    std::size_t count = 0;
    Item items[capacity];
};

// The batch the current poller thread is filling; only receive threads ever have one.
thread_local std::unique_ptr<InboundBatch> pendingBatch;

} // namespace

void Group::onPacketReceivedInRound(std::uint64_t context, ReferencedBuffer* buffer)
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
    }
    InboundBatch::Item& item = pendingBatch->items[pendingBatch->count++];
    item.group = RefPtr<Group>(this);
    item.context = context;
    item.buffer = std::move(held);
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
    // Every group of one queue has the same host.
    pendingBatch->waiting =
        ReceiveBacklog::Waiting(pendingBatch->items[0].group->host->getReceiveBacklog(), pendingBatch->arrivalMs);
    // A refused task is destroyed with its batch: the buffers and the group references go with it.
    target->submit("onPacketsReceived", [batch = std::move(pendingBatch)] {
        batch->waiting.handled();
        // The batch's buffers go back to their pool together, not a lock each.
        BufferPool::BatchScope buffers(batch->items[0].buffer->pool);
        for (std::size_t i = 0; i < batch->count; ++i) {
            InboundBatch::Item& item = batch->items[i];
            item.group->processInboundPacket(item.context, item.buffer.get(), batch->arrivalMs);
            // Released as the batch goes, as a task per datagram released its own.
            item.buffer.reset();
            item.group.reset();
        }
    });
}
