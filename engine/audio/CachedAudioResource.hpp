#pragma once

// A whole audio file held in memory as 16-bit interleaved samples, for a file microphone to stream
// from: read once from a RIFF/WAVE recording or a headerless file, then converted once to the
// engine's internal format. Not locked: one thread loads and converts it before anyone reads it.

#include "shared/memory/ReferenceCountedObject.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CachedAudioResource : public ReferenceCountedObject {
public:
    static constexpr const char* logTag = "CachedAudioResource";
    // Most samples held, before or after a conversion (256 MiB): a file or a conversion that would
    // hold more is refused rather than exhausting memory.
    static constexpr std::size_t maxSamples = std::size_t(1) << 27;

    // True when the file begins "RIFF" <length> "WAVE". Such a file is read only as a recording:
    // playing its header as samples would be noise.
    static bool isRiffWave(const std::string& path);

    // A RIFF/WAVE recording: its format and samples. False, with nothing changed, when it cannot
    // be read.
    bool loadRiff(const std::string& path);
    // Headerless 16-bit little-endian samples, taken to be in the given format. False (with the
    // reason logged) when the file cannot be read or holds no sample.
    bool loadRaw(const std::string& path, int samplingRate, int channels);
    // Converts the held samples to the format; true at once when they are in it already. False,
    // with the held audio unchanged, for a format that cannot be converted or an empty result.
    // proceed, when given, is asked between pieces of the conversion: false abandons it.
    bool convertTo(int samplingRate, int channels, const std::function<bool()>& proceed = nullptr);

    int channels() const { return channels_; }
    int samplingRate() const { return samplingRate_; }
    std::size_t sampleCount() const { return sampleCount_; }
    const std::int16_t* samples() const { return samples_.data(); }
    void clear();

private:
    std::int32_t channels_ = 0;
    std::int32_t samplingRate_ = 0;
    std::vector<std::int16_t> samples_;
    std::size_t sampleCount_ = 0;
};
