/*
 * Maps a notification code to its enumerator's name; the result is a string literal, so callers
 * must not free it.
 */
#include "engine/audio/IAudioEntityNotification.hpp"

const char* IAudioEntityNotification::codeName(int code)
{
    switch (code) {
    case neNone:
        return "neNone";
    case neStartFailed:
        return "neStartFailed";
    case neStarted:
        return "neStarted";
    case neStopped:
        return "neStopped";
    case nePlaybackCompleted:
        return "nePlaybackCompleted";
    default:
        return "neUnknown";
    }
}
