// The stages the frame drivers run between the input high-pass and the packer (encoder) and between
// the channel reader and the output (decoder).
#pragma once

#include <cstdint>

#include "melpe/MelpeState.hpp"

// Encoder.
void melpeNoisePreProcess(MelpeEncoderState* enc, const std::int16_t* in, std::int16_t* out, std::int16_t rate);
// Analyses the frame whose origin is speechBuf[origin]; lpc receives its ten LPC coefficients (Q12).
void melpeAnalyseFrame(MelpeEncoderState* enc, std::int16_t origin, MelpeFrameParams* par, std::int16_t frameIndex,
                       std::int16_t rate, std::int16_t* lpc);
// Quantises one frame at 2400 bit/s into enc->indices: weighted LSF vector quantisation, pitch,
// the two gains, jitter, band-pass voicing, and the Fourier magnitudes of a voiced frame.
void melpeQuantFrame2400(MelpeEncoderState* enc, MelpeFrameParams* par, const std::int16_t* lpc);
void melpeSmoothSuper1200(MelpeEncoderState* enc, MelpeFrameParams* frames);
// Quantises a superframe of three frames at 1200 bit/s into enc->indices: joint LSFs, pitch and
// gains, each frame's jitter and voicing class, the jitter flag, and the Fourier magnitudes of the
// last voiced frame.
void melpeQuantSuper1200(MelpeEncoderState* enc, MelpeFrameParams* frames);
void melpeSmoothSuper600(MelpeEncoderState* enc, MelpeFrameParams* frames);
// The 600 bit/s quantisation into enc->indices600, with each frame's saved LPC coefficients.
void melpeQuantSuper600(MelpeEncoderState* enc, MelpeFrameParams* frames, const std::int16_t (*lpc)[10]);

// Decoder.
void melpeDequant2400(MelpeDecoderState* dec, MelpeQuantIndices* indices, MelpeFrameParams* frame,
                      const MelpeFrameParams* prevFrame, std::int16_t erased);
void melpeDequant1200(MelpeDecoderState* dec, MelpeQuantIndices* indices, MelpeFrameParams* frames,
                      const MelpeFrameParams* prevFrame, const MelpeChannelFlags1200* flags);
// Dequantises into dec->frames (the reader has set their voicing).
void melpeDequant600(MelpeDecoderState* dec, MelpeIndices600* indices);
// Renders one frame into out[leftoverCount..179] and the period running past it into leftover.
void melpeSynthesizeFrame(MelpeDecoderState* dec, MelpeFrameParams* par, std::int16_t* out, std::int32_t skipPost,
                          std::int16_t rate);

// The channel frame readers followed by dequantisation.
std::int16_t melpeUnpack2400(MelpeDecoderState* dec, MelpeQuantIndices* indices, MelpeFrameParams* frame,
                             const MelpeFrameParams* prevFrame, const std::uint8_t* bytes);
std::int16_t melpeUnpack1200(MelpeDecoderState* dec, MelpeQuantIndices* indices, MelpeFrameParams* frames,
                             const MelpeFrameParams* prevFrame, const std::uint8_t* bytes);
void melpeUnpack600(MelpeDecoderState* dec, const std::uint8_t* bytes, MelpeIndices600* indices);
