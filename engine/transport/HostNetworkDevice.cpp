#include "engine/transport/HostNetworkDevice.hpp"

namespace {

constexpr const char* deviceJson = "{}";

} // namespace

int HostNetworkDevice::start()
{
    const CallGate::Pass pass(gate);
    if (!pass)
        return withdrawn;
    const int result = networkDeviceStart(deviceId, deviceJson, callback);
    if (result == 0)
        started.fetch_add(1);
    return result;
}

void HostNetworkDevice::stop()
{
    const CallGate::Pass pass(gate);
    if (!pass)
        return;
    // A withdrawal that stopped the device meanwhile took the count.
    int count = started.load();
    while (count > 0 && !started.compare_exchange_weak(count, count - 1)) {}
    if (count > 0)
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

void HostNetworkDevice::withdraw()
{
    gate.refuse();
    // Still before unregister returns: the stop the transports will no longer make.
    if (started.exchange(0) > 0)
        networkDeviceStop(deviceId, deviceJson, callback);
    gate.waitForCallsUnderWay();
}
