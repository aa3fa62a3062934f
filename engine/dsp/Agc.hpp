#pragma once

// Automatic gain control over WebRTC's legacy gain control, one library instance per channel.
// Audio is processed in 10 ms frames, so it leaves later than it enters and in whole frames: a
// caller pushes its block and pulls what is ready.

#include "shared/memory/SmartBuffer.hpp"

#include <cstddef>

namespace AudioUtils {

class Agc {
public:
    Agc() = default;
    ~Agc();
    Agc(const Agc&) = delete;
    Agc& operator=(const Agc&) = delete;

    // rate 8000 or 16000 Hz (the library takes other rates and then processes them wrongly),
    // channels 1 or 2, mode 0..3 (2 adaptive digital), levels 0..255, compression gain in dB,
    // limiter, target level in dB below full scale. False on any refusal; the object then
    // processes nothing until configured again.
    bool configure(int rate, int channels, int mode, int minLevel, int maxLevel, int compressionGainDb, bool limiter,
                   int targetLevelDb);

    // Queues count interleaved samples and processes every whole frame.
    void push(const short* samples, std::size_t count);

    // Copies up to count processed samples out; returns how many.
    std::size_t pull(short* destination, std::size_t count);

    int channels() const { return channels_; }
    std::size_t frameLength() const { return frameLength_; }
    // Processed samples waiting to be pulled.
    std::size_t pending() const { return output_.length(); }
    std::uint64_t bufferGrowths() const
    {
        return input_[0].growths() + input_[1].growths() + output_.growths() + scratch_.growths();
    }

private:
    void freeInstances();

    void* instance_[2] = {nullptr, nullptr};
    SmartBuffer<short> input_[2];
    SmartBuffer<short> output_;
    SmartBuffer<short> scratch_;
    int channels_ = 1;
    std::size_t frameLength_ = 160;
};

} // namespace AudioUtils
