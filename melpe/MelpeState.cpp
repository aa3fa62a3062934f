/*
 * Sizes, initialises and feeds the codec's two state blocks. A caller asks for a block's size,
 * allocates it and runs the matching init before any coding call. Both inits clear the block and
 * then set what must not start at zero, mainly a neutral pitch, spectrum and level for the first
 * frame to interpolate from. The rate queries hold no state and answer 0 for an unknown rate.
 */
#include <cstring>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeState.hpp"

namespace {

// Input high-pass sections: b0, b1, b2, a1, a2 in Q13.
const std::int16_t kHighPass[3][5] = {
    {8192, -16376, 8192, 15729, -7569},
    {8192, -16370, 8192, 16111, -7959},
    {7353, -14706, 7353, 15520, -7353},
};

// The last frame's LSFs both 1200 bit/s sides start from: 0.08 k of the band.
const std::int16_t kInitialLsf1200[10] = {2620, 5241, 7862, 10483, 13104, 15724, 18345, 20966, 23587, 26208};

} // namespace

void melpeEncoderStateSize(std::int32_t* out)
{
    if (out != nullptr)
        *out = kMelpeEncoderStateBytes;
}

void melpeDecoderStateSize(std::int32_t* out)
{
    if (out != nullptr)
        *out = kMelpeDecoderStateBytes;
}

void melpeEncoderInit(MelpeEncoderState* enc)
{
    if (enc == nullptr)
        return;
    // Clears the full advertised size, not sizeof, so the caller's buffer must really be that
    // large; the static asserts ensure the structure fits inside it.
    std::memset(static_cast<void*>(enc), 0, kMelpeEncoderStateBytes);
    enc->npp.nppFirst = 1;
    // 6400 is 50 samples in Q7, the same period as the 50 in the candidate lists below.
    enc->prevCoarsePitch = 6400;
    enc->coarsePitch = 6400;
    enc->pitchAvg = 6400;
    melpeFill(enc->pitchAvgHist, 6400, 3);
    enc->classifierFirst = 1;
    auto initialRecord = [](MelpeClassRecord& r) {
        r.classCode = 1;
        r.energy = 5734;
        r.zeroCrossings = 16384;
        r.peakiness = 2048;
        r.bestCorr = 6554;
    };
    for (int i = 0; i < 9; ++i) {
        initialRecord(enc->classes1200[i]);
        melpeFill(enc->candidates1200[i].candPitch, 50, 8);
    }
    for (int i = 0; i < 11; ++i) {
        initialRecord(enc->classes600[i]);
        melpeFill(enc->candidates600[i].candPitch, 50, 10);
        melpeFill(enc->candidates600[i].candCorr, 32767, 10);
    }
    enc->peakEnergy = 10240;
    enc->floorEnergy = 6144;
    melpeFill(enc->prevSmoothUv, 1, 2);
    melpeFill(enc->prevSmoothPitch, 6400, 2);
    enc->prevPitchUv = 1;
    enc->prevLogPitch = 6963;
    enc->prevLogPitchQ = 6963;
    enc->fsmagPrevUv = 1;
    melpeCopy(enc->prevLsfSuper, kInitialLsf1200, 10);
    enc->prevPitchFreq600 = 8903;
}

void melpeDecoderInit(MelpeDecoderState* dec)
{
    if (dec == nullptr)
        return;
    std::memset(static_cast<void*>(dec), 0, kMelpeDecoderStateBytes);
    // While this is set, the first synthesised frame replaces the noise level below with its own
    // second gain.
    dec->firstFrame = 1;
    dec->noiseLevel = 2560;
    dec->synthSeed = 1;
    dec->prevFrame.pitch = 6400;
    for (int k = 0; k < 10; ++k)
        dec->prevFrame.lsf[k] = static_cast<std::int16_t>(2979 * (k + 1));
    melpeFill(dec->prevFrame.fsmag, 8192, 10);
    dec->prevResidualGain = 32767;
    dec->postLevelGain = 16384;
    melpeCopy(dec->lastLsf1200, kInitialLsf1200, 10);
    dec->lastUv1200 = 1;
    melpeFill(dec->lastFsmag1200, 8192, 10);
    melpeFill(dec->gainHistory1200, 2560, 12);
    dec->lastPitch600 = 7361;
    dec->lastPitchFreq600 = 8903;
}

// The three sections run in cascade and in place, and their memories carry over between calls, so
// blocks must arrive once each and in time order. With 1080 words in speechBuf, position may be at
// most 900.
void melpeInputHighPass(MelpeEncoderState* enc, const std::int16_t* samples, std::int16_t position)
{
    std::int16_t* x = enc->speechBuf + position;
    melpeCopy(x, samples, 180);
    for (int s = 0; s < 3; ++s)
        melpeBiquad(x, kHighPass[s], &enc->highPass[s]);
}

// Whole bytes for the bits of a frame: 2400 bit/s over 22.5 ms is 54 bits, hence 7 bytes; 1200
// over 67.5 ms is 81 bits, hence 11.
int melpeFrameBytes(int rate)
{
    return rate == 2400 || rate == 600 ? 7 : rate == 1200 ? 11 : 0;
}

double melpeFrameDurationMs(int rate)
{
    return rate == 2400 ? 22.5 : rate == 1200 ? 67.5 : rate == 600 ? 90.0 : 0.0;
}

int melpeSamplesPerFrame(int rate)
{
    return rate == 2400 ? 180 : rate == 1200 ? 540 : rate == 600 ? 720 : 0;
}
