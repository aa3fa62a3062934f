#pragma once

// The speaker the engine hands out for a sound card: every 100 ms tick of the engine's shared
// timer it mixes its sources on "engineMainQ" and buffers the mix in the device speaker it wraps,
// which plays from that buffer (pull-from-buffer mode), so the card's thread never waits for the
// engine. It reopens the device speaker 500 ms after a failure and drops the mix meanwhile.
//
// It registers with the device speaker as its one source only so that the device opens and never
// stops for inactivity; as a source it gives nothing.

#include "engine/audio/AudioOutput.hpp"
#include "engine/audio/IAudioSource.hpp"
#include "shared/tasks/IHighResTimerTicks.hpp"

#include <cstdint>

// It registers with the timer as plain ticks, which hold no reference: a speaker that stays
// registered while started would otherwise keep itself alive. Its stop and its destructor
// unregister it.
class AbstractedSpeaker : public AudioOutput, public IHighResTimerTicks, public IAudioSource {
public:
    static constexpr const char* logTag = "AbsSpk";
    static constexpr std::uint64_t tickPeriodNs = 100000000;
    // 100 ms of the largest internal format (16000 Hz, 2 channels).
    static constexpr std::size_t mixBlockSamples = 3200;
    static constexpr std::uint64_t restartDelayMs = 500;

    AbstractedSpeaker() = default;
    ~AbstractedSpeaker() override;

    // Takes a reference on the device speaker; call before the first start.
    void setDeviceSpeaker(AudioOutput* device);
    AudioOutput* getDeviceSpeaker() const { return device_.get(); }

    bool startDevice() override;
    void stopDevice() override;
    void onAudioPolled(std::size_t, std::uint64_t, std::uint64_t) override {}

    void onTickPrepare(std::uint64_t, std::uint64_t) override {}
    void onTick(std::uint64_t periodNs, std::uint64_t value) override;
    void onTickComplete(std::uint64_t, std::uint64_t) override {}

    void getSourceState(bool*, std::int32_t*, std::int32_t*, std::int32_t*) override {}
    std::size_t pollSourceAudio(std::int16_t*, std::size_t, bool) override { return 0; }

    bool isStarted() const { return started_; }
    std::int64_t samplesPerTick() const { return samplesPerTick_; }

private:
    bool started_ = false;
    RefPtr<AudioOutput> device_;
    std::int16_t mixBlock_[mixBlockSamples] = {};
    std::int64_t samplesPerTick_ = 0;
};
