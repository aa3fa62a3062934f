// Waiting for an executor to finish what a test set going: the tasks queued so far and the tasks
// those queue in turn (the events a request raises, follow-up work), without sleeping a fixed time.
#pragma once

#include "shared/tasks/TaskExecutor.hpp"

// Returns once the queue is idle after every task queued before the call has run. An empty queue
// alone is not enough: as soon as the drain task has released its caller, the worker may take a
// task queued behind it (say, the event that the request raised) and still be running it when the
// caller looks. While anything is queued or running, another drain task waits behind it.
inline void drainQueue(TaskExecutor* queue)
{
    for (int round = 0; round < 100; ++round) {
        queue->submitAndWait("drain", [] {});
        if (queue->isIdle())
            return;
    }
}
