// A disk that takes SLOW_SYNC_MS milliseconds for every fsync and fdatasync of the process it is
// preloaded into, as a disk busy with other work does: run-flood-groups.sh puts orld on it to see
// what waits for the disk under a flood, which an idle test machine's disk never shows.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static void waitForTheDisk(void)
{
    const char* value = getenv("SLOW_SYNC_MS");
    const long ms = value != NULL ? atol(value) : 0;
    if (ms <= 0)
        return;
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {}
}

int fsync(int fd)
{
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    waitForTheDisk();
    return real(fd);
}

int fdatasync(int fd)
{
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    waitForTheDisk();
    return real(fd);
}
