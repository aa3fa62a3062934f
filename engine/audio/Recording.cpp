/*
 * Copies microphone blocks into a memory buffer and turns that buffer into a file at the end.
 * start subscribes to the input and sizes the buffer, onAudioCapturePreEncode fills it, stop ends
 * the supply and writeFile saves what is left in it. The destructor runs the last two in that
 * order, so no block is still expected when the file is written.
 */
#include "engine/audio/Recording.hpp"

#include "engine/audio/AudioInput.hpp"
#include "engine/timeline/AudioRecordingBuffer.hpp"
#include "engine/timeline/RiffUtils.hpp"
#include "shared/logging/Logger.hpp"

#include <utility>

namespace {

constexpr std::uint32_t pcmCodecType = 5;

} // namespace

Recording::Recording(IAudioHost& engine, AudioInput* input, std::string fileName, std::int64_t maxMs)
    : engine_(engine), input_(input), fileName_(std::move(fileName)), maxMs_(maxMs), buffer_(new AudioRecordingBuffer())
{
}

Recording::~Recording()
{
    stop();
    writeFile();
}

bool Recording::start()
{
    if (fileName_.empty()) {
        getLogger()->e(logTag, "no file name specified for recording");
        return false;
    }
    discard_ = fileName_ == discardName;
    // 0 and 60000 pass, 60001 is refused.
    if (maxMs_ < 0 || maxMs_ > longestMs) {
        getLogger()->e(logTag, "no more than 60 seconds of recording is allowed");
        return false;
    }
    if (!input_ || !engine_.subscribeToAudioInput(input_.get(), this)) {
        getLogger()->e(logTag, "subscribeToAudioInput failed");
        return false;
    }
    subscribed_ = true;
    if (!discard_) {
        buffer_->setSamplingRate(input_->getInternalRate());
        buffer_->setChannels(input_->getInternalChannels());
        buffer_->makeFixedSize(maxMs_);
    }
    // Set last: a block that arrives before the buffer has its rate, channels and size is dropped
    // by onAudioCapturePreEncode.
    started_ = true;
    getLogger()->d(logTag, "started recording to '%s'", fileName_.c_str());
    return true;
}

void Recording::stop()
{
    if (subscribed_) {
        subscribed_ = false;
        engine_.unsubscribeFromAudioInput(input_.get(), this);
    }
    // Dropped even when start never subscribed; a later start then fails for want of an input.
    input_ = RefPtr<AudioInput>();
}

void Recording::writeFile()
{
    // started_ is tested first, so a call before start does not use up the single write; the
    // exchange lets just one of several callers go on.
    if (!started_ || ended_.exchange(true))
        return;
    // A recording to "null" ends as any other, with nothing to write.
    if (discard_) {
        getLogger()->d(logTag, "ended recording to '%s'", fileName_.c_str());
        return;
    }
    if (!buffer_->hasMemory())
        return;
    buffer_->finalize();
    {
        auto lock = buffer_->lock();
        RiffUtils::writeRiff(fileName_, buffer_->channelsLocked(), buffer_->samplingRateLocked(),
                             buffer_->samplesLocked(), buffer_->sampleCountLocked(), nullptr, nullptr);
    }
    buffer_->releaseMemory();
    getLogger()->d(logTag, "ended recording to '%s'", fileName_.c_str());
}

bool Recording::onAudioCapturePreEncode(const std::int16_t* samples, std::size_t count, int)
{
    if (started_ && !discard_ && samples != nullptr)
        buffer_->write(samples, count);
    // The samples were already copied above, so the block is declined for encoding.
    return false;
}

std::uint32_t Recording::getCaptureCodecType()
{
    const int key = engine_.codecKeyForType(static_cast<int>(pcmCodecType));
    // A key below 1 becomes 0, the value for no codec; cast directly, -1 would turn into
    // 4294967295.
    return key > 0 ? static_cast<std::uint32_t>(key) : 0;
}
