// The calls through which the engine drives a network device that the host registered: each one
// calls the host's device callback once, on the calling thread, and passes its result back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostrel.h"

enum NetworkDeviceOperation : int {
    networkDeviceOperationStart = 0,
    networkDeviceOperationStop = 1,
    networkDeviceOperationWrite = 2,
    networkDeviceOperationRead = 3,
};

// 0 when the device started; anything else fails the start.
int networkDeviceStart(std::uint16_t deviceId, const char* json, OstrelNetworkDeviceCallback callback);
int networkDeviceStop(std::uint16_t deviceId, const char* json, OstrelNetworkDeviceCallback callback);
// The byte count moved; below 1 means nothing was moved.
int networkDeviceWrite(std::uint16_t deviceId, const void* data, std::size_t size, int timeoutMs, const char* json,
                       OstrelNetworkDeviceCallback callback);
int networkDeviceRead(std::uint16_t deviceId, void* buffer, std::size_t capacity, int timeoutMs, const char* json,
                      OstrelNetworkDeviceCallback callback);
