#pragma once

// The coding state of continuously variable slope delta modulation: one bit per 8000 Hz sample,
// a leaky integrator as the reconstruction and a step that grows over runs of equal bits and decays
// otherwise. Single precision throughout: the peer decoder runs the same float arithmetic, and a
// different precision would drift the two integrators apart over a long transmission.
//
// The state is never reset: it spans every payload of a codec object's life, so encoder and
// decoder stay in step as long as each payload of a transmission arrives in order.

#include <cstddef>
#include <cstdint>

class CvsdState {
public:
    static constexpr float kInitialStep = 2000.0f;
    static constexpr float kMinimumStep = 50.0f;
    static constexpr float kMaximumStep = 16000.0f;
    static constexpr float kLeak = 0.98f;
    static constexpr float kGrowth = 1.06f;
    static constexpr float kDecay = 0.98f;
    static constexpr int kRunLength = 3;
    static constexpr float kInputFilter = 0.995f;

    // Encodes n samples into (n + 7) / 8 bytes, most significant bit first; a last partial byte
    // has its bits at the top and zeros below.
    void encode(const std::int16_t* samples, std::size_t n, std::uint8_t* bytes);
    // Decodes n bytes into 8 x n samples, most significant bit first.
    void decode(const std::uint8_t* bytes, std::size_t n, std::int16_t* samples);

    float getEstimate() const { return estimate; }
    float getStep() const { return step; }

private:
    int encodeSample(std::int16_t sample);
    std::int16_t decodeBit(int bit);
    void adapt(int bit);

    float estimate = 0.0f;
    float step = kInitialStep;
    std::int32_t run = 0;
    std::int32_t lastBit = 0;
    float previousInput = 0.0f; // encoder only: the previous raw input, not the filter's output
};
