#include "engine/audio/ApplicationSpeaker.hpp"

#include "shared/logging/Logger.hpp"

ApplicationSpeaker::~ApplicationSpeaker()
{
    getLogger()->d(logTag, "stop %d", getDeviceId());
    running_ = false;
    pollDone_.notify();
    if (deviceCtlFunc_ != nullptr) {
        control(4);
        if (getDeviceId() > 0 && getInstanceId() > 0)
            control(2);
    }
}

void ApplicationSpeaker::setDeviceCtlFunc(Engine::DeviceCtlFunc function)
{
    getLogger()->d(logTag, "setDeviceCtlFunc");
    deviceCtlFunc_ = function;
}

int ApplicationSpeaker::control(int operation)
{
    return deviceCtlFunc_(static_cast<std::int16_t>(getDeviceId()), static_cast<std::int16_t>(getInstanceId()),
                          operation, 0);
}

bool ApplicationSpeaker::startDevice()
{
    getLogger()->d(logTag, "start %d", getDeviceId());
    if (deviceCtlFunc_ == nullptr)
        return false;
    start();
    running_ = true;
    setStarting(false);
    return control(3) == 0;
}

void ApplicationSpeaker::stopDevice()
{
    getLogger()->d(logTag, "stop %d", getDeviceId());
    running_ = false;
    // A read waiting now returns 0 and its host buffer is the host's again: its poll must not run.
    endPollGeneration();
    pollDone_.notify();
    if (deviceCtlFunc_ != nullptr)
        control(4);
}

void ApplicationSpeaker::onAudioPolled(std::size_t count, std::uint64_t, std::uint64_t)
{
    polledCount_ = count;
    pollDone_.notify();
}

int ApplicationSpeaker::readBuffer(std::int16_t* destination, std::size_t count)
{
    pollDone_.reset();
    // The starting flag belongs to "engineMainQ"; running is set by the same start, before it returns.
    if (!running_ || getDeviceFaultTime() != 0)
        return 0;
    polledCount_ = 0;
    pollIntoV2(destination, count);
    pollDone_.wait();
    if (running_)
        return static_cast<int>(polledCount_.load());
    polledCount_ = 0;
    return 0;
}
