#pragma once

// A speaker the host plays itself: the host's thread asks for audio with readBuffer (through the
// engine's synchronous read export), which posts the mix to "engineMainQ" and waits for it. The
// host's device-control function starts and stops its device instance.
//
// Several host threads may read at once: each read waits for its own poll, which names the read
// in its pass-through value, and every read whose poll can no longer run (the speaker stopped or
// restarted) is woken as well, so a stop never leaves a reader behind.

#include "engine/audio/AudioOutput.hpp"
#include "engine/audio/DeviceCtlFunc.hpp"
#include "shared/tasks/CallGate.hpp"
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

class ApplicationSpeaker : public AudioOutput {
public:
    static constexpr const char* logTag = "ApplicationSpeaker";

    ApplicationSpeaker() = default;
    // Stops the instance and, when it has one, destroys it at the host.
    ~ApplicationSpeaker() override;

    // gate: closed when the host unregisters the device; from then on the function is not called.
    void setDeviceCtlFunc(DeviceCtlFunc function, RefPtr<CallGate> gate = RefPtr<CallGate>());
    // Does nothing while the speaker runs: a new first source must not restart it under a read.
    bool startDevice() override;
    void stopDevice() override;
    void onAudioPolled(std::size_t count, std::uint64_t value1, std::uint64_t value2) override;
    // Host thread: fills destination with count samples of speaker audio and returns how many it
    // holds; 0 at once when the speaker does not run, and 0 when it is stopped during the wait
    // (nothing is written into destination after that).
    int readBuffer(std::int16_t* destination, std::size_t count);

private:
    // One host read waiting for its poll; lives on the reader's stack.
    struct PendingRead {
        std::size_t polled = 0; // guarded by readLock_
        bool done = false; // guarded by readLock_
    };

    int control(int operation);
    // After the poll generation moved on: the readers whose poll will never run look again.
    void wakeReaders();

    DeviceCtlFunc deviceCtlFunc_ = nullptr;
    RefPtr<CallGate> gate_;
    std::mutex readLock_;
    std::condition_variable readDone_;
    std::atomic<bool> running_{false};
};
