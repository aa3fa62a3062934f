// Holds every thread that puts an outbound datagram or relay message on the network at its next
// write until the test opens the gate: a sender slowed or starved, without sleeps. Declare it
// before what owns the senders, so that they are gone before the gate is.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "shared/net/OutboundGate.hpp"

class HeldSenders : public OutboundGate::Gate {
public:
    HeldSenders() { OutboundGate::setForTesting(this); }
    ~HeldSenders() override
    {
        open();
        OutboundGate::setForTesting(nullptr);
    }
    HeldSenders(const HeldSenders&) = delete;
    HeldSenders& operator=(const HeldSenders&) = delete;

    void beforeSend() override
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++waitingCount;
        changed.notify_all();
        changed.wait(lock, [this] { return opened || allowance > 0; });
        if (!opened)
            --allowance;
        --waitingCount;
        ++passedCount;
        changed.notify_all();
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        changed.notify_all();
    }
    // Lets count more writes through while the gate stays shut: a sender slowed as much as the
    // test likes.
    void allow(std::size_t count)
    {
        std::lock_guard<std::mutex> lock(mutex);
        allowance += count;
        changed.notify_all();
    }
    // Senders held at the gate now.
    std::size_t waiting()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return waitingCount;
    }
    // Writes let through so far.
    std::size_t passed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return passedCount;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    std::size_t allowance = 0;
    std::size_t waitingCount = 0;
    std::size_t passedCount = 0;
};
