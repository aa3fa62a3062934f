// A microphone fed by the host with samples of its own (an application-defined input device):
// the engine hands it each block the host writes for its device instance.
#pragma once

#include <cstddef>
#include <cstdint>

class IHostAudioInput {
public:
    virtual ~IHostAudioInput() = default;
    // On "engineMainQ"; the samples are valid only during the call.
    virtual void writeBuffer(const int16_t* samples, size_t count) = 0;
};
