// Feeds arbitrary audio to one MELPe encoder through the whole coding path: the noise pre-processor
// (unless skipped), the input high-pass, the analysis, the half-frame classifier and smoothing of the
// lower rates, the quantisers and the packer. Placeholder tables stand in for the operator's file.
// Each call must write exactly its rate's bytes, leave its input alone when the pre-processor is
// skipped, and make a frame that a decoder takes in turn.
//
// Input: byte 0 picks the rate (modulo 3: 2400, 1200, 600) and, by its bit of 3, whether the
// pre-processor is skipped; the rest is 16-bit little-endian samples cut into that rate's calls, all
// coded by one freshly initialised state; a short tail is dropped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "MelpeFuzzSupport.hpp"
#include "melpe/Melpe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static MelpeFuzzStates states;
    if (!states.begin(data, size))
        return 0;
    const int rate = states.rate;
    const std::int32_t skipNpp = (data[0] / 3) & 1;
    const int frameBytes = static_cast<int>(states.frameBytes);
    const int samples = states.samples;
    MelpeEncoderState* enc = states.encoder();
    std::int16_t in[720];
    std::int16_t kept[720];
    std::uint8_t frame[11 + 1];
    std::int16_t pcm[720 + 1];
    const std::size_t callBytes = 2 * static_cast<std::size_t>(samples);
    for (std::size_t offset = 1; offset + callBytes <= size; offset += callBytes) {
        for (int i = 0; i < samples; ++i)
            in[i] = static_cast<std::int16_t>(data[offset + 2 * i] | data[offset + 2 * i + 1] << 8);
        std::memcpy(kept, in, callBytes);
        std::memset(frame, 0xA5, sizeof frame);
        melpeEncodeFrame(enc, in, skipNpp, static_cast<std::int16_t>(rate), frame);
        if (frame[frameBytes] != 0xA5)
            std::abort();
        if (skipNpp && std::memcmp(kept, in, callBytes) != 0)
            std::abort();
        pcm[samples] = kMelpeFuzzGuard;
        states.decode(frame, pcm);
        if (pcm[samples] != kMelpeFuzzGuard)
            std::abort();
    }
    return 0;
}
