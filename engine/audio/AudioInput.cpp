/*
 * Turns captured PCM blocks into encoded frames for the registered targets. notifyTargets posts
 * each block to the engine's main queue, where runCaptureChain processes it in place, asks the
 * targets whether they want it, and then encodes and delivers it. Targets that ask for the same
 * codec, framing and block count share one subscription and its encoder, which is created for the
 * first and dropped with the last. subscriptions_ has no lock, so registration belongs on the
 * thread that runs the chain. Callbacks may unregister targets in mid-chain, and retired_ keeps
 * dropped subscriptions alive until the chain ends.
 */
#include "engine/audio/AudioInput.hpp"

#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/tasks/TaskExecutor.hpp"

#include <algorithm>

AudioInput::AudioInput()
{
    setDirection(ConfigurationObjects::AudioDeviceDescriptor::directionInput);
    // Replaces the two channels set by the AudioEntity constructor, so an input is mono until it
    // is configured otherwise.
    setChannels(1);
}

AudioInput::~AudioInput()
{
    OSTREL_TRACK_OPERATION();
    unregisterAllNotificationTargets();
}

const ConfigurationObjects::EnginePolicyAudio& AudioInput::getAudioPolicy() const
{
    // Stands in when there is no engine; being static, it keeps the returned reference valid after
    // the call.
    static const ConfigurationObjects::EnginePolicyAudio defaults;
    return engine_ != nullptr ? engine_->getPolicy().audio : defaults;
}

bool AudioInput::start()
{
    OSTREL_TRACK_OPERATION();
    const std::string description = descriptor_.describe();
    getLogger()->d(logTag, "starting: %s", description.c_str());
    if (getDenoise()) {
        // Uses the internal format, not the device's, because the chain runs the suppressor on
        // samples that were already converted.
        setDenoiser(getInternalRate(), getInternalChannels());
        getLogger()->i(logTag, "denoising enabled for: %s", description.c_str());
    }
    // Either difference is enough: a 16000 Hz mono device needs a converter for an internal format
    // of 16000 Hz with 2 channels.
    if (getSamplingRate() != getInternalRate() || getChannels() != getInternalChannels())
        setResampler(getSamplingRate(), getChannels(), getInternalRate(), getInternalChannels());
    return true;
}

void AudioInput::stop() {}

// Returns the number of registered targets, not of encoders. A duplicate changes nothing and gets
// added = false. When no encoder can be made, failed is set while added is already true, so
// callers need to look at failed too.
std::int64_t AudioInput::registerNotificationTarget(IAudioCapturedNotification* target, bool* added, bool* failed)
{
    OSTREL_TRACK_OPERATION();
    *failed = false;
    for (const auto& entry : subscriptions_) {
        if (std::find(entry->targets.begin(), entry->targets.end(), target) != entry->targets.end()) {
            getLogger()->f(logTag, "found %p already subscribed!", static_cast<void*>(target));
            *added = false;
            return subscriptionCount_;
        }
    }

    *added = true;
    const std::uint32_t codecType = target->getCaptureCodecType();
    int framingMs = target->getCaptureFramingMs();
    const int blockCount = target->getCaptureBlockCount();
    const bool dtx = target->getCaptureDtx();
    // A block count overrides the framing time. Zeroing it before the search lets targets asking
    // for 20 ms and 60 ms share an encoder when both want 3 blocks.
    if (blockCount > 0)
        framingMs = 0;

    Subscription* found = nullptr;
    for (const auto& entry : subscriptions_) {
        if (entry->codecType == codecType && entry->framingMs == framingMs && entry->blockCount == blockCount) {
            found = entry.get();
            break;
        }
    }
    if (found == nullptr) {
        std::unique_ptr<ICaptureEncoder> encoder;
        if (engine_ != nullptr)
            encoder = engine_->createCaptureEncoder(static_cast<int>(codecType), dtx);
        if (!encoder) {
            getLogger()->e(logTag, "cannot create encoder %u / %d", codecType, framingMs);
            *failed = true;
            return subscriptionCount_;
        }
        // Framing and block count are set before start(), so the encoder starts with its final
        // layout.
        encoder->setFramingMs(static_cast<std::uint16_t>(framingMs));
        encoder->setBlockCount(static_cast<std::uint16_t>(blockCount));
        // An encoder that reports a failed start still gets fed; its targets are served like others.
        encoder->start();
        auto entry = std::make_unique<Subscription>();
        entry->codecType = codecType;
        entry->framingMs = framingMs;
        entry->blockCount = blockCount;
        entry->encoder = std::move(encoder);
        // Stays valid after the move and when the vector grows, because the subscription itself
        // lives on the heap.
        found = entry.get();
        subscriptions_.push_back(std::move(entry));
        getLogger()->d(logTag, "added encoder %u / %d / %p", codecType, framingMs,
                       static_cast<void*>(found->encoder.get()));
    }

    found->targets.push_back(target);
    ICaptureEncoder& encoder = *found->encoder;
    // The values are read back from the encoder rather than echoed from the request, so the target
    // learns what the encoder really uses.
    target->onAudioCaptureProvidedInfo(encoder.getRtpPayloadType(), encoder.getRtpTsMultiplier(),
                                       encoder.getFramingMs(), encoder.getBlockCount(), encoder.getSmoothingTxMs());
    return ++subscriptionCount_;
}

