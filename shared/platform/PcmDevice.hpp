// A PCM stream of the system's sound layer (ALSA), shaped for the wave devices' threads: open one
// direction with a period size and count, move interleaved 16-bit frames, and wait for the device
// or for a stop request from another thread. Tests replace it to make any step fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class PcmDevice {
public:
    struct Settings {
        std::string name; // the sound layer's device name ("default", "plughw:0,0")
        bool capture = false;
        unsigned rate = 16000;
        unsigned channels = 2;
        std::size_t periodFrames = 800;
        unsigned periods = 3;
    };

    virtual ~PcmDevice() = default;

    // Opens without blocking (a busy device fails at once) and applies the settings. 0 or a
    // negative error number.
    virtual int open(const Settings& settings) = 0;
    // Starts a capture stream.
    virtual int start() = 0;
    // Frames moved (possibly fewer than asked), or a negative error number (-EAGAIN: not now).
    virtual long write(const std::int16_t* samples, std::size_t frames) = 0;
    virtual long read(std::int16_t* samples, std::size_t frames) = 0;
    // After -EPIPE (underrun or overrun) or -ESTRPIPE (suspended): 0 when the stream runs again.
    virtual int recover(int error) = 0;
    // Waits until the stream can move a period, a stop was requested, or timeoutMs passed (-1: no
    // limit; 0 with a timeout of 0 only polls). 1 ready, 0 stop requested or timed out, negative
    // on an error.
    virtual int wait(int timeoutMs) = 0;
    // Sleeps for up to ms, less when a stop is requested. The null and file devices keep no time,
    // so the device threads pace themselves with it.
    virtual void pause(int ms) = 0;
    // Any thread: wakes wait() and every later wait() returns 0 until the device is reopened.
    virtual void requestStop() = 0;
    virtual bool stopRequested() = 0;
    virtual void close() = 0;

    // The ALSA implementation. Its library messages go to the debug log, never to stderr.
    static std::unique_ptr<PcmDevice> create();
    // The sound layer's text for an error number.
    static std::string errorText(int error);
};
