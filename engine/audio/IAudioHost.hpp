#pragma once

// What audio entities need of the engine that owns them: its settings, the queue their capture
// chains and mixes run on, pooled sample buffers, the core timers that pace file and virtual
// devices, encoders for a capture chain, and subscriptions to a microphone. The engine implements
// it; an entity without one works alone (default settings, no queue, no timers).

#include "engine/audio/ICaptureEncoder.hpp"
#include "shared/config/EnginePolicy.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

class AudioInput;
class IAudioCapturedNotification;
class IHighResTimerNotification;
class IHighResTimerTicks;
class ReferencedBuffer;
class TaskExecutor;

class IAudioHost {
public:
    virtual ~IAudioHost() = default;

    virtual const ConfigurationObjects::EnginePolicy& getPolicy() const = 0;
    // "engineMainQ"; null once the engine is cleaned up.
    virtual TaskExecutor* getMainQueue() const = 0;
    // A pooled buffer holding a copy of the samples; null when the pool refuses.
    virtual ReferencedBuffer* allocateAudioBuffer(const std::int16_t* samples, std::size_t count) = 0;
    // The registrant's ticks every periodNs on "engineMainQ", until it unregisters; the
    // registration holds a reference on it.
    virtual void registerHighResTimerNotification(IHighResTimerNotification* registrant, std::uint64_t periodNs) = 0;
    // As above, but holding no reference: the registrant unregisters before it goes.
    virtual void registerHighResTimerTicks(IHighResTimerTicks* registrant, std::uint64_t periodNs) = 0;
    virtual void unregisterHighResTimerNotification(IHighResTimerTicks* registrant, std::uint64_t periodNs) = 0;
    // An encoder of the codec table's key; null when there is none for it.
    virtual std::unique_ptr<ICaptureEncoder> createCaptureEncoder(int codecKey, bool dtx) = 0;
    // The codec table's key of a codec type; below 1 when there is none.
    virtual int codecKeyForType(int codecType) = 0;
    virtual bool subscribeToAudioInput(AudioInput* microphone, IAudioCapturedNotification* target) = 0;
    virtual void unsubscribeFromAudioInput(AudioInput* microphone, IAudioCapturedNotification* target) = 0;
};
