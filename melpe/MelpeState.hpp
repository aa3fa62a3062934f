// The two state blocks of the MELPe core, grouped by the stage that owns each part. The caller
// allocates the size the size queries report (24864 and 1512 bytes) and the init routines clear all
// of it before setting the initial values, so no word is ever read unwritten. The blocks hold no
// pointers (work areas are members), so a block may be copied or moved between calls.
#pragma once

#include <cstdint>

#include "melpe/MelpeMath.hpp"
#include "melpe/MelpeTypes.hpp"

constexpr std::int32_t kMelpeEncoderStateBytes = 24864;
constexpr std::int32_t kMelpeDecoderStateBytes = 1512;

// A power as mantissa m and exponent e: (m / 32768) 2^e.
struct MelpeScaled {
    std::int16_t m;
    std::int16_t e;
};

// Noise pre-processor: spectra per bin of the 256-point transform (129 bins) and its scalars.
struct MelpeNppState {
    static constexpr int kBins = 129;
    std::int16_t nppFirst;
    std::int16_t nppFrames;
    std::int16_t analysis[256];
    std::int16_t overlap[76];
    MelpeScaled smoothedPower[kBins]; // P
    MelpeScaled sigma2[kBins];
    MelpeScaled noise[kBins]; // N
    MelpeScaled pBar[kBins];
    MelpeScaled p2Bar[kBins];
    MelpeScaled sigma4[kBins];
    MelpeScaled actmin[kBins];
    MelpeScaled actminSub[kBins];
    MelpeScaled minHistory[8][kBins];
    MelpeScaled pMin[kBins];
    MelpeScaled amplitude[kBins]; // A
    std::int16_t alpha[kBins];
    std::int16_t kMod[kBins];
    MelpeScaled xi[kBins]; // a priori SNR
    std::int16_t qPrior[kBins];
    std::int16_t q[kBins];
    std::int16_t alsa[kBins];
    std::int16_t gain[kBins]; // G
    std::int16_t alphaC;
    std::int16_t subCount;
    std::int16_t subIndex;
    std::int16_t xiMin;
    MelpeScaled nTot;
    MelpeScaled es;
    MelpeScaled snr;
    MelpeScaled prevSnr;
    std::int16_t fft[512]; // transform work area
};

struct MelpeBandVoicingState {
    std::int16_t history[141];
    std::int16_t filterMemory[3][4];
    std::int16_t envelopeOut[2];
    std::int16_t envelopeIn;
};

struct MelpeEncoderState {
    std::int16_t speechBuf[1080];
    MelpeBiquadState highPass[3];
    MelpeNppState npp;

    // Per-frame analysis.
    std::int16_t pitchWork[321];
    std::int16_t pitchLowPass[3][4];
    std::int16_t prevCoarsePitch;
    std::int16_t coarsePitch;
    std::int16_t pitchAvg;
    std::int16_t pitchAvgHist[3];
    MelpeBandVoicingState bands[5];
    std::int16_t finalPitchLowPass[3][4];
    std::int16_t finalPitchWork[326];

    // Half-frame classifier and the lower rates' half-frame records.
    std::int16_t classifierFirst;
    std::int16_t classifierMemory[8];
    std::int16_t classifierHistory[130];
    MelpeClassRecord classes1200[9];
    MelpePitchCandidates candidates1200[9];
    MelpeClassRecord classes600[11];
    MelpePitchCandidates candidates600[11];
    std::int16_t preFiltered1200[220];
    std::int16_t whitened1200[220];
    std::int16_t preFiltered600[220];
    std::int16_t whitened600[220];

    // Superframe smoothing; index 0 is 1200 bit/s, 1 is 600 bit/s.
    std::int32_t voicedRun;
    std::int16_t peakEnergy;
    std::int16_t floorEnergy;
    std::int16_t prevSmoothUv[2];
    std::int16_t prevSmoothPitch[2];
    std::int16_t prevBpvcClass;

    // Rewritten by every call.
    MelpeFrameParams frames[4];
    std::int16_t lpc600[4][10];
    MelpeQuantIndices indices;
    MelpeIndices600 indices600;
    std::uint8_t bits[81];
    std::uint8_t codeScratch[28];

    // 2400 bit/s.
    std::int16_t prevGain2;
    std::int16_t syncToggle; // shared by the 2400 and 1200 packers

    // 1200 bit/s.
    std::int16_t prevPitchUv;
    std::int16_t prevLogPitch;
    std::int16_t prevLogPitchQ;
    std::int16_t fsmagPrevUv;
    std::int16_t fsmagPrev[10];
    std::int16_t prevLsfSuper[10];

    // 600 bit/s.
    std::int16_t prevPitchFreq600;
    std::int16_t voicingRows600[4][5];
    std::int16_t voicingWork600[20];
};

// What the 1200 bit/s reader decides about a superframe before dequantisation.
struct MelpeChannelFlags1200 {
    std::int16_t pattern; // bit 2 frame 0 ... bit 0 frame 2, 1 = unvoiced
    std::int16_t pitchMode; // 1 normal, 2 substitute, 0 erased
    std::int16_t erased;
    std::int16_t voicingError;
    std::int16_t fecFailed; // the all-unvoiced code was uncorrectable
    std::int16_t lsfError[3];
    std::int16_t parityError; // the mode code failed its parity bit
};

struct MelpeDecoderState {
    // Synthesis.
    std::int16_t firstFrame;
    std::int16_t noiseLevel;
    std::int16_t frameErased;
    std::int32_t synthSeed;
    MelpeFrameParams prevFrame;
    std::int16_t prevTilt;
    std::int16_t prevResidualGain;
    std::int16_t prevScaleGain;
    std::int16_t enhancementMemory[10];
    std::int16_t tiltMemory;
    std::int16_t synthesisMemory[10];
    std::int16_t dispersionMemory[64];
    std::int16_t leftover[160];
    std::int16_t leftoverCount;

    // Output post-filter.
    std::int32_t postConfigured;
    std::int16_t postZeroFactor;
    std::int16_t postPoleFactor;
    std::int16_t postTiltFactor;
    std::int16_t postPreEmphasis;
    std::int16_t postInput[10];
    std::int16_t postOutput[10];
    std::int16_t postLevelGain;
    MelpeBiquadState postHighPass;
    MelpeBiquadState postLowPass;

    // Parameter decoding.
    std::int16_t lastGain2;
    std::int16_t gainJumpHeld;
    std::int16_t lastLsf1200[10];
    std::int16_t lastUv1200;
    std::int16_t lastFsmag1200[10];
    std::int16_t gainHistory1200[12];
    std::int16_t lastPitch600;
    std::int16_t lastPitchFreq600;
    std::int16_t prevUvFlag;

    // Rewritten by every call.
    MelpeFrameParams frames[4];
    MelpeQuantIndices indices;
    MelpeIndices600 indices600;
    MelpeChannelFlags1200 flags1200;
    std::uint8_t bits[81];
    std::uint8_t codeScratch[28];
};

static_assert(sizeof(MelpeEncoderState) <= kMelpeEncoderStateBytes, "the encoder state outgrew its block");
static_assert(sizeof(MelpeDecoderState) <= kMelpeDecoderStateBytes, "the decoder state outgrew its block");

// Copies 180 samples to speechBuf[position..] and high-passes them there.
void melpeInputHighPass(MelpeEncoderState* enc, const std::int16_t* samples, std::int16_t position);
