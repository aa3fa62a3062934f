#pragma once

// Base of every speaker. A speaker pulls: when its device needs a buffer it calls pollIntoV2,
// which either reads mixed audio buffered for it (pull-from-buffer mode, the device speaker under
// an abstracted speaker) or posts "pollIntoV2" to "engineMainQ", where pollAndMix asks every
// registered source for samples, applies its mute, volume and gain, mixes with saturation and
// reports the filled buffer through onAudioPolled.
//
// The sources are the groups' inbound processors, which live on "engineMainQ": every source call
// runs there, never on a device thread. The source list has no lock; the buffered audio, shared
// with the device thread, has its own mutex.

#include "engine/audio/AudioEntity.hpp"
#include "engine/audio/IAudioHost.hpp"
#include "engine/audio/IAudioSource.hpp"
#include "shared/config/EnginePolicyAudio.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/text/SystemClock.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class AudioOutput : public AudioEntity, public ReferenceCountedObject {
public:
    static constexpr const char* logTag = "AudioOutput";
    // A speaker without a source for longer than this is closed by housekeeping.
    static constexpr std::uint64_t inactivityLimitMs = 5000;

    AudioOutput();
    ~AudioOutput() override;

    // Housekeeping ("engineMainQ"): closes the device after inactivityLimitMs without a source.
    void checkInactivity();
    void setEngine(IAudioHost* engine) { engine_ = engine; }
    IAudioHost* getEngine() const { return engine_; }
    // "engineMainQ" only. The first source opens the device; removing the last one leaves it open
    // until housekeeping finds it inactive.
    void addSource(IAudioSource* source);
    void removeSource(IAudioSource* source);
    void removeAllSources();
    std::size_t sourceCount() const { return sources_.size(); }
    // The device learns that its buffer holds count samples. Every speaker overrides it.
    virtual void onAudioPolled(std::size_t count, std::uint64_t value1, std::uint64_t value2);
    virtual bool startDevice() = 0;
    virtual void stopDevice() = 0;
    virtual void restartDevice();
    const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() const;

    // The device's thread asks for count samples; destination must stay valid until onAudioPolled
    // has been called, or until the device is stopped (a poll still queued then never writes).
    // Returns the generation the poll was posted in (see isPollGenerationLive), 0 when
    // onAudioPolled was called before the return.
    std::uint64_t pollIntoV2(std::int16_t* destination, std::size_t count, std::uint64_t value1 = 0,
                             std::uint64_t value2 = 0);
    // "engineMainQ": mixes the sources into destination and reports it; returns the count reported.
    std::size_t pollAndMix(std::int16_t* destination, std::size_t count, std::uint64_t value1 = 0,
                           std::uint64_t value2 = 0);
    // "engineMainQ": appends mixed audio for a pull-from-buffer device, dropping the oldest audio
    // beyond half a second.
    void bufferPolledAudio(const std::int16_t* samples, std::size_t count);
    void setPullFromBuffer(bool pull) { pullFromBuffer_ = pull; }
    bool isPullFromBuffer() const { return pullFromBuffer_; }
    std::size_t bufferedSamples();
    std::size_t bufferedCapacity() const { return bufferedCapacity_; }

    // The output part of start: empty buffered audio, no fault, starting. Devices call it first.
    bool start() override;
    // Warns when sources are still registered, then the internal stop.
    void stop() override;

    // Monotonic ms for the inactivity check; tests drive it.
    void setClockForTesting(IClock* clock) { clock_ = clock != nullptr ? clock : &SystemClock::instance(); }

protected:
    // Cancels queued polls, closes the device, forgets the last removal and the buffered audio.
    void internalStop();
    // Ends the polls of this opening: waits for one running, and a poll still queued or posted
    // later does nothing until the next start. A device calls it before it frees its buffers.
    void endPollGeneration();
    // Removes the queued "pollIntoV2" tasks of this output from "engineMainQ".
    void cancelQueuedPolls();
    // Whether a poll posted in this generation may still run. Once false it stays false, and a
    // poll of that generation running at the change has ended before it.
    bool isPollGenerationLive(std::uint64_t generation) const
    {
        return generation % 2 == 1 && generation == generation_.load();
    }
    std::uint64_t nowMs() const;

    IAudioHost* engine_ = nullptr;

private:
    void runPollTask(std::int16_t* destination, std::size_t count, std::uint64_t value1, std::uint64_t value2,
                     std::uint64_t generation);

    std::vector<IAudioSource*> sources_;
    std::uint64_t lastSourceRemoved_ = 0;
    std::vector<std::int16_t> mixScratch_;
    bool pullFromBuffer_ = false;
    std::mutex bufferedLock_;
    std::vector<std::int16_t> buffered_; // guarded by bufferedLock_
    std::size_t bufferedCapacity_ = 0;
    // Odd while the output is started; every start (also a restart) and stop moves it on. A queued poll runs only
    // in the generation it was posted in, so a poll left over from before a stop never writes into
    // a device buffer that stop freed or a host buffer whose read already returned. pollGate_
    // keeps a running poll and a stop from crossing.
    std::mutex pollGate_;
    std::atomic<std::uint64_t> generation_{0};
    IClock* clock_ = &SystemClock::instance();
};
