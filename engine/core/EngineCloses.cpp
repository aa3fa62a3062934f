// Closes that must not hold "engineMainQ": a group's datagram connections, its relay links, the
// core timers' threads. Each close does on the main queue only what fits the close's bound
// (CloseBound) and hands the rest (a sender finishing what it holds, a thread's end awaited, the
// object deleted) to "closeFinisher", which keeps alive what the rest touches.
#include "engine/core/Engine.hpp"

#include <memory>
#include <utility>

#include "engine/transport/IDatagramSocketConnection.hpp"
#include "shared/logging/Logger.hpp"

void Engine::releaseDatagramConnection(IDatagramSocketConnection* connection,
                                       RefPtr<ReferenceCountedObject> receiverHold)
{
    if (connection == nullptr)
        return;
    if (!connection->beginClose()) {
        delete connection;
        return;
    }
    // The receiver stays until the connection has let go of it; its last reference may end a
    // group, which belongs on the main queue.
    finishClose("finishConnectionClose", [this, connection, held = std::move(receiverHold)]() mutable {
        connection->finishClose();
        delete connection;
        releaseOnMainQueue(std::move(held));
    });
}

void Engine::finishClose(const char* name, TaskExecutor::Task work)
{
    // Kept apart from the task: a refused task is destroyed unrun, and the work must run anyway.
    auto held = std::make_shared<TaskExecutor::Task>(std::move(work));
    TaskExecutor* const queue = closeQueue.get();
    if (queue != nullptr && queue->submit(name, [held] { (*held)(); }))
        return;
    // The queue is gone: nothing else would ever run it.
    (*held)();
}

void Engine::drainCloses()
{
    if (closeQueue && closeQueue->isRunning())
        closeQueue->submitAndWait("drainCloses", [] {});
}

void Engine::releaseOnMainQueue(RefPtr<ReferenceCountedObject> held)
{
    if (!held)
        return;
    TaskExecutor* const queue = mainQueue.get();
    if (queue != nullptr)
        (void)queue->submit("releaseClosed", [released = std::move(held)] {});
}
