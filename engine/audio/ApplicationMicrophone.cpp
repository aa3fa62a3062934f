/*
 * Passes host-written PCM into the capture chain and steers the host's device instance through one
 * callback. start and stop combine the AudioInput step with a control call, and every control call
 * goes through the gate when one is set. writeBuffer converts only when a converter is attached,
 * and may split one host block into several notifyTargets calls.
 */
#include "engine/audio/ApplicationMicrophone.hpp"

#include "engine/dsp/AudioUtils.hpp"
#include "shared/logging/Logger.hpp"

#include <algorithm>
#include <optional>

ApplicationMicrophone::~ApplicationMicrophone()
{
    getLogger()->d(logTag, "stop %d", getDeviceId());
    AudioInput::stop();
    if (deviceCtlFunc_ != nullptr) {
        // The instance gets the same operation that stop() sends before operation 2, which is sent
        // only when both ids are positive.
        control(4);
        if (getDeviceId() > 0 && getInstanceId() > 0)
            control(2);
    }
}

void ApplicationMicrophone::setDeviceCtlFunc(DeviceCtlFunc function, RefPtr<CallGate> gate)
{
    getLogger()->d(logTag, "setDeviceCtlFunc");
    deviceCtlFunc_ = function;
    gate_ = std::move(gate);
}

int ApplicationMicrophone::control(int operation)
{
    // Declared outside the if so that the pass is held until the host function has returned.
    // Callers check deviceCtlFunc_ for null first; the -1 of a closed gate makes start() report
    // failure.
    std::optional<CallGate::Pass> pass;
    if (gate_) {
        pass.emplace(*gate_);
        if (!*pass)
            return -1; // unregistered: never called again
    }
    return deviceCtlFunc_(static_cast<std::int16_t>(getDeviceId()), static_cast<std::int16_t>(getInstanceId()),
                          operation, 0);
}

bool ApplicationMicrophone::start()
{
    getLogger()->d(logTag, "start %d", getDeviceId());
    if (deviceCtlFunc_ == nullptr || !AudioInput::start())
        return false;
    return control(3) == 0;
}

void ApplicationMicrophone::stop()
{
    getLogger()->d(logTag, "stop %d", getDeviceId());
    AudioInput::stop();
    if (deviceCtlFunc_ != nullptr)
        control(4);
}

void ApplicationMicrophone::writeBuffer(const std::int16_t* samples, std::size_t count)
{
    if (samples == nullptr || count == 0)
        return;
    AudioUtils::Resampler* converter = resampler();
    if (converter == nullptr) {
        notifyTargets(samples, count);
        return;
    }
    // The converter's output holds two device buffers' worth; a host block may be far longer, so
    // it is converted a device buffer at a time (whole frames) instead of losing its tail.
    const std::int64_t bufferMs = getBufferMs() > 0 ? getBufferMs() : defaultBufferMs();
    const std::size_t frame = static_cast<std::size_t>(std::max(1, getChannels()));
    // Dividing and multiplying by the frame rounds down to whole frames: 4801 samples at 2
    // channels become 4800. A block of 10000 samples then goes out as 4800, 4800 and 400.
    std::size_t slice = AudioUtils::msToSamples(getSamplingRate(), getChannels(), bufferMs) / frame * frame;
    // A slice of 0 would never advance the loop below.
    if (slice == 0)
        slice = frame;
    for (std::size_t offset = 0; offset < count; offset += slice) {
        const std::size_t n = std::min(slice, count - offset);
        const std::size_t converted = converter->process(samples + offset, n, resamplerOutput(), resamplerOutputSize());
        if (converted > 0)
            notifyTargets(resamplerOutput(), converted);
    }
}
