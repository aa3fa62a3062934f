#pragma once

// The host's control function of an audio or network device it defines: (device id, instance id,
// operation, argument); operations 1 create an instance (result: its id), 2 destroy, 3 start,
// 4 stop.

#include <cstdint>

using DeviceCtlFunc = std::int32_t (*)(std::int16_t deviceId, std::int16_t instanceId, std::int32_t operation,
                                       std::intptr_t argument);
