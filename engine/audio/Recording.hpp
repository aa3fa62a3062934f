#pragma once

// Records the engine's default microphone into a RIFF/WAVE file: a capture target of the
// microphone that keeps the newest audio, up to its maximum duration, and writes it once when the
// recording ends. It never wants encoded audio, so a microphone it alone listens to encodes
// nothing.
//
// start and stop subscribe and unsubscribe through the engine (its audio host) on "engineMainQ", where the capture
// chain also delivers the blocks; writeFile may run on any thread (the buffer has its own lock).

#include "engine/audio/IAudioCapturedNotification.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class AudioInput;
class AudioRecordingBuffer;
class IAudioHost;

class Recording : public IAudioCapturedNotification {
public:
    static constexpr const char* logTag = "Recording";
    static constexpr std::int64_t longestMs = 60000;
    // The file name that records nothing.
    static constexpr const char* discardName = "null";

    // Holds a reference on the input.
    Recording(IAudioHost& engine, AudioInput* input, std::string fileName, std::int64_t maxMs);
    // Ends as stop and writeFile would, when they have not run.
    ~Recording() override;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    bool start();
    // Unsubscribes and lets the input go; the audio stays for writeFile.
    void stop();
    // Writes what was recorded and logs the end, once; writes nothing for a recording that never
    // started or discards (one to "null" still logs its end).
    void writeFile();

    bool onAudioCapturePreEncode(const std::int16_t* samples, std::size_t count, int voiceState) override;
    void onAudioCaptureEncoded(const std::uint8_t*, std::size_t, std::size_t, int) override {}
    std::uint32_t getCaptureCodecType() override;
    int getCaptureFramingMs() override { return 20; }
    int getCaptureBlockCount() override { return 0; }
    bool getCaptureDtx() override { return false; }
    void onAudioCaptureProvidedInfo(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, double) override {}

private:
    IAudioHost& engine_;
    RefPtr<AudioInput> input_;
    std::string fileName_;
    std::int64_t maxMs_;
    bool discard_ = false;
    bool started_ = false;
    std::atomic<bool> ended_{false}; // writeFile ran
    bool subscribed_ = false;
    RefPtr<AudioRecordingBuffer> buffer_;
};
