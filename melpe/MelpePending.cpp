// Stand-ins for the encoder stages that have not landed: the encoder sees every frame as unvoiced and
// codes all-zero indices. They go when the real code arrives (and the flag in MelpeStages.hpp is
// cleared with it).
#include <cstring>

#include "melpe/MelpeStages.hpp"

void melpeQuantSuper600(MelpeEncoderState* enc, MelpeFrameParams*, const std::int16_t (*)[10]) {
    std::memset(static_cast<void*>(&enc->indices600), 0, sizeof enc->indices600);
    enc->indices600.voicingIndex = 13;  // the all-unvoiced row
}
