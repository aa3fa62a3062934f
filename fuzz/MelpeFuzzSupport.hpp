// What the MELPe fuzz targets share: placeholder tables standing in for the operator's file, state
// blocks allocated once per process and initialised afresh for every input, and the rate that the
// first input byte picks (modulo 3: 2400, 1200, 600).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "melpe/Melpe.hpp"

// Fills the buffers around what a call may write.
constexpr std::int16_t kMelpeFuzzGuard = 0x5a5a;

class MelpeFuzzStates {
public:
    MelpeFuzzStates()
    {
        melpeTablesInstallPlaceholderForTesting(1);
        std::int32_t size = 0;
        melpeEncoderStateSize(&size);
        encoderBlock_.resize(static_cast<std::size_t>(size));
        melpeDecoderStateSize(&size);
        decoderBlock_.resize(static_cast<std::size_t>(size));
    }

    // Takes the rate from data[0] and initialises both states; false for an input too short to code.
    bool begin(const std::uint8_t* data, std::size_t size)
    {
        if (data == nullptr || size < 2)
            return false;
        static const int kRates[3] = {2400, 1200, 600};
        rate = kRates[data[0] % 3];
        frameBytes = static_cast<std::size_t>(melpeFrameBytes(rate));
        samples = melpeSamplesPerFrame(rate);
        melpeEncoderInit(encoder());
        melpeDecoderInit(decoder());
        return true;
    }

    // Decodes one channel frame of the rate into pcm[0..samples), post-filter included.
    void decode(const std::uint8_t* frame, std::int16_t* pcm)
    {
        melpeDecodeFrame(decoder(), pcm, 0, static_cast<std::int16_t>(samples), static_cast<std::int16_t>(rate), frame);
    }

    MelpeEncoderState* encoder() { return reinterpret_cast<MelpeEncoderState*>(encoderBlock_.data()); }
    MelpeDecoderState* decoder() { return reinterpret_cast<MelpeDecoderState*>(decoderBlock_.data()); }

    int rate = 2400;
    std::size_t frameBytes = 0; // of a channel frame at the rate
    int samples = 0; // of a call at the rate

private:
    std::vector<unsigned char> encoderBlock_;
    std::vector<unsigned char> decoderBlock_;
};
