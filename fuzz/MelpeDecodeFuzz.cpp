// Feeds arbitrary channel frames to one MELPe decoder through the whole decoding path: parameter
// decoding with its concealment, the synthesis and the post-filter. Placeholder tables stand in for
// the operator's file. Each call must write exactly its rate's samples and nothing past them.
//
// Input: byte 0 picks the rate (modulo 3: 2400, 1200, 600), the rest is cut into that rate's frames,
// all decoded by one freshly initialised state; a short tail is dropped, as the codec wrapper drops it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "melpe/Melpe.hpp"

namespace {

constexpr std::int16_t kGuard = 0x5a5a;

struct Decoder {
    Decoder() {
        melpeTablesInstallPlaceholderForTesting(1);
        std::int32_t size = 0;
        melpeDecoderStateSize(&size);
        block.resize(static_cast<std::size_t>(size));
    }
    MelpeDecoderState* fresh() {
        melpeDecoderInit(reinterpret_cast<MelpeDecoderState*>(block.data()));
        return reinterpret_cast<MelpeDecoderState*>(block.data());
    }
    std::vector<unsigned char> block;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Decoder decoder;
    if (data == nullptr || size < 2) return 0;
    static const int kRates[3] = {2400, 1200, 600};
    const int rate = kRates[data[0] % 3];
    const std::size_t frameBytes = static_cast<std::size_t>(melpeFrameBytes(rate));
    const int samples = melpeSamplesPerFrame(rate);
    MelpeDecoderState* dec = decoder.fresh();
    std::int16_t pcm[720 + 1];
    for (std::size_t offset = 1; offset + frameBytes <= size; offset += frameBytes) {
        for (std::int16_t& v : pcm) v = kGuard;
        melpeDecodeFrame(dec, pcm, 0, static_cast<std::int16_t>(samples), static_cast<std::int16_t>(rate), data + offset);
        if (pcm[samples] != kGuard) std::abort();
        // Every sample is written: a guard value surviving in all of a block's last 16 would mean a
        // block was skipped.
        for (int block = 0; block < samples / 180; ++block) {
            bool untouched = true;
            for (int i = 180 * block + 164; i < 180 * block + 180; ++i) untouched = untouched && pcm[i] == kGuard;
            if (untouched) std::abort();
        }
    }
    return 0;
}
