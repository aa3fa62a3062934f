#pragma once

// Base of every microphone. A microphone hands each captured block to notifyTargets, from any
// thread; the block is copied into a pooled buffer and the capture chain runs on "engineMainQ":
// noise suppression, voice detection, gain control, the question to every target whether it wants
// the block, then encoding. Targets asking for the same codec, framing and block count share one
// encoder.
//
// Everything but notifyTargets (subscriptions, encoders, the stages, the save file) has no lock
// and is used on "engineMainQ" only.

#include "engine/audio/AudioEntity.hpp"
#include "engine/audio/IAudioCapturedNotification.hpp"
#include "engine/audio/IAudioHost.hpp"
#include "engine/audio/ICaptureEncoder.hpp"
#include "engine/dsp/Vad.hpp"
#include "shared/config/EnginePolicyAudio.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class ReferencedBuffer;

class AudioInput : public AudioEntity, public ReferenceCountedObject {
public:
    static constexpr const char* logTag = "AudioInput";

    AudioInput();
    ~AudioInput() override;

    void setEngine(IAudioHost* engine) { engine_ = engine; }
    IAudioHost* getEngine() const { return engine_; }
    // The engine takes a reference for the input and drops it when it releases the input.
    void setVad(AudioUtils::Vad* vad) { vad_ = RefPtr<AudioUtils::Vad>(vad); }
    AudioUtils::Vad* getVad() const { return vad_.get(); }

    // Returns the number of targets over all encoders. added is false for a target already
    // subscribed; failed is true when no encoder could be made for its codec.
    std::int64_t registerNotificationTarget(IAudioCapturedNotification* target, bool* added, bool* failed);
    std::int64_t unregisterNotificationTarget(IAudioCapturedNotification* target, bool* removed);
    void unregisterAllNotificationTargets();
    const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() const;

    // The input part of start: denoiser and format converter as configured. Microphones call it
    // first in their own start, and stop last in their own stop.
    bool start() override;
    void stop() override;

    // Any thread: queues a copy of the block for the capture chain. A block is dropped silently
    // when no pooled buffer is free or the queue refuses it.
    void notifyTargets(const std::int16_t* samples, std::size_t count);

    std::size_t encoderCount() const { return subscriptions_.size(); }
    std::int64_t subscriptionCount() const { return subscriptionCount_; }

protected:
    IAudioHost* engine_ = nullptr;

private:
    struct Subscription {
        std::uint32_t codecType = 0;
        int framingMs = 0;
        int blockCount = 0;
        std::unique_ptr<ICaptureEncoder> encoder;
        std::vector<IAudioCapturedNotification*> targets;
    };

    void runCaptureChain(ReferencedBuffer& buffer);
    void dropSubscription(std::size_t index);

    std::vector<std::unique_ptr<Subscription>> subscriptions_;
    std::int64_t subscriptionCount_ = 0;
    unsigned char frameBuffer_[ICaptureEncoder::kMaxPayloadBytes] = {};
    RefPtr<AudioUtils::Vad> vad_;
    // While the chain runs, a target that unsubscribes from its callback must not destroy the
    // encoder the chain is using: the entry leaves the list at once, its encoder lives until the
    // chain has finished.
    bool chainRunning_ = false;
    std::vector<std::unique_ptr<Subscription>> retired_;
};
