/* A minimal host of the Ostrel engine: starts the engine, creates one multicast audio group, joins
 * it and waits for one transmission to be heard on it, then stops cleanly.
 *
 *   minimal_host <data directory> <certificate> <key> [group address] [port] [seconds to wait]
 *
 * The certificate and key (PEM files) are the engine's identity, which every engine needs.
 *
 * Prints "joined example" once the group listens, "transmission on example ended" each time a
 * transmission has been received whole, and "<n> transmission(s) heard" before it exits. Exit
 * status 0 when a transmission was heard, 1 otherwise.
 *
 * Build: cc minimal_host.c $(pkg-config --cflags --libs ostrel) -lpthread */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <ostrel.h>

/* Every callback runs on the engine's one notification thread; the main thread waits on this. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int engineStarted, engineStopped, groupFailed, transmissionsHeard;

static void signalState(int* flag)
{
    pthread_mutex_lock(&lock);
    ++*flag;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* Waits until *flag is set or seconds pass; returns the flag. */
static int waitFor(const int* flag, int seconds)
{
    struct timespec until;
    int value;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    pthread_mutex_lock(&lock);
    while (*flag == 0 && groupFailed == 0) {
        if (pthread_cond_timedwait(&changed, &lock, &until) != 0)
            break;
    }
    value = *flag;
    pthread_mutex_unlock(&lock);
    return value;
}

static void onEngineStarted(const char* payload)
{
    (void)payload;
    signalState(&engineStarted);
}

static void onEngineStopped(const char* payload)
{
    (void)payload;
    signalState(&engineStopped);
}

/* Requests may be made from a callback: they are queued and return at once. */
static void onGroupCreated(const char* id, const char* extra)
{
    (void)extra;
    if (ostrelJoinGroup(id) != 0)
        signalState(&groupFailed);
}

static void onGroupFailed(const char* id, const char* extra)
{
    fprintf(stderr, "group %s failed: %s\n", id, extra != NULL ? extra : "");
    signalState(&groupFailed);
}

static void onGroupJoined(const char* id, const char* extra)
{
    (void)extra;
    printf("joined %s\n", id);
    fflush(stdout);
}

/* The end of a talk spurt heard on the group (its start is onGroupRxStarted). */
static void onGroupRxEnded(const char* id, const char* extra)
{
    (void)extra;
    printf("transmission on %s ended\n", id);
    fflush(stdout);
    signalState(&transmissionsHeard);
}

int main(int argc, char** argv)
{
    const char* address = argc > 4 ? argv[4] : "239.255.77.1";
    const int port = argc > 5 ? atoi(argv[5]) : 47000;
    const int seconds = argc > 6 ? atoi(argv[6]) : 60;
    char policy[2048];
    char group[512];
    OstrelEventCallbacks callbacks;
    int heard;

    if (argc < 4 || port < 1 || port > 65535 || seconds < 1) {
        fprintf(stderr, "usage: %s <data directory> <certificate> <key> [group address] [port] [seconds]\n", argv[0]);
        return 2;
    }
    /* "@file://" makes the engine read the PEM files itself; this host records nothing, so the
     * timelines are off and the database stays in memory. */
    snprintf(policy, sizeof(policy),
             "{\"dataDirectory\":\"%s\",\"networking\":{\"defaultNic\":\"lo\"},"
             "\"database\":{\"type\":0},\"timelines\":{\"enabled\":false},"
             "\"security\":{\"certificate\":{\"certificate\":\"@file://%s\",\"key\":\"@file://%s\"}}}",
             argv[1], argv[2], argv[3]);
    /* G.711 as the codec it would send with; no microphone or speaker, since it only listens. */
    snprintf(group, sizeof(group),
             "{\"id\":\"example\",\"type\":1,\"name\":\"Example group\","
             "\"rx\":{\"address\":\"%s\",\"port\":%d},\"tx\":{\"address\":\"%s\",\"port\":%d},"
             "\"txAudio\":{\"encoder\":1},\"audio\":{\"enabled\":false}}",
             address, port, address, port);

    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.onEngineStarted = onEngineStarted;
    callbacks.onEngineStopped = onEngineStopped;
    callbacks.onGroupCreated = onGroupCreated;
    callbacks.onGroupCreateFailed = onGroupFailed;
    callbacks.onGroupJoined = onGroupJoined;
    callbacks.onGroupJoinFailed = onGroupFailed;
    callbacks.onGroupRxEnded = onGroupRxEnded;

    ostrelRegisterEventCallbacks(&callbacks);
    if (ostrelInitialize(policy, "{}", NULL) != 0 || ostrelStart() != 0 || !waitFor(&engineStarted, 30)) {
        fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    if (ostrelCreateGroup(group) != 0)
        fprintf(stderr, "the group could not be created\n");
    else
        waitFor(&transmissionsHeard, seconds);

    pthread_mutex_lock(&lock);
    heard = transmissionsHeard;
    pthread_mutex_unlock(&lock);

    /* Leaving and deleting the groups is part of the stop. */
    if (ostrelStop() == 0)
        waitFor(&engineStopped, 30);
    ostrelShutdown();
    printf("%d transmission(s) heard\n", heard);
    return heard > 0 ? 0 : 1;
}
