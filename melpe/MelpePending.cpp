// Stand-ins for the encoder stages that have not landed: the encoder sees every frame as unvoiced and
// codes all-zero indices. They go when the real code arrives (and the flag in MelpeStages.hpp is
// cleared with it).
#include <cstring>

#include "melpe/MelpeStages.hpp"

namespace {

void zeroIndices(MelpeQuantIndices* x, const MelpeFrameParams* frames, int count) {
    std::memset(static_cast<void*>(x), 0, sizeof *x);
    for (int k = 0; k < count; ++k) x->uvFlags[k] = static_cast<std::uint16_t>(frames[k].uvFlag);
}

}  // namespace

void melpeQuantSuper1200(MelpeEncoderState* enc, MelpeFrameParams* frames) { zeroIndices(&enc->indices, frames, 3); }

void melpeQuantSuper600(MelpeEncoderState* enc, MelpeFrameParams*, const std::int16_t (*)[10]) {
    std::memset(static_cast<void*>(&enc->indices600), 0, sizeof enc->indices600);
    enc->indices600.voicingIndex = 13;  // the all-unvoiced row
}
