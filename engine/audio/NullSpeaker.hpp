#pragma once

// The speaker of the built-in output that plays to no device: every 100 ms tick of the engine's
// shared timer it drains its sources by 800 samples and drops what it mixed.

#include "engine/audio/AudioOutput.hpp"
#include "shared/tasks/IHighResTimerNotification.hpp"

#include <cstdint>

class NullSpeaker : public AudioOutput, public IHighResTimerNotification {
public:
    static constexpr const char* logTag = "NullSpk";
    static constexpr std::uint64_t tickPeriodNs = 100000000;
    static constexpr std::size_t samplesPerTick = 800;

    NullSpeaker() = default;
    ~NullSpeaker() override;

    bool startDevice() override;
    void stopDevice() override;
    void onAudioPolled(std::size_t, std::uint64_t, std::uint64_t) override {}

    void onTickPrepare(std::uint64_t, std::uint64_t) override {}
    void onTick(std::uint64_t periodNs, std::uint64_t value) override;
    void onTickComplete(std::uint64_t, std::uint64_t) override {}
    // The timer's reference is the speaker's own.
    std::int32_t addRef() override { return AudioOutput::addRef(); }
    void release() override { AudioOutput::release(); }

    bool isStarted() const { return started_; }

private:
    bool started_ = false;
};
