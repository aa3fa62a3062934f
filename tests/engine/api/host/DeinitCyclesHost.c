/* A host program in plain C, linked to libostrel.so alone, that ends the library with
 * ostrelWin32LibraryDeinit alone, never calling ostrelShutdown first: the deinit must release the
 * engine, the queues and every thread of the library, whatever state it finds.
 *
 * First the cycles alone: initialise, start, deinit; then the process has its main thread only,
 * and after ostrelWin32LibraryInit the next ostrelInitialize succeeds. Then the same cycles while
 * twelve threads call the store, recording, crypto, logging and device functions without pause:
 * every deinit must finish (a call refused while it runs counts for nothing it waits for). A cycle
 * that has not finished after two minutes, far beyond any machine's slowness, is taken as hung.
 * Optional argument: the number of cycles of each part (200). Exit status 0 on success; every
 * failed check is printed. */
#define _XOPEN_SOURCE 700

#include <dirent.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "HostCheck.h"
#include "ostrel.h"

enum { callerCount = 12, kindCount = 6 };

static char directory[] = "/tmp/ostrel-deinit-XXXXXX";
static char recordingPath[256];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long calls[kindCount];
static long cyclesFinished = 0;

static void counted(int kind)
{
    pthread_mutex_lock(&lock);
    ++calls[kind];
    pthread_mutex_unlock(&lock);
}

static void sleepMs(long ms)
{
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}

static int idleAudioDevice(uint16_t deviceId, uint16_t instanceId, int operation, int reserved)
{
    (void)deviceId;
    (void)instanceId;
    (void)operation;
    (void)reserved;
    return 0;
}

/* Each kind of caller makes one round of its calls; whatever they answer, they must return. */
static void callOnce(int kind)
{
    static const uint8_t plain[16] = {1, 2, 3};
    uint8_t sealed[64];
    int device;
    switch (kind) {
    case 0:
        CHECK(ostrelGetRiffDescriptor(recordingPath) != NULL);
        break;
    case 1:
        CHECK(ostrelGetCertStoreDescriptor() != NULL);
        break;
    case 2:
        ostrelSetCertStoreCertificatePem("deinit-cycles", certificatePem, keyPem, "cycles");
        ostrelDeleteCertStoreCertificate("deinit-cycles");
        break;
    case 3:
        ostrelVerifyRiff(recordingPath);
        ostrelEncrypt(plain, sizeof(plain), sealed, "00112233445566778899AABBCCDDEEFF");
        break;
    case 4:
        ostrelLogMsg(4, "host", "a line from a caller");
        CHECK(ostrelGetAudioDevices() != NULL);
        break;
    default:
        device = ostrelAudioDeviceRegister("{\"samplingRate\":8000,\"channels\":1,\"direction\":1}", idleAudioDevice);
        if (device > 0)
            ostrelAudioDeviceUnregister(device);
        break;
    }
    counted(kind);
}

static void* caller(void* argument)
{
    const int kind = (int)(intptr_t)argument % kindCount;
    while (!isDone())
        callOnce(kind);
    return NULL;
}

/* Gives up on the whole program when no cycle has finished for two minutes. */
static void* hangGuard(void* argument)
{
    long seen = -1;
    int quietSeconds = 0;
    (void)argument;
    while (!isDone()) {
        long now;
        sleepMs(1000);
        pthread_mutex_lock(&lock);
        now = cyclesFinished;
        pthread_mutex_unlock(&lock);
        quietSeconds = now == seen ? quietSeconds + 1 : 0;
        seen = now;
        if (quietSeconds >= 120) {
            fprintf(stderr, "gave up: cycle %ld has not finished in two minutes\n", now);
            fflush(stderr);
            _exit(1);
        }
    }
    return NULL;
}

static int threadCount(void)
{
    DIR* tasks = opendir("/proc/self/task");
    struct dirent* entry;
    int count = 0;
    if (tasks == NULL)
        return -1;
    while ((entry = readdir(tasks)) != NULL) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(tasks);
    return count;
}

/* One cycle: the library set up, initialised and started, then released by the deinit alone. */
static void cycle(const char* policy, int alone, int number)
{
    const int initialized = ostrelInitialize(policy, "{}", NULL);
    if (initialized != 0)
        fprintf(stderr, "cycle %d: ostrelInitialize answered %d\n", number, initialized);
    CHECK(initialized == 0);
    CHECK(ostrelStart() == 0);
    CHECK(ostrelWin32LibraryDeinit() == 1);
    if (alone) {
        const int threads = threadCount();
        if (threads != 1)
            fprintf(stderr, "cycle %d: %d threads after the deinit\n", number, threads);
        CHECK(threads == 1);
    }
    CHECK(ostrelWin32LibraryInit() == true);
    pthread_mutex_lock(&lock);
    ++cyclesFinished;
    pthread_mutex_unlock(&lock);
}

int main(int argc, char** argv)
{
    const int cycles = argc > 1 ? atoi(argv[1]) : 200;
    pthread_t callers[callerCount];
    pthread_t guard;
    char policy[1024];
    int number;
    int i;

    if (!setUpQuietFolder(directory, recordingPath, sizeof(recordingPath)))
        return 2;
    snprintf(policy, sizeof(policy),
             "{\"dataDirectory\":\"%s/data\",\"networking\":{\"defaultNic\":\"lo\"},"
             "\"internals\":{\"watchdog\":{\"enabled\":false}},"
             "\"audio\":{\"hardwareEnabled\":false,\"internalRate\":8000,\"internalChannels\":1},"
             "\"database\":{\"type\":0},\"timelines\":{\"enabled\":false},"
             "\"security\":{\"certificate\":{\"certificate\":\"host\",\"key\":\"host\"}}}",
             directory);

    /* Alone, the main thread is the only thread of ours: every other one is the library's. A hang
     * here is left to the test's time limit. */
    for (number = 0; number < cycles; ++number)
        cycle(policy, 1, number);

    CHECK(pthread_create(&guard, NULL, hangGuard, NULL) == 0);
    for (i = 0; i < callerCount; ++i)
        CHECK(pthread_create(&callers[i], NULL, caller, (void*)(intptr_t)i) == 0);
    for (number = 0; number < cycles; ++number)
        cycle(policy, 0, number);
    stopCallers();
    for (i = 0; i < callerCount; ++i)
        pthread_join(callers[i], NULL);
    pthread_join(guard, NULL);
    /* Every kind of caller got through while the library went up and down. */
    for (i = 0; i < kindCount; ++i)
        CHECK(calls[i] > 0);
    CHECK(ostrelWin32LibraryDeinit() == 1);

    return finish(directory);
}
