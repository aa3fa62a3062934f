/*
 * Wraps a pthread mutex, asking for the adaptive type where the platform's headers offer it and
 * keeping the default type elsewhere.
 */
#include "shared/platform/AdaptiveMutex.hpp"

#include <cerrno>
#include <system_error>

AdaptiveMutex::AdaptiveMutex()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

AdaptiveMutex::~AdaptiveMutex()
{
    pthread_mutex_destroy(&mutex);
}

// An error is thrown, so a caller that gets past this call holds the mutex.
void AdaptiveMutex::lock()
{
    const int result = pthread_mutex_lock(&mutex);
    if (result != 0)
        throw std::system_error(result, std::generic_category(), "AdaptiveMutex::lock");
}

bool AdaptiveMutex::try_lock()
{
    return pthread_mutex_trylock(&mutex) == 0;
}

void AdaptiveMutex::unlock()
{
    pthread_mutex_unlock(&mutex);
}
