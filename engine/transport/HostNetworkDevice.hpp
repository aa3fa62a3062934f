// A network device the host registered, as the engine's transports use it: every call of the
// host's callback passes a gate that unregistering closes, so that once the host's unregister has
// returned the device is never called again (but for the one stop described at withdraw()). Shared
// by the registry entry and each transport on the device; each holds a reference, and so does every
// thread inside a call of the host's, so that a call the host returns from late finds it alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/transport/NetworkDeviceHooks.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/tasks/CallGate.hpp"

class HostNetworkDevice : public ReferenceCountedObject {
public:
    // What a call returns once the device is withdrawn: the host was not called.
    static constexpr int withdrawn = -0x10000;

    // A user of the device told of its withdrawal by the unregistering thread, before the
    // unregister waits for the calls under way: a read the host does not let go of must not keep
    // the user from learning that the device is gone.
    class WithdrawalListener : public ReferenceCountedObject {
    public:
        virtual void onDeviceWithdrawn() = 0;
    };

    HostNetworkDevice(std::uint16_t deviceId, NetworkDeviceCallback callback) : deviceId(deviceId), callback(callback)
    {
    }

    std::uint16_t id() const { return deviceId; }
    // 0 when the device started.
    int start();
    // Stops a device that start() started (not when it is withdrawn).
    void stop();
    int write(const void* data, std::size_t size);
    int read(void* buffer, std::size_t capacity, int timeoutMs);
    // Host's thread, on unregister: refuses every later call; a device that transports started
    // is stopped (which wakes a read waiting at the host); the withdrawal listeners are told; and
    // the calls under way on other threads are waited for, at most waitMs. False when some were
    // still in the host's code then: they are left to return on their own and call nothing more,
    // except that a start among them that the host answers with 0 is followed by its stop on that
    // start's thread.
    bool withdraw(int waitMs);
    bool isWithdrawn() const { return gate.isClosed(); }
    // False when the device is already withdrawn: the listener will never be told.
    bool addWithdrawalListener(RefPtr<WithdrawalListener> listener);
    // Once this returns the listener is not told any more, but a withdrawal that took it up before
    // may still be telling it.
    void removeWithdrawalListener(WithdrawalListener* listener);
    // Threads of its transports that a stop left in a call of the host's, still there.
    void noteOverdue(int change) { overdue.fetch_add(change); }
    bool isOverdue() const { return overdue.load() > 0; }

private:
    // One start's share of the count, when a stop or withdrawal has not taken it yet.
    bool takeStart();

    const std::uint16_t deviceId;
    const NetworkDeviceCallback callback; // not owned
    CallGate gate;
    std::atomic<int> started{0}; // starts not yet matched by a stop
    std::atomic<int> overdue{0};
    std::mutex listenerLock;
    bool listenersTold = false; // under listenerLock
    std::vector<RefPtr<WithdrawalListener>> listeners; // under listenerLock
};
