/*
 * Wraps a POSIX named semaphore, with a null handle standing for closed, which post and waitWhile
 * check before use. Waiting is a loop of short timed waits, so a cleared running flag is noticed
 * within about one step without any post. Nothing locks the handle, so open and close must not run
 * while another thread uses the object.
 */
#include "shared/platform/NamedSemaphore.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

namespace {

// The system's names are a single path component after '/'.
std::string systemName(const std::string& name)
{
    return "/" + name;
}

} // namespace

NamedSemaphore::~NamedSemaphore()
{
    close();
}

int NamedSemaphore::open(const std::string& name)
{
    close();
    // A semaphore that exists already keeps its count and mode; 0600 and 0 only apply to a new
    // one.
    sem_t* semaphore = sem_open(systemName(name).c_str(), O_CREAT, 0600, 0);
    if (semaphore == SEM_FAILED) {
        return errno != 0 ? errno : EINVAL;
    }
    handle = semaphore;
    return 0;
}

bool NamedSemaphore::post()
{
    return handle != nullptr && sem_post(static_cast<sem_t*>(handle)) == 0;
}

void NamedSemaphore::close()
{
    if (handle != nullptr) {
        sem_close(static_cast<sem_t*>(handle));
        handle = nullptr;
    }
}

int NamedSemaphore::waitWhile(const std::atomic<bool>& running, int pollMs)
{
    if (handle == nullptr) {
        return waitFailed;
    }
    auto* semaphore = static_cast<sem_t*>(handle);
    const long stepNs = static_cast<long>(pollMs > 0 ? pollMs : 1) * 1000000L;
    while (running) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += stepNs / 1000000000L;
        deadline.tv_nsec += stepNs % 1000000000L;
        // Nanoseconds must stay below a second: 950 ms plus a 100 ms step becomes one second more
        // and 50 ms.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        if (sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline) == 0) {
            if (!running) {
                // Not ours to consume any more: the next listener on the name gets it.
                sem_post(semaphore);
                return waitStopped;
            }
            return waitSignalled;
        }
        // A timeout or an interrupting signal only leads back to the running check.
        if (errno != ETIMEDOUT && errno != EINTR) {
            return waitFailed;
        }
    }
    return waitStopped;
}

bool NamedSemaphore::unlink(const std::string& name)
{
    return sem_unlink(systemName(name).c_str()) == 0;
}
