// One second of 8 kHz mono PCM between a writer that must never block on a slow reader and the
// reader that releases it frame by frame. A write that does not fit keeps the newest samples: a
// target that falls behind loses the oldest audio, never the latest.
//
// The ring carries its mutex but does not take it: the reader decides and reads under one hold
// (enough samples? then take them), so every operation expects the caller to hold lock().
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class SafeRingBuffer {
public:
    static constexpr std::size_t capacity = 8000;

    SafeRingBuffer() = default;
    SafeRingBuffer(const SafeRingBuffer&) = delete;
    SafeRingBuffer& operator=(const SafeRingBuffer&) = delete;

    std::mutex& lock() { return mutex; }

    // The rest below: the caller holds lock().
    // Copies n samples out; false (nothing changes) for a null destination, n of 0 or fewer held.
    bool read(std::int16_t* destination, std::size_t n);
    // Appends n samples; past the free room the oldest held samples go, and of a write larger than
    // the ring only its newest capacity samples stay.
    void write(const std::int16_t* samples, std::size_t n);
    void clear();
    std::size_t size() const { return count; }

private:
    std::mutex mutex;
    std::size_t readIndex = 0;
    std::size_t writeIndex = 0;
    std::size_t count = 0;
    std::int16_t samples[capacity] = {};
};
