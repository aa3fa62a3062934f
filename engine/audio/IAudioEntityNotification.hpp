#pragma once

// What a file microphone reports to the group that transmits from it.

class AudioEntity;

class IAudioEntityNotification {
public:
    enum Code : int {
        neNone = 0, // never sent
        neStartFailed = 1,
        neStarted = 2,
        neStopped = 3,
        nePlaybackCompleted = 4,
    };

    virtual ~IAudioEntityNotification() = default;
    virtual void onAudioEntityNotification(AudioEntity* entity, int code) = 0;

    // "neNone" .. "nePlaybackCompleted"; "neUnknown" for any other code.
    static const char* codeName(int code);
};
