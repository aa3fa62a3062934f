// Feeds arbitrary channel frames to the MELPe frame readers and the decoder, as a group's receive
// path does with whatever payload arrives for a MELPe payload type. Placeholder tables stand in for
// the operator's file so that the decoder runs its whole path.
//
// Input: byte 0 picks the rate (modulo 3: 2400, 1200, 600), the rest is cut into that rate's frames;
// a short tail is dropped, as the codec wrapper drops it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "MelpeFuzzSupport.hpp"
#include "melpe/Melpe.hpp"
#include "melpe/MelpeBitstream.hpp"
#include "melpe/MelpeState.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static MelpeFuzzStates states;
    if (!states.begin(data, size))
        return 0;
    std::int16_t pcm[720 + 1];
    pcm[720] = kMelpeFuzzGuard;
    for (std::size_t offset = 1; offset + states.frameBytes <= size; offset += states.frameBytes) {
        const std::uint8_t* frame = data + offset;
        MelpeQuantIndices indices{};
        if (states.rate == 2400) {
            const bool erased = melpeRead2400(states.decoder(), &indices, frame) != 0;
            if (!erased && indices.uvFlags[0] == 0 && indices.pitchIndex > 98)
                std::abort();
        } else if (states.rate == 1200) {
            MelpeChannelFlags1200 flags{};
            melpeRead1200(states.decoder(), &indices, &flags, frame);
            if (flags.pattern < 0 || flags.pattern > 7 || flags.pitchMode < 0 || flags.pitchMode > 2)
                std::abort();
        } else {
            MelpeIndices600 x{};
            MelpeFrameParams frames[4];
            melpeRead600(frame, &x, frames);
            if (x.mode < 0 || x.mode > 5)
                std::abort();
        }
        states.decode(frame, pcm);
        if (pcm[720] != kMelpeFuzzGuard)
            std::abort();
    }
    return 0;
}
