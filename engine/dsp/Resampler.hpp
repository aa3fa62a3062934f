#pragma once

// Sample-rate and channel conversion of 16-bit interleaved audio (1 or 2 channels) over
// libsamplerate's best-quality sinc converter. The converter runs on one channel: stereo sources
// are folded to their mean and stereo targets get every frame twice. Its history is kept between
// calls, so a rate conversion starts producing only once its filter has filled.

#include "shared/memory/SmartBuffer.hpp"

#include <cstddef>

typedef struct SRC_STATE_tag SRC_STATE;

namespace AudioUtils {

class Resampler {
public:
    Resampler(int sourceRate, int sourceChannels, int targetRate, int targetChannels);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // False when a rate is 0 or below, a channel count is not 1 or 2, or libsamplerate refuses the
    // ratio or the converter; such an object converts nothing (process returns 0).
    bool isValid() const { return valid_; }

    // Converts count samples of the source format into destination and returns the samples
    // written: never more than capacity, always whole target frames, 0 when nothing came out this
    // time. source and destination may be the same buffer.
    std::size_t process(const short* source, std::size_t count, short* destination, std::size_t capacity);

    int sourceRate() const { return sourceRate_; }
    int sourceChannels() const { return sourceChannels_; }
    int targetRate() const { return targetRate_; }
    int targetChannels() const { return targetChannels_; }
    double ratio() const { return ratio_; }

    // How often the scratches had to grow; steady streams stop growing after the first blocks.
    std::uint64_t scratchGrowths() const { return input_.growths() + output_.growths(); }

private:
    std::size_t processSameRate(const short* source, std::size_t count, short* destination, std::size_t capacity);

    double ratio_ = 0.0;
    SRC_STATE* converter_ = nullptr;
    int sourceRate_ = 0;
    int sourceChannels_ = 0;
    int targetRate_ = 0;
    int targetChannels_ = 0;
    bool valid_ = false;
    SmartBuffer<float> input_;
    SmartBuffer<float> output_;
};

} // namespace AudioUtils
