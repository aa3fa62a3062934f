// A mutex that spins a little before it sleeps, for a lock that several busy threads take many
// thousand times a second and hold for well under a microsecond (a pool's free list): there a
// sleep and the wake-up that follows cost far more than the wait, and the thread that slept was
// the engine's main queue. Same use as std::mutex (lock_guard, unique_lock), no condition
// variables.
#pragma once

#include <pthread.h>

class AdaptiveMutex {
public:
    AdaptiveMutex();
    ~AdaptiveMutex();
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    pthread_mutex_t mutex;
};
