#pragma once

// Prototypes of the legacy gain control and voice detector that Debian's
// libwebrtc-audio-processing exports without shipping headers for them.

#include <cstddef>
#include <cstdint>

extern "C" {

struct WebRtcAgcConfig {
    int16_t targetLevelDbfs; // 0..31, target level below full scale
    int16_t compressionGaindB; // 0..90
    uint8_t limiterEnable;
};

void* WebRtcAgc_Create(void);
void WebRtcAgc_Free(void* agcInst);
// Mode 0 unchanged, 1 adaptive analog, 2 adaptive digital, 3 fixed digital. The rate is not checked:
// anything but 8000 and 16000 Hz initialises and then processes wrongly.
int WebRtcAgc_Init(void* agcInst, int32_t minLevel, int32_t maxLevel, int16_t agcMode, uint32_t fs);
int WebRtcAgc_set_config(void* agcInst, WebRtcAgcConfig config);
int WebRtcAgc_Process(void* agcInst, const int16_t* const* inNear, size_t numBands, size_t samples, int16_t* const* out,
                      int32_t inMicLevel, int32_t* outMicLevel, int16_t echo, uint8_t* saturationWarning);

typedef struct WebRtcVadInst VadInst;
VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
int WebRtcVad_Init(VadInst* handle);
int WebRtcVad_set_mode(VadInst* handle, int mode);
// 1 voice, 0 silence, -1 error (an instance not initialised, or a rate and length it refuses).
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audioFrame, size_t frameLength);
// 0 when the detector accepts frames of this length at this rate (10, 20 or 30 ms), else -1.
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frameLength);

} // extern "C"
