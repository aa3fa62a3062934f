/* A host program in plain C, linked to libostrel.so alone: drives the library through its whole
 * life as a host would and checks the result codes and the two lifecycle events. Exit status 0 on
 * success; every failed check is printed. */
#define _XOPEN_SOURCE 700

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "HostCheck.h"
#include "ostrel.h"

struct Seen {
    int count;
    pthread_t thread;
    char payload[64];
};

static pthread_mutex_t seenLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t seenChanged = PTHREAD_COND_INITIALIZER;
static struct Seen started;
static struct Seen stopped;

static void record(struct Seen* seen, const char* payload)
{
    pthread_mutex_lock(&seenLock);
    seen->count++;
    seen->thread = pthread_self();
    snprintf(seen->payload, sizeof(seen->payload), "%s", payload != NULL ? payload : "(null)");
    pthread_cond_broadcast(&seenChanged);
    pthread_mutex_unlock(&seenLock);
}

static void onEngineStarted(const char* payload)
{
    record(&started, payload);
}

static void onEngineStopped(const char* payload)
{
    record(&stopped, payload);
}

/* Waits up to 60 s (sanitizer runs are slow) for the event; 1 when it came. */
static int waitFor(struct Seen* seen)
{
    struct timespec until;
    int result;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 60;
    pthread_mutex_lock(&seenLock);
    while (seen->count == 0) {
        if (pthread_cond_timedwait(&seenChanged, &seenLock, &until) != 0)
            break;
    }
    result = seen->count > 0;
    pthread_mutex_unlock(&seenLock);
    return result;
}

int main(void)
{
    char directory[] = "/tmp/ostrel-host-XXXXXX";
    char policy[2048];
    OstrelEventCallbacks callbacks;

    if (mkdtemp(directory) == NULL) {
        perror("mkdtemp");
        return 2;
    }
    identityPolicy(policy, sizeof(policy), directory);

    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.onEngineStarted = onEngineStarted;
    callbacks.onEngineStopped = onEngineStopped;

    CHECK(ostrelWin32LibraryInit() == true);
    CHECK(ostrelRegisterEventCallbacks(&callbacks) == 0);
    CHECK(ostrelInitialize(policy, "{}", NULL) == 0);
    CHECK(ostrelStart() == 0);
    CHECK(waitFor(&started));
    CHECK(ostrelStop() == 0);
    CHECK(waitFor(&stopped));
    CHECK(ostrelShutdown() == 0);
    CHECK(ostrelWin32LibraryDeinit() == 1);

    pthread_mutex_lock(&seenLock);
    CHECK(started.count == 1);
    CHECK(stopped.count == 1);
    CHECK(strcmp(started.payload, "") == 0);
    CHECK(strcmp(stopped.payload, "") == 0);
    CHECK(pthread_equal(started.thread, stopped.thread));
    CHECK(!pthread_equal(started.thread, pthread_self()));
    pthread_mutex_unlock(&seenLock);

    return finish(directory);
}
