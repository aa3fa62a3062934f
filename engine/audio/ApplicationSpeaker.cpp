#include "engine/audio/ApplicationSpeaker.hpp"

#include "shared/logging/Logger.hpp"

#include <optional>

ApplicationSpeaker::~ApplicationSpeaker()
{
    getLogger()->d(logTag, "stop %d", getDeviceId());
    running_ = false;
    if (deviceCtlFunc_ != nullptr) {
        control(4);
        if (getDeviceId() > 0 && getInstanceId() > 0)
            control(2);
    }
}

void ApplicationSpeaker::setDeviceCtlFunc(DeviceCtlFunc function, RefPtr<CallGate> gate)
{
    getLogger()->d(logTag, "setDeviceCtlFunc");
    deviceCtlFunc_ = function;
    gate_ = std::move(gate);
}

int ApplicationSpeaker::control(int operation)
{
    std::optional<CallGate::Pass> pass;
    if (gate_) {
        pass.emplace(*gate_);
        if (!*pass)
            return -1; // unregistered: never called again
    }
    return deviceCtlFunc_(static_cast<std::int16_t>(getDeviceId()), static_cast<std::int16_t>(getInstanceId()),
                          operation, 0);
}

void ApplicationSpeaker::wakeReaders()
{
    // A reader checks the generation under readLock_ before it sleeps: taking it here means it
    // either saw the new generation or is already asleep and gets the notification.
    {
        const std::lock_guard<std::mutex> lock(readLock_);
    }
    readDone_.notify_all();
}

bool ApplicationSpeaker::startDevice()
{
    // Sources come and go under a running speaker (each talker's transmission adds one): a start
    // here would move the poll generation on and drop the poll a host read is waiting for.
    if (running_)
        return true;
    getLogger()->d(logTag, "start %d", getDeviceId());
    if (deviceCtlFunc_ == nullptr)
        return false;
    start();
    running_ = true;
    setStarting(false);
    wakeReaders();
    return control(3) == 0;
}

void ApplicationSpeaker::stopDevice()
{
    getLogger()->d(logTag, "stop %d", getDeviceId());
    running_ = false;
    // A read waiting now returns 0 and its host buffer is the host's again: its poll must not run.
    endPollGeneration();
    wakeReaders();
    if (deviceCtlFunc_ != nullptr)
        control(4);
}

void ApplicationSpeaker::onAudioPolled(std::size_t count, std::uint64_t value1, std::uint64_t)
{
    auto* read = reinterpret_cast<PendingRead*>(static_cast<std::uintptr_t>(value1));
    if (read == nullptr)
        return;
    {
        const std::lock_guard<std::mutex> lock(readLock_);
        read->polled = count;
        read->done = true;
    }
    // Every reader wakes and looks at its own read: there is no telling them apart here.
    readDone_.notify_all();
}

int ApplicationSpeaker::readBuffer(std::int16_t* destination, std::size_t count)
{
    // The starting flag belongs to "engineMainQ"; running is set by the same start, before it returns.
    if (!running_ || getDeviceFaultTime() != 0)
        return 0;
    PendingRead read;
    const std::uint64_t generation =
        pollIntoV2(destination, count, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&read)));
    std::unique_lock<std::mutex> lock(readLock_);
    // Once the generation is over its poll never runs (a poll running then has finished), so
    // neither read nor destination is written after the wait ends without it.
    readDone_.wait(lock, [&] { return read.done || !isPollGenerationLive(generation); });
    if (read.done && running_)
        return static_cast<int>(read.polled);
    return 0;
}
