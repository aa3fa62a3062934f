#include "engine/transport/HostNetworkDevice.hpp"

#include <chrono>

namespace {

constexpr const char* deviceJson = "{}";

} // namespace

int HostNetworkDevice::start()
{
    const CallGate::Pass pass(gate);
    if (!pass)
        return withdrawn;
    const int result = networkDeviceStart(deviceId, deviceJson, callback);
    if (result != 0)
        return result;
    started.fetch_add(1);
    if (!gate.isClosed())
        return result;
    // Withdrawn while the host was starting: the withdrawal may have taken the count before this
    // start added to it. Whichever of the two takes it stops the device, once.
    if (takeStart())
        networkDeviceStop(deviceId, deviceJson, callback);
    return withdrawn;
}

bool HostNetworkDevice::takeStart()
{
    int count = started.load();
    while (count > 0 && !started.compare_exchange_weak(count, count - 1)) {}
    return count > 0;
}

void HostNetworkDevice::stop()
{
    const CallGate::Pass pass(gate);
    if (!pass)
        return;
    // A withdrawal that stopped the device meanwhile took the count.
    if (takeStart())
        networkDeviceStop(deviceId, deviceJson, callback);
}

int HostNetworkDevice::write(const void* data, std::size_t size)
{
    const CallGate::Pass pass(gate);
    if (!pass)
        return withdrawn;
    return networkDeviceWrite(deviceId, data, size, 0, deviceJson, callback);
}

int HostNetworkDevice::read(void* buffer, std::size_t capacity, int timeoutMs)
{
    const CallGate::Pass pass(gate);
    if (!pass)
        return withdrawn;
    return networkDeviceRead(deviceId, buffer, capacity, timeoutMs, deviceJson, callback);
}

bool HostNetworkDevice::addWithdrawalListener(RefPtr<WithdrawalListener> listener)
{
    const std::lock_guard<std::mutex> hold(listenerLock);
    if (listenersTold)
        return false;
    listeners.push_back(std::move(listener));
    return true;
}

void HostNetworkDevice::removeWithdrawalListener(WithdrawalListener* listener)
{
    const std::lock_guard<std::mutex> hold(listenerLock);
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
        if (it->get() == listener) {
            listeners.erase(it);
            return;
        }
    }
}

bool HostNetworkDevice::withdraw(int waitMs)
{
    gate.refuse();
    // Still before unregister returns: the stop the transports will no longer make. A start that
    // adds to the count from now on finds the gate closed and stops the device itself.
    if (started.exchange(0) > 0)
        networkDeviceStop(deviceId, deviceJson, callback);
    std::vector<RefPtr<WithdrawalListener>> told;
    {
        const std::lock_guard<std::mutex> hold(listenerLock);
        listenersTold = true;
        told.swap(listeners);
    }
    // Outside the lock: a listener may stop its transport, which removes it.
    for (const RefPtr<WithdrawalListener>& listener : told)
        listener->onDeviceWithdrawn();
    return gate.waitForCallsUnderWay(std::chrono::milliseconds(waitMs));
}
