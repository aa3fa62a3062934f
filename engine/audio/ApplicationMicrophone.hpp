#pragma once

// A microphone the host feeds: each block the host writes for its device instance reaches
// writeBuffer on "engineMainQ" (the engine's write export), is converted to the internal format
// and goes into the capture chain. The host's device-control function starts and stops it.

#include "engine/audio/AudioInput.hpp"
#include "engine/audio/DeviceCtlFunc.hpp"
#include "engine/audio/IHostAudioInput.hpp"
#include "shared/tasks/CallGate.hpp"

#include <cstddef>
#include <cstdint>

class ApplicationMicrophone : public AudioInput, public IHostAudioInput {
public:
    static constexpr const char* logTag = "ApplicationMicrophone";

    ApplicationMicrophone() = default;
    // Stops the instance and, when it has one, destroys it at the host.
    ~ApplicationMicrophone() override;

    // gate: closed when the host unregisters the device; from then on the function is not called.
    void setDeviceCtlFunc(DeviceCtlFunc function, RefPtr<CallGate> gate = RefPtr<CallGate>());
    bool start() override;
    void stop() override;
    // "engineMainQ": converts the block, one device buffer at a time, and hands it on.
    void writeBuffer(const std::int16_t* samples, std::size_t count) override;

private:
    int control(int operation);

    DeviceCtlFunc deviceCtlFunc_ = nullptr;
    RefPtr<CallGate> gate_;
};
