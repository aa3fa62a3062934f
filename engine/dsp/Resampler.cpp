#include "engine/dsp/Resampler.hpp"

#include "engine/dsp/AudioUtils.hpp"
#include "shared/logging/Logger.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cstring>

namespace AudioUtils {

namespace {

constexpr std::size_t maxBlock = 1u << 24;

bool validChannels(int channels)
{
    return channels == 1 || channels == 2;
}

} // namespace

Resampler::Resampler(int sourceRate, int sourceChannels, int targetRate, int targetChannels)
    : sourceRate_(sourceRate), sourceChannels_(sourceChannels), targetRate_(targetRate), targetChannels_(targetChannels)
{
    if (sourceRate <= 0 || targetRate <= 0 || !validChannels(sourceChannels) || !validChannels(targetChannels)) {
        getLogger()->w(logTag, "Resampler: unusable formats %d Hz x %d -> %d Hz x %d", sourceRate, sourceChannels,
                       targetRate, targetChannels);
        return;
    }
    ratio_ = static_cast<double>(targetRate) / static_cast<double>(sourceRate);
    if (sourceRate == targetRate) {
        valid_ = true; // channel changes only; no converter needed
        return;
    }
    if (src_is_valid_ratio(ratio_) == 0) {
        getLogger()->w(logTag, "Resampler: ratio %d -> %d Hz is out of range", sourceRate, targetRate);
        return;
    }
    int error = 0;
    converter_ = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    if (converter_ == nullptr) {
        getLogger()->w(logTag, "Resampler: cannot create converter: %s", src_strerror(error));
        return;
    }
    if (src_set_ratio(converter_, ratio_) != 0) {
        getLogger()->w(logTag, "Resampler: converter refused ratio %d -> %d Hz", sourceRate, targetRate);
        src_delete(converter_);
        converter_ = nullptr;
        return;
    }
    valid_ = true;
}

Resampler::~Resampler()
{
    if (converter_ != nullptr) {
        src_delete(converter_);
    }
}

std::size_t Resampler::processSameRate(const short* source, std::size_t count, short* destination, std::size_t capacity)
{
    if (sourceChannels_ == 1 && targetChannels_ == 2) {
        // Backwards, so that a conversion in place never overwrites a sample before it is read.
        const std::size_t frames = std::min(count, capacity / 2);
        for (std::size_t i = frames; i-- > 0;) {
            const short s = source[i];
            destination[2 * i] = s;
            destination[2 * i + 1] = s;
        }
        return frames * 2;
    }
    if (sourceChannels_ == 2 && targetChannels_ == 1) {
        const std::size_t frames = std::min(count / 2, capacity);
        for (std::size_t i = 0; i < frames; ++i) {
            destination[i] =
                static_cast<short>((static_cast<int>(source[2 * i]) + static_cast<int>(source[2 * i + 1])) / 2);
        }
        return frames;
    }
    if (capacity < count) {
        return 0;
    }
    // Whole frames only: a stray half frame would shift left and right for every later block.
    const std::size_t whole = count - count % static_cast<std::size_t>(targetChannels_);
    if (source != destination) {
        std::memmove(destination, source, whole * sizeof(short));
    }
    return whole;
}

std::size_t Resampler::process(const short* source, std::size_t count, short* destination, std::size_t capacity)
{
    if (!valid_ || source == nullptr || destination == nullptr || count == 0 || capacity == 0) {
        return 0;
    }
    if (count > maxBlock) {
        return 0; // libsamplerate counts in int; no caller passes blocks anywhere near this
    }
    if (sourceRate_ == targetRate_) {
        return processSameRate(source, count, destination, capacity);
    }

    // 1. Into floats, stereo folded to its mean: the converter runs on one channel.
    input_.ensureCapacity(count);
    float* in = input_.data();
    src_short_to_float_array(source, in, static_cast<int>(count));
    std::size_t frames = count;
    if (sourceChannels_ == 2) {
        frames = count / 2;
        for (std::size_t i = 0; i < frames; ++i) {
            in[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
        }
    }
    if (frames == 0) {
        return 0;
    }

    // 2. The output limit covers what this input can yield (plus the filter's run-ahead), and the
    //    scratch holds it twice so that a stereo target can be unfolded in place.
    const std::size_t limitFrames = static_cast<std::size_t>(static_cast<double>(frames) * ratio_ * 2.0) + 64;
    output_.ensureCapacity(limitFrames * 2);
    float* out = output_.data();

    SRC_DATA request{};
    request.data_in = in;
    request.data_out = out;
    request.input_frames = static_cast<long>(frames);
    request.output_frames = static_cast<long>(limitFrames);
    request.end_of_input = 0;
    request.src_ratio = ratio_;
    const int error = src_process(converter_, &request);
    if (error != 0 || request.output_frames_gen <= 0) {
        return 0;
    }
    std::size_t generated = static_cast<std::size_t>(request.output_frames_gen);

    // 3. Stereo targets get each frame twice; backwards, in the scratch.
    if (targetChannels_ == 2) {
        for (std::size_t i = generated; i-- > 0;) {
            out[2 * i] = out[i];
            out[2 * i + 1] = out[i];
        }
    }
    const std::size_t channels = static_cast<std::size_t>(targetChannels_);
    if (capacity < channels * generated) {
        generated = capacity / channels;
    }
    const std::size_t written = generated * channels;
    if (written != 0) {
        src_float_to_short_array(out, destination, static_cast<int>(written));
    }
    return written;
}

} // namespace AudioUtils
