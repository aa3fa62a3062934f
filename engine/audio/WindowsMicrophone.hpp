#pragma once

// A microphone on a sound card (ALSA on this platform). Its device thread reads one period at a
// time and hands it to notifyTargets; nothing else runs on that thread.

#include "engine/audio/AudioInput.hpp"
#include "shared/platform/PcmDevice.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class WindowsMicrophone : public AudioInput {
public:
    static constexpr const char* logTag = "WindowsMicrophone";
    using PcmFactory = std::function<std::unique_ptr<PcmDevice>()>;

    WindowsMicrophone() = default;
    ~WindowsMicrophone() override;

    // False when the device cannot be opened or started (the microphone is then stopped). A
    // device that fails while running ends its thread and delivers nothing until restarted.
    bool start() override;
    void stop() override;

    void setPcmFactoryForTesting(PcmFactory factory) { factory_ = std::move(factory); }

private:
    void deviceThread();
    // Reads one whole period into buffer; false on a failure that ends the thread.
    bool readPeriod(std::int16_t* buffer, std::size_t index);

    std::atomic<bool> started_{false};
    std::unique_ptr<PcmDevice> pcm_;
    std::vector<std::int16_t> bufferMemory_;
    std::thread thread_;
    std::size_t samplesPerBuffer_ = 0;
    std::size_t periodFrames_ = 0;
    int bufferCount_ = 0;
    int bufferMsInUse_ = 0;
    PcmFactory factory_;
};
