/*
 * Writes whole buffers to a descriptor and commits them to storage, repeating calls that a signal
 * interrupted.
 */
#include "shared/platform/ConsoleOutput.hpp"

#include <cerrno>

#include <unistd.h>

bool platformWriteAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Nothing was written and no error given; trying again could loop forever.
        if (n == 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void platformCommitFd(int fd)
{
    while (::fsync(fd) != 0 && errno == EINTR) {}
}
