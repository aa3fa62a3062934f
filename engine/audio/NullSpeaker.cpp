/*
 * Keeps a mix moving without a device: while started, the engine's timer calls onTick, which mixes
 * one block into a stack buffer and lets it go.
 */
#include "engine/audio/NullSpeaker.hpp"

#include "shared/logging/Logger.hpp"

NullSpeaker::~NullSpeaker()
{
    if (started_)
        NullSpeaker::stopDevice();
}

bool NullSpeaker::startDevice()
{
    if (started_)
        return true;
    getLogger()->d(logTag, "{%p} startDevice", static_cast<void*>(this));
    start();
    // Set before registering, because onTick ignores ticks while this is false; without an engine
    // the speaker counts as started but gets no ticks.
    started_ = true;
    if (engine_ != nullptr)
        engine_->registerHighResTimerNotification(this, tickPeriodNs);
    return true;
}

void NullSpeaker::stopDevice()
{
    if (!started_)
        return;
    getLogger()->d(logTag, "{%p} stopDevice", static_cast<void*>(this));
    started_ = false;
    if (engine_ != nullptr)
        engine_->unregisterHighResTimerNotification(this, tickPeriodNs);
}

void NullSpeaker::onTick(std::uint64_t, std::uint64_t)
{
    if (!started_)
        return;
    std::int16_t block[samplesPerTick];
    pollAndMix(block, samplesPerTick);
}
