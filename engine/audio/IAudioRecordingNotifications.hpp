// What a file recording reports to (the engine): started, failed, ended, each with the recording's
// id and a JSON text. Called from the recording's threads: implementations copy and return.
//
// The operations keep a fixed order; new ones go at the end.
#pragma once

class IAudioRecordingNotifications {
public:
    virtual ~IAudioRecordingNotifications() = default;

    virtual void onAudioRecordingStarted(const char* id, const char* json) = 0;
    virtual void onAudioRecordingFailed(const char* id, const char* json) = 0;
    virtual void onAudioRecordingEnded(const char* id, const char* json) = 0;
};
