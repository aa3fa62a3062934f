#include "engine/transport/NetworkDeviceHooks.hpp"

#include "shared/tasks/HostCall.hpp"

namespace {

// A device without a callback cannot do anything: report it as refused or as nothing moved.
int call(NetworkDeviceCallback callback, std::uint16_t deviceId, int operation, const char* json, void* buffer,
         std::size_t size, int timeoutMs)
{
    if (callback == nullptr) {
        return -1;
    }
    const HostCallScope inHost;
    return callback(deviceId, operation, json, buffer, size, timeoutMs, 0, 0);
}

} // namespace

int networkDeviceStart(std::uint16_t deviceId, const char* json, NetworkDeviceCallback callback)
{
    return call(callback, deviceId, networkDeviceOperationStart, json, nullptr, 0, 0);
}

int networkDeviceStop(std::uint16_t deviceId, const char* json, NetworkDeviceCallback callback)
{
    return call(callback, deviceId, networkDeviceOperationStop, json, nullptr, 0, 0);
}

int networkDeviceWrite(std::uint16_t deviceId, const void* data, std::size_t size, int timeoutMs, const char* json,
                       NetworkDeviceCallback callback)
{
    // The callback's buffer argument is not const for every operation; a write never changes it.
    return call(callback, deviceId, networkDeviceOperationWrite, json, const_cast<void*>(data), size, timeoutMs);
}

int networkDeviceRead(std::uint16_t deviceId, void* buffer, std::size_t capacity, int timeoutMs, const char* json,
                      NetworkDeviceCallback callback)
{
    return call(callback, deviceId, networkDeviceOperationRead, json, buffer, capacity, timeoutMs);
}
