#pragma once

// A microphone that plays a file into a transmission. start hands the file to a "fileMicrophone"
// loader thread, which reads it whole into a CachedAudioResource, converts it to the internal
// format and registers the microphone on the engine's 10 ms timer; each tick on "engineMainQ"
// counts down to the next block, and every block interval one whole block goes to notifyTargets
// straight from the resource, looping as many times as asked.
//
// It reports to its notification sink: "neStartFailed" and "neStarted" from the loader thread,
// "nePlaybackCompleted" and "neStopped" from "engineMainQ" (or whoever calls stop). The sink must
// not stop or release the microphone from inside the call: a group posts each report to its queue.
//
// start, stop and onTick run on "engineMainQ" and never wait for the loader; the loader touches the
// resource and the pacing only before it registers, and the registration (under the engine's timer
// lock) orders that before the first tick.

#include "engine/audio/AudioInput.hpp"
#include "engine/audio/CachedAudioResource.hpp"
#include "shared/tasks/IHighResTimerNotification.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class FileMicrophone : public AudioInput, public IHighResTimerNotification {
public:
    static constexpr const char* logTag = "FileMicrophone";
    static constexpr std::uint64_t tickPeriodNs = 10000000;
    static constexpr std::int32_t tickMs = 10;

    FileMicrophone() = default;
    ~FileMicrophone() override;

    // The file to play: a leading "file://", in any letter case, is dropped.
    void setUri(const std::string& uri);
    const std::string& getFileName() const { return fileName_; }
    // Passes after the first; below 0 repeats without end.
    void setRepeatCount(std::int32_t repeatCount);
    std::int32_t getRepeatsLeft() const { return repeatsLeft_; }
    bool isInfinite() const { return infinite_; }

    bool start() override;
    void stop() override;
    bool isStreaming() const { return streaming_.load(); }

    void onTickPrepare(std::uint64_t, std::uint64_t) override {}
    void onTick(std::uint64_t periodNs, std::uint64_t value) override;
    void onTickComplete(std::uint64_t, std::uint64_t) override {}
    // The timer's reference is the microphone's own.
    std::int32_t addRef() override { return AudioInput::addRef(); }
    void release() override { AudioInput::release(); }

    // Pacing of the stream in force (set by start).
    std::int64_t getTicksPerBlock() const { return ticksPerBlock_; }
    std::int64_t getSamplesPerBlock() const { return samplesPerBlock_; }

private:
    // generation: the start that made this loader; a later start or a stop makes it stale, and a
    // stale loader ends at its next look without touching the pacing or registering.
    void loader(std::uint64_t generation);
    void finishLoader(std::uint64_t generation);
    bool isCurrent(std::uint64_t generation) const { return streaming_.load() && generation_.load() == generation; }

    // Set by start, cleared by stop and at the end of the file. stateLock_ orders the loader's
    // check-and-register against stop, so no registration can follow a stop.
    std::atomic<bool> streaming_{false};
    // Set by the loader once the resource and the pacing are ready; a failed load leaves it false
    // (and streaming set, until stop), so no tick reads a resource that was not converted.
    std::atomic<bool> loaded_{false};
    std::mutex stateLock_;
    // Changed under stateLock_ by every start and stop.
    std::atomic<std::uint64_t> generation_{0};
    // The last loader started. Never joined on the caller's queue (a loader may read a large file,
    // or get no CPU for a while): the next loader joins it before it loads, and the destructor,
    // which runs only once the loader let go of its reference, leaves it to end by itself.
    std::thread loader_;
    std::string fileName_;
    CachedAudioResource resource_;
    std::int64_t ticksPerBlock_ = 0;
    std::int64_t tickCountdown_ = 0;
    std::int64_t samplesPerBlock_ = 0;
    std::size_t position_ = 0;
    std::int32_t repeatCount_ = 0;
    std::int32_t repeatsLeft_ = 0;
    bool infinite_ = false;
};
