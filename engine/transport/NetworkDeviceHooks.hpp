// The calls through which the engine drives a network device that the host registered: each one
// calls the host's device callback once, on the calling thread, and passes its result back.
#pragma once

#include <cstddef>
#include <cstdint>

// The host's network device callback (NetworkDeviceCallback of ostrel.h, the same type):
// device id, operation, the JSON text, the buffer and its size, the time-out and two zeros.
using NetworkDeviceCallback = int (*)(std::uint16_t deviceId, int operation, const char* json, void* buffer,
                                      std::size_t size, std::int64_t timeoutMs, std::int64_t reserved1,
                                      std::int64_t reserved2);

enum NetworkDeviceOperation : int {
    networkDeviceOperationStart = 0,
    networkDeviceOperationStop = 1,
    networkDeviceOperationWrite = 2,
    networkDeviceOperationRead = 3,
};

// 0 when the device started; anything else fails the start.
int networkDeviceStart(std::uint16_t deviceId, const char* json, NetworkDeviceCallback callback);
int networkDeviceStop(std::uint16_t deviceId, const char* json, NetworkDeviceCallback callback);
// The byte count moved; below 1 means nothing was moved.
int networkDeviceWrite(std::uint16_t deviceId, const void* data, std::size_t size, int timeoutMs, const char* json,
                       NetworkDeviceCallback callback);
int networkDeviceRead(std::uint16_t deviceId, void* buffer, std::size_t capacity, int timeoutMs, const char* json,
                      NetworkDeviceCallback callback);
