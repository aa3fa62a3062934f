// Feeds arbitrary channel frames to the MELPe frame readers and the decoder, as a group's receive
// path does with whatever payload arrives for a MELPe payload type. Placeholder tables stand in for
// the operator's file so that the decoder runs its whole path.
//
// Input: byte 0 picks the rate (modulo 3: 2400, 1200, 600), the rest is cut into that rate's frames;
// a short tail is dropped, as the codec wrapper drops it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeBitstream.hpp"
#include "melpe/MelpeState.hpp"

namespace {

struct Decoders {
    Decoders() {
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
    static Decoders decoders;
    if (data == nullptr || size < 2) return 0;
    static const int kRates[3] = {2400, 1200, 600};
    const int rate = kRates[data[0] % 3];
    const std::size_t frameBytes = static_cast<std::size_t>(melpeFrameBytes(rate));
    const int samples = melpeSamplesPerFrame(rate);
    MelpeDecoderState* dec = decoders.fresh();
    std::int16_t pcm[720 + 1];
    pcm[720] = 0x5a5a;
    for (std::size_t offset = 1; offset + frameBytes <= size; offset += frameBytes) {
        const std::uint8_t* frame = data + offset;
        MelpeQuantIndices indices{};
        if (rate == 2400) {
            if (melpeRead2400(dec, &indices, frame) == 0 && indices.uvFlags[0] == 0 && indices.pitchIndex > 98) std::abort();
        } else if (rate == 1200) {
            MelpeChannelFlags1200 flags{};
            melpeRead1200(dec, &indices, &flags, frame);
            if (flags.pattern < 0 || flags.pattern > 7 || flags.pitchMode < 0 || flags.pitchMode > 2) std::abort();
        } else {
            MelpeIndices600 x{};
            MelpeFrameParams frames[4];
            melpeRead600(frame, &x, frames);
            if (x.mode < 0 || x.mode > 5) std::abort();
        }
        melpeDecodeFrame(dec, pcm, 0, static_cast<std::int16_t>(samples), static_cast<std::int16_t>(rate), frame);
        if (pcm[720] != 0x5a5a) std::abort();
    }
    return 0;
}
