// An encoder's and a decoder's state in blocks of the size the codec asks its caller for, set up
// as a new call would find them.
#pragma once

#include <vector>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeState.hpp"

struct Encoder {
    Encoder() : block(kMelpeEncoderStateBytes) { melpeEncoderInit(get()); }
    MelpeEncoderState* get() { return reinterpret_cast<MelpeEncoderState*>(block.data()); }
    std::vector<unsigned char> block;
};

struct Decoder {
    Decoder() : block(kMelpeDecoderStateBytes) { melpeDecoderInit(dec()); }
    MelpeDecoderState* dec() { return reinterpret_cast<MelpeDecoderState*>(block.data()); }
    std::vector<unsigned char> block;
};
