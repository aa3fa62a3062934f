#pragma once

// A speaker on a sound card (ALSA on this platform). Its device thread keeps the card's periods
// filled: for each free period it asks for audio with pollIntoV2 and writes what it is given. The
// device is opened with its periods primed with silence, so it runs count x duration ahead. The
// engine wraps each one in an AbstractedSpeaker, which feeds it through pull-from-buffer mode and
// reopens it after a failure.

#include "engine/audio/AudioOutput.hpp"
#include "shared/platform/PcmDevice.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class WindowsSpeaker : public AudioOutput {
public:
    static constexpr const char* logTag = "WindowsSpeaker";
    using PcmFactory = std::function<std::unique_ptr<PcmDevice>()>;

    WindowsSpeaker() = default;
    ~WindowsSpeaker() override;

    // False when the device cannot be opened or primed; the fault time is then set.
    bool startDevice() override;
    void stopDevice() override;
    void onAudioPolled(std::size_t count, std::uint64_t value1, std::uint64_t value2) override;

    // Where the PCM comes from (tests make it fail).
    void setPcmFactoryForTesting(PcmFactory factory) { factory_ = std::move(factory); }

private:
    void deviceThread();
    bool writePeriod(const std::int16_t* samples);
    void closeDevice();
    void fault();

    std::atomic<bool> started_{false};
    std::unique_ptr<PcmDevice> pcm_;
    std::vector<std::int16_t> bufferMemory_;
    OstrelSemaphore pollDone_;
    std::thread thread_;
    std::size_t samplesPerBuffer_ = 0;
    std::size_t periodFrames_ = 0;
    PcmFactory factory_;
};
