// Feeds arbitrary channel frames to one MELPe decoder through the whole decoding path: parameter
// decoding with its concealment, the synthesis and the post-filter. Placeholder tables stand in for
// the operator's file. Each call must write exactly its rate's samples and nothing past them.
//
// Input: byte 0 picks the rate (modulo 3: 2400, 1200, 600), the rest is cut into that rate's frames,
// all decoded by one freshly initialised state; a short tail is dropped, as the codec wrapper drops it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "MelpeFuzzSupport.hpp"
#include "melpe/Melpe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static MelpeFuzzStates states;
    if (!states.begin(data, size))
        return 0;
    std::int16_t pcm[720 + 1];
    for (std::size_t offset = 1; offset + states.frameBytes <= size; offset += states.frameBytes) {
        for (std::int16_t& v : pcm)
            v = kMelpeFuzzGuard;
        states.decode(data + offset, pcm);
        if (pcm[states.samples] != kMelpeFuzzGuard)
            std::abort();
        // Every sample is written: a guard value surviving in all of a block's last 16 would mean a
        // block was skipped.
        for (int block = 0; block < states.samples / 180; ++block) {
            bool untouched = true;
            for (int i = 180 * block + 164; i < 180 * block + 180; ++i)
                untouched = untouched && pcm[i] == kMelpeFuzzGuard;
            if (untouched)
                std::abort();
        }
    }
    return 0;
}