std::int64_t AudioInput::unregisterNotificationTarget(IAudioCapturedNotification* target, bool* removed)
{
    OSTREL_TRACK_OPERATION();
    // Registration refuses duplicates, so a target sits in at most one subscription and the search
    // can end at the first match.
    for (std::size_t index = 0; index < subscriptions_.size(); ++index) {
        auto& targets = subscriptions_[index]->targets;
        const auto node = std::find(targets.begin(), targets.end(), target);
        if (node == targets.end())
            continue;
        targets.erase(node);
        --subscriptionCount_;
        if (targets.empty()) {
            getLogger()->d(logTag, "deleting encoder %p", static_cast<void*>(subscriptions_[index]->encoder.get()));
            dropSubscription(index);
        }
        *removed = true;
        return subscriptionCount_;
    }
    *removed = false;
    return subscriptionCount_;
}

void AudioInput::unregisterAllNotificationTargets()
{
    OSTREL_TRACK_OPERATION();
    while (!subscriptions_.empty())
        dropSubscription(subscriptions_.size() - 1);
    // dropSubscription does not touch the count, so it is cleared here for all the targets at
    // once.
    subscriptionCount_ = 0;
}

// Removes a subscription, possibly from inside a target's callback. Clearing the targets ends the
// chain's delivery loops for it. While the chain runs, the entry moves to retired_ instead of
// being destroyed, because runCaptureChain still holds plain pointers to it and its encoder.
void AudioInput::dropSubscription(std::size_t index)
{
    std::unique_ptr<Subscription> entry = std::move(subscriptions_[index]);
    subscriptions_.erase(subscriptions_.begin() + static_cast<std::ptrdiff_t>(index));
    entry->encoder->stop();
    entry->targets.clear();
    if (chainRunning_)
        retired_.push_back(std::move(entry));
}

void AudioInput::notifyTargets(const std::int16_t* samples, std::size_t count)
{
    OSTREL_TRACK_OPERATION();
    if (engine_ == nullptr || engine_->getMainQueue() == nullptr)
        return;
    ReferencedBuffer* buffer = engine_->allocateAudioBuffer(samples, count);
    if (buffer == nullptr)
        return;
    // Both references go with the task, and come back at once when the queue refuses or drops it.
    RefPtr<ReferencedBuffer> held = RefPtr<ReferencedBuffer>::adopt(buffer);
    // Keeps this input alive until the task has run, so the destructor cannot run while a block is
    // still queued. The input must therefore already be held by reference when this is called.
    RefPtr<AudioInput> self(this);
    engine_->getMainQueue()->submit("notifyTargets",
                                    [self = std::move(self), held = std::move(held)] { self->runCaptureChain(*held); });
}

void AudioInput::runCaptureChain(ReferencedBuffer& buffer)
{
    OSTREL_TRACK_OPERATION();
    auto* samples = reinterpret_cast<std::int16_t*>(buffer.data());
    // The buffer size is in bytes: 3200 bytes are 1600 samples.
    std::size_t count = buffer.size() / sizeof(std::int16_t);
    if (count == 0)
        return;
    if (denoiser() != nullptr)
        count = denoiser()->process(samples, count);
    // Voice detection sees the samples after noise suppression but before gain control, so the
    // gain does not influence its verdict. Without a detector the state is 0.
    const int voiceState = vad_ ? vad_->process(samples, count) : 0;
    if (agc() != nullptr) {
        agc()->push(samples, count);
        count = agc()->pull(samples, count);
    }
    // Checked again because the suppressor and the gain control each return their own count, which
    // may be 0.
    if (count == 0)
        return;

    // Set only after the early returns, so none of them can leave the flag on. The loops below use
    // indexes and read the sizes anew, since a callback that unregisters a target would invalidate
    // iterators.
    chainRunning_ = true;
    bool wanted = false;
    // Every target is asked, even after one said yes: a target may count or inspect blocks.
    for (std::size_t e = 0; e < subscriptions_.size(); ++e) {
        Subscription* entry = subscriptions_[e].get();
        // The call stands left of ||; the other way round, a true wanted would skip it.
        for (std::size_t t = 0; t < entry->targets.size(); ++t)
            wanted = entry->targets[t]->onAudioCapturePreEncode(samples, count, voiceState) || wanted;
    }
    // One yes lets the block through to every encoder, including those whose own targets declined.
    // A block nobody wants is neither saved nor encoded.
    if (wanted) {
        writeToSaveFile(samples, count);
        for (std::size_t e = 0; e < subscriptions_.size(); ++e) {
            Subscription* entry = subscriptions_[e].get();
            ICaptureEncoder* encoder = entry->encoder.get();
            encoder->pushSamples(samples, count, voiceState);
            // One block may complete no frame, one or several, so the encoder is drained until it
            // returns 0. If a callback dropped the last target, the next frame is discarded and
            // the loop ends.
            for (;;) {
                std::size_t samplesOut = 0;
                const std::size_t length = encoder->encode(frameBuffer_, sizeof(frameBuffer_), &samplesOut);
                if (length == 0 || entry->targets.empty())
                    break;
                // All encoders share frameBuffer_, so a target must use or copy the frame during
                // the callback, before the next encode overwrites it.
                for (std::size_t t = 0; t < entry->targets.size(); ++t)
                    entry->targets[t]->onAudioCaptureEncoded(frameBuffer_, length, samplesOut, voiceState);
            }
        }
    }
    // The flag goes down before the retired entries are destroyed, so a drop from here on no
    // longer adds to the list being cleared.
    chainRunning_ = false;
    retired_.clear();
}
