// The three MELPe channel formats: packing the quantiser indices of a 2400 bit/s frame (54 bits in
// 7 bytes), a 1200 bit/s superframe (81 bits in 11 bytes) and a 600 bit/s superframe (54 bits in
// 7 bytes), the error protection that unvoiced frames carry in their unused bits, and reading a
// frame back into indices with its erasure and voicing decisions. Every bit pattern reads back to
// indices; nothing here fails.
#pragma once

#include <cstdint>

#include "melpe/MelpeState.hpp"

// LSB-first bit stream of units of unitWidth bits (8 for bytes, 1 for one-bit-per-element arrays).
void melpePackBits(std::uint16_t value, std::uint8_t** stream, std::int16_t* bitIndex, std::int16_t count,
                   std::int16_t unitWidth);
// Reads count bits into *value; returns the erasure indication (mask AND the units read).
std::int16_t melpeUnpackBits(const std::uint8_t** stream, std::int16_t* bitIndex, std::uint16_t* value,
                             std::int16_t count, std::int16_t unitWidth, std::int16_t mask);
// MSB-first helpers of the 600 bit/s format, one bit per element.
void melpeWriteBitsMsb(std::uint16_t value, std::int16_t count, std::uint8_t* bits);
std::uint16_t melpeReadBitsMsb(std::int16_t count, const std::uint8_t* bits);
void melpeBitsToBytesMsb(const std::uint8_t* bits, std::uint8_t* bytes, std::int16_t n);
void melpeBytesToBitsMsb(const std::uint8_t* bytes, std::uint8_t* bits, std::int16_t n);

// Hamming codes on bit arrays: bits[0..k) data d0.., bits[k..n) parity p0.. ((8,4) and (7,4) only).
void melpeHammingParity(std::uint8_t* bits, std::int16_t n, std::int16_t k);
// Corrects a single error in place; returns 1 when the syndrome is uncorrectable.
std::int16_t melpeHammingCorrect(std::uint8_t* bits, std::int16_t n, std::int16_t k);
// (13,9) cyclic code: c0..c3 parity, c4..c12 data.
void melpeCyclicParity(std::uint8_t* word, std::int16_t dataBits);
std::int16_t melpeCyclicSyndrome(const std::uint8_t* word, std::int16_t n);
// The 4-bit parity C of a 9-bit unvoiced LSF index (c0 is its most significant bit).
std::uint16_t melpeCyclicCode(std::uint16_t index);

// 2400 bit/s.
void melpeFecEncode2400(MelpeEncoderState* enc, MelpeQuantIndices* indices);
std::int16_t melpeFecDecode2400(MelpeDecoderState* dec, MelpeQuantIndices* indices, std::int16_t erased);
void melpePack2400(MelpeEncoderState* enc, MelpeQuantIndices* indices, std::uint8_t* out);
// Reads the frame into indices (pitchIndex back to 0..98, uvFlags[0]); returns the erasure flag.
std::int16_t melpeRead2400(MelpeDecoderState* dec, MelpeQuantIndices* indices, const std::uint8_t* bytes);

// 1200 bit/s.
void melpeFecEncode1200(MelpeEncoderState* enc, MelpeQuantIndices* indices);
std::int16_t melpeFecDecode1200(MelpeDecoderState* dec, MelpeQuantIndices* indices, std::int16_t erased,
                                std::int16_t* lsfError);
void melpePack1200(MelpeEncoderState* enc, MelpeQuantIndices* indices, std::uint8_t* out);
// Reads the superframe into indices and flags (voicing pattern, pitch mode, erasure, voicing error,
// the all-unvoiced FEC result and LSF error flags); returns the FEC result.
std::int16_t melpeRead1200(MelpeDecoderState* dec, MelpeQuantIndices* indices, MelpeChannelFlags1200* flags,
                           const std::uint8_t* bytes);
// Band strengths from a 4-bit band code: band 0 from uv, bands 1..4 from code bits 3..0 (none for
// uv or for code 1).
void melpeBpvcFromCode(std::int16_t* bpvc, std::uint16_t code, std::int16_t uv, std::int16_t bands);

// 600 bit/s.
// Bit b of frame f of voicing table row index (1 = voiced).
std::int16_t melpeVoicing600(std::int16_t index, std::int16_t frame, std::int16_t band);
// Everything voicingIndex decides: pair classes, mode, LSF options, stages and widths, gain set,
// stages and widths.
void melpeMode600(MelpeIndices600* indices);
// The channel position of each field-order bit of a mode; exposed for its test.
const std::uint8_t* melpePermutation600(std::int16_t mode);
void melpePack600(MelpeIndices600* indices, std::uint8_t* out);
// Reads the superframe into indices and the frames' voicing (bpvc and uvFlag).
void melpeRead600(const std::uint8_t* bytes, MelpeIndices600* indices, MelpeFrameParams* frames);
