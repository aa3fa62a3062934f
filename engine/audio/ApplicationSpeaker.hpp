#pragma once

// A speaker the host plays itself: the host's thread asks for audio with readBuffer (through the
// engine's synchronous read export), which posts the mix to "engineMainQ" and waits for it. The
// host's device-control function starts and stops its device instance.

#include "engine/audio/AudioOutput.hpp"
#include "engine/core/Engine.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

class ApplicationSpeaker : public AudioOutput {
public:
    static constexpr const char* logTag = "ApplicationSpeaker";

    ApplicationSpeaker() = default;
    // Stops the instance and, when it has one, destroys it at the host.
    ~ApplicationSpeaker() override;

    void setDeviceCtlFunc(Engine::DeviceCtlFunc function);
    bool startDevice() override;
    void stopDevice() override;
    void onAudioPolled(std::size_t count, std::uint64_t value1, std::uint64_t value2) override;
    // Host thread: fills destination with count samples of speaker audio and returns how many it
    // holds; 0 at once when the speaker does not run, and 0 when it is stopped during the wait
    // (nothing is written into destination after that).
    int readBuffer(std::int16_t* destination, std::size_t count);

private:
    int control(int operation);

    Engine::DeviceCtlFunc deviceCtlFunc_ = nullptr;
    std::atomic<std::size_t> polledCount_{0};
    OstrelSemaphore pollDone_;
    std::atomic<bool> running_{false};
};
