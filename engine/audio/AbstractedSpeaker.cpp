/*
 * Drives the wrapped device speaker from a timer: startDevice sizes the tick's mix, hooks this
 * object up to the device and last to the timer, and onTick then mixes one block and passes it on.
 * started_ ties the steps together, since it makes a second start harmless and turns a late tick
 * into a no-op. Stopping undoes both registrations.
 */
#include "engine/audio/AbstractedSpeaker.hpp"

#include "shared/logging/Logger.hpp"

#include <algorithm>

AbstractedSpeaker::~AbstractedSpeaker()
{
    if (device_) {
        device_->removeSource(this);
        device_->stop();
    }
    if (started_) {
        getLogger()->d(logTag, "{%p} stopDevice", static_cast<void*>(this));
        started_ = false;
        if (engine_ != nullptr)
            engine_->unregisterHighResTimerNotification(this, tickPeriodNs);
    }
}

void AbstractedSpeaker::setDeviceSpeaker(AudioOutput* device)
{
    device_ = RefPtr<AudioOutput>(device);
}

bool AbstractedSpeaker::startDevice()
{
    if (started_)
        return true;
    getLogger()->d(logTag, "{%p} startDevice", static_cast<void*>(this));
    // 16000 Hz with 2 channels gives 32000 / 10 = 3200 samples, exactly mixBlock_; the cap keeps a
    // larger internal format from running past the array.
    samplesPerTick_ = std::min<std::int64_t>(getInternalChannels() * getInternalRate() / 10, mixBlockSamples);
    start();
    started_ = true;
    if (device_) {
        device_->addSource(this);
        device_->startDevice();
    }
    setStarting(false);
    if (engine_ != nullptr)
        engine_->registerHighResTimerTicks(this, tickPeriodNs);
    return true;
}

void AbstractedSpeaker::stopDevice()
{
    // Comes before the started_ check, so the device is released even when this speaker was not
    // started.
    if (device_) {
        device_->removeSource(this);
        device_->stop();
    }
    if (!started_)
        return;
    getLogger()->d(logTag, "{%p} stopDevice", static_cast<void*>(this));
    started_ = false;
    if (engine_ != nullptr)
        engine_->unregisterHighResTimerNotification(this, tickPeriodNs);
}

void AbstractedSpeaker::onTick(std::uint64_t, std::uint64_t)
{
    if (!started_) {
        getLogger()->d(logTag, "{%p} not running", static_cast<void*>(this));
        return;
    }
    const std::size_t n = pollAndMix(mixBlock_, static_cast<std::size_t>(samplesPerTick_));
    if (!device_)
        return;
    const std::uint64_t faultedAt = device_->getDeviceFaultTime();
    const std::uint64_t now = nowMs();
    // The now > faultedAt test keeps the unsigned difference from wrapping. A fault at 1000 ms is
    // left alone at 1500 and restarted by a tick at 1600.
    if (faultedAt != 0 && now > faultedAt && now - faultedAt > restartDelayMs) {
        getLogger()->d(logTag, "{%p} faulted, restarting", static_cast<void*>(this));
        device_->restartDevice();
    }
    // While the device is faulted the mix is dropped.
    if (n > 0 && device_->getDeviceFaultTime() == 0)
        device_->bufferPolledAudio(mixBlock_, n);
}
