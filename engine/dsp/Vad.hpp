#pragma once

// Voice activity detection of blocks of 16-bit samples, judged in 10 ms frames of 160 samples.
// Shared between an input's capture chain and the engine, hence counted and locked.

#include "shared/memory/ReferenceCountedObject.hpp"

#include <cstddef>
#include <mutex>

namespace AudioUtils {

struct Fvad;

class Vad : public ReferenceCountedObject {
public:
    static constexpr int voice = 2;
    static constexpr int silence = 3;
    static constexpr std::size_t frameSamples = 160;

    Vad();
    ~Vad() override;

    // Mode 0..3 (aggressiveness), then rate 8000, 16000, 32000 or 48000 Hz. A refused mode or rate
    // leaves the previous one; false when either was refused.
    bool configure(int rate, int mode);

    // voice when the 160-sample frames judged voice outnumber those judged silence, else silence.
    // A tail shorter than a frame is ignored; at 32000 and 48000 Hz 160 samples are no valid frame
    // length, so every block is silence there.
    int process(const short* samples, std::size_t count);

private:
    Fvad* detector_ = nullptr; // guarded by mutex_
    std::recursive_mutex mutex_;
};

} // namespace AudioUtils
