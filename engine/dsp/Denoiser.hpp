#pragma once

// Noise suppression of 16-bit audio (1 or 2 channels at any rate). Each channel is converted to
// 48 kHz, cut into 10 ms frames of 480 values, run through the speexdsp preprocessor's noise
// suppressor and converted back. The suppressed frame is blended with the dry one by the mix; with a
// voice gate above 0 the wet share also follows the frame's voice probability, so that speech keeps
// more of the suppression than pauses do. Returns as many samples as it is given, delayed by up to
// a frame plus the converters' delay: the first blocks come out silent.

#include "shared/memory/SmartBuffer.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace AudioUtils {

class Resampler;
struct Fvad;

class Denoiser {
public:
    static constexpr int internalRate = 48000;
    static constexpr std::size_t frameLength = 480;

    // mix and voice gate are clamped to 0..1, channels to 1..2. The suppressor has no loadable
    // models: a named model file is reported (once per path) and the built-in suppression is used.
    Denoiser(int rate, int channels, float mix, const char* modelFile, float voiceGate);
    ~Denoiser();
    Denoiser(const Denoiser&) = delete;
    Denoiser& operator=(const Denoiser&) = delete;

    // False when the rate is 0 or below or a suppression state or converter could not be made; such
    // an object processes nothing.
    bool isValid() const { return valid_; }

    // Suppresses count interleaved samples in place; returns count (0 for null or empty input).
    std::size_t process(short* samples, std::size_t count);

    int rate() const { return rate_; }
    int channels() const { return channels_; }
    float mix() const { return mix_; }
    float voiceGate() const { return voiceGate_; }
    std::uint64_t bufferGrowths() const;

private:
    struct Channel;

    void runChannel(Channel& channel, const short* input, std::size_t n, short* output);
    static void reportModel(const std::string& path);

    int rate_ = 0;
    int channels_ = 1;
    float mix_ = 1.0f;
    float voiceGate_ = 0.0f;
    bool valid_ = false;
    std::unique_ptr<Channel> channel_[2];
    SmartBuffer<short> lane_; // one channel's samples out of an interleaved block
    SmartBuffer<short> converted_; // a block at 48 kHz
    SmartBuffer<float> floats_; // the same as floats for the input queue
    SmartBuffer<short> frame_; // one frame handed to the suppressor
    SmartBuffer<float> dry_; // the same frame before suppression
    SmartBuffer<short> back_; // one frame converted back to the channel's rate
};

} // namespace AudioUtils
