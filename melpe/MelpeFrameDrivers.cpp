/*
 * Takes one packet of speech through the coder in either direction at 2400, 1200 or 600 bit/s,
 * working in blocks of 180 samples. Encoding filters and analyses each block into enc->frames,
 * then quantises the packet as a whole and packs the indices into bytes. Decoding reads the
 * indices back, dequantises them into dec->frames and synthesises block by block. Both directions
 * keep history in their state struct, so the packets of one stream must pass through the same
 * state in order.
 */
#include "melpe/Melpe.hpp"
#include "melpe/MelpeBitstream.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeTables.hpp"

namespace {

int framesPerCall(int rate)
{
    // An unknown rate gives 0, which both drivers treat as a reason to return at once.
    return rate == 2400 ? 1 : rate == 1200 ? 3 : rate == 600 ? 4 : 0;
}

// The samples of the last period that ran past the previous block open the next one.
void carryLeftover(MelpeDecoderState* dec, std::int16_t* block)
{
    // A count outside 0..160 is taken as no leftover, which keeps the copy inside a 180-sample
    // block.
    if (dec->leftoverCount < 0 || dec->leftoverCount > 160)
        dec->leftoverCount = 0;
    melpeCopy(block, dec->leftover, dec->leftoverCount);
}

} // namespace

std::int16_t melpeUnpack2400(MelpeDecoderState* dec, MelpeQuantIndices* indices, MelpeFrameParams* frame,
                             const MelpeFrameParams* prevFrame, const std::uint8_t* bytes)
{
    const std::int16_t erased = melpeRead2400(dec, indices, bytes);
    melpeDequant2400(dec, indices, frame, prevFrame, erased);
    return erased;
}

std::int16_t melpeUnpack1200(MelpeDecoderState* dec, MelpeQuantIndices* indices, MelpeFrameParams* frames,
                             const MelpeFrameParams* prevFrame, const std::uint8_t* bytes)
{
    const std::int16_t failed = melpeRead1200(dec, indices, &dec->flags1200, bytes);
    // The dequantiser sees erasure and voicing errors only through dec->flags1200, so the read has
    // to fill them first.
    melpeDequant1200(dec, indices, frames, prevFrame, &dec->flags1200);
    return failed;
}

void melpeUnpack600(MelpeDecoderState* dec, const std::uint8_t* bytes, MelpeIndices600* indices)
{
    melpeRead600(bytes, indices, dec->frames);
    melpeDequant600(dec, indices);
}

void melpeEncodeFrame(MelpeEncoderState* enc, std::int16_t* samples, std::int32_t skipNpp, std::int16_t rate,
                      std::uint8_t* out)
{
    const int n = framesPerCall(rate);
    if (enc == nullptr || samples == nullptr || out == nullptr || n == 0 || melpeTablesInUse() == nullptr)
        return;
    if (skipNpp == 0)
        for (int b = 0; b < n; ++b)
            melpeNoisePreProcess(enc, samples + 180 * b, samples + 180 * b, rate);
    std::int16_t lpc[10];
    for (int j = 0; j < n; ++j) {
        // At 1200 and 600 the position advances with the block (360, 540, 720, ...), in step with
        // the origin 180 * j passed to the analysis.
        const int position = rate == 2400 ? 231 : 360 + 180 * j;
        melpeInputHighPass(enc, samples + 180 * j, static_cast<std::int16_t>(position));
        melpeAnalyseFrame(enc, static_cast<std::int16_t>(180 * j), &enc->frames[j], static_cast<std::int16_t>(j), rate,
                          lpc);
        // Each block overwrites lpc, so 600 bit/s saves every set for its joint quantiser.
        if (rate == 600)
            melpeCopy(enc->lpc600[j], lpc, 10);
    }
    if (rate == 2400) {
        melpeQuantFrame2400(enc, &enc->frames[0], lpc);
        melpePack2400(enc, &enc->indices, out);
    } else if (rate == 1200) {
        melpeSmoothSuper1200(enc, enc->frames);
        melpeQuantSuper1200(enc, enc->frames);
        melpePack1200(enc, &enc->indices, out);
    } else {
        melpeSmoothSuper600(enc, enc->frames);
        melpeQuantSuper600(enc, enc->frames, enc->lpc600);
        // Cleared only now, so that smoothing and quantisation still run on the jitter left by the
        // analysis.
        for (int j = 0; j < 4; ++j)
            enc->frames[j].jitter = 0;
        melpePack600(&enc->indices600, out);
    }
    // Ascending, so the overlapping move is safe.
    melpeCopy(enc->speechBuf, enc->speechBuf + 180 * n, 360);
}

void melpeDecodeFrame(MelpeDecoderState* dec, std::int16_t* out, std::int32_t skipPost, std::int16_t count,
                      std::int16_t rate, const std::uint8_t* data)
{
    const int n = framesPerCall(rate);
    if (dec == nullptr || out == nullptr || data == nullptr || n == 0 || count != melpeSamplesPerFrame(rate))
        return;
    // Without tables the caller gets silence, whereas the argument checks above leave out
    // untouched.
    if (melpeTablesInUse() == nullptr) {
        melpeZero(out, count);
        return;
    }
    carryLeftover(dec, out);
    dec->frameErased = 0;
    if (rate == 2400) {
        dec->frameErased = melpeUnpack2400(dec, &dec->indices, &dec->frames[0], &dec->prevFrame, data);
        dec->frames[0].uvFlag = static_cast<std::int16_t>(dec->indices.uvFlags[0]);
    } else if (rate == 1200) {
        dec->frameErased = melpeUnpack1200(dec, &dec->indices, dec->frames, &dec->prevFrame, data);
    } else {
        melpeUnpack600(dec, data, &dec->indices600);
    }
    for (int k = 0; k < n; ++k) {
        // Block 0 took its leftover before unpacking; a later block must wait until the block
        // ahead of it has been synthesised.
        if (k > 0)
            carryLeftover(dec, out + 180 * k);
        melpeSynthesizeFrame(dec, &dec->frames[k], out + 180 * k, skipPost, rate);
    }
}
