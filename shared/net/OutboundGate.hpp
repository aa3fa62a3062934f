// Where every thread that puts an outbound datagram or relay message on the network passes just
// before it writes: the UDP connections' senders, the relay connection's writer, the relay's UDP
// side path and the host network devices' writers. A test sets a gate to hold those threads back
// (a sender slowed or starved, deterministically) and lets them go when it chooses. Without one,
// which is always outside tests, a pass costs one load.
#pragma once

#include <atomic>

namespace OutboundGate {

class Gate {
public:
    virtual ~Gate() = default;
    // On the sending thread, before each write; may block.
    virtual void beforeSend() = 0;
};

inline std::atomic<Gate*>& current()
{
    static std::atomic<Gate*> gate{nullptr};
    return gate;
}

// Tests: null takes the gate away. The gate must outlive every pass begun through it.
inline void setForTesting(Gate* gate)
{
    current().store(gate, std::memory_order_release);
}

inline void pass()
{
    if (Gate* gate = current().load(std::memory_order_acquire))
        gate->beforeSend();
}

} // namespace OutboundGate
