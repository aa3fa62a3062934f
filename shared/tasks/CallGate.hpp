// Lets calls into something its owner may withdraw at any time (a device of the host's) pass until
// it is closed. close() refuses every later call and waits for the calls under way, except those
// of its own thread (a device callback that withdraws its own device): once close() has returned,
// nothing calls through the gate again. An owner whose calls go into code it cannot trust to return
// refuses, then waits for them with a limit and leaves the rest behind: they may still be inside
// when it goes on, but none starts after the refusal.
//
// A call costs two atomic operations and a look at a small table of the thread's own passes.
// Threads: any; close() from any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "shared/memory/ReferenceCountedObject.hpp"

class CallGate : public ReferenceCountedObject {
public:
    // One call through the gate, for as long as it lives; false when the gate refused it.
    class Pass {
    public:
        explicit Pass(CallGate& gate) : gate(gate), entered(gate.enter()) {}
        ~Pass()
        {
            if (entered)
                gate.leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return entered; }

    private:
        CallGate& gate;
        const bool entered;
    };

    // Refuses every call from now on, then waits until the calls under way on other threads are
    // done. Calls of the closing thread that are under way (it closes from inside one) are not
    // waited for.
    void close()
    {
        refuse();
        waitForCallsUnderWay();
    }
    // The two halves of close(), for an owner that has something to do in between (wake a call
    // that would otherwise wait out its time-out).
    void refuse();
    void waitForCallsUnderWay();
    // As above for at most limit: false when calls of other threads are still under way then.
    bool waitForCallsUnderWay(std::chrono::milliseconds limit);
    bool isClosed() const { return closed.load(); }

private:
    bool enter();
    void leave();
    // The count's half of leave(): wakes a close waiting for it.
    void endCall();
    // The calls through this gate under way on the calling thread.
    int ownCalls() const;

    std::atomic<int> callsUnderWay{0};
    std::atomic<bool> closed{false};
    std::mutex mutex;
    std::condition_variable callLeft;
};
