/* A host program in plain C, linked to libostrel.so alone: drives the library through its whole
 * life as a host would and checks the result codes and the two lifecycle events. Exit status 0 on
 * success; every failed check is printed. */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ostrel.h"

/* A throwaway self-signed certificate and its key, made for this test only. */
static const char* const certificatePem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBjjCCATOgAwIBAgIUCMhHvlpyHxch3SVOMvsZt7ibxvwwCgYIKoZIzj0EAwIw\n"
    "GzEZMBcGA1UEAwwQb3N0cmVsLWhvc3QtdGVzdDAgFw0yNjEyMTQxMDAzNThaGA8y\n"
    "MTI2MTEyMDEwMDM1OFowGzEZMBcGA1UEAwwQb3N0cmVsLWhvc3QtdGVzdDBZMBMG\n"
    "ByqGSM49AgEGCCqGSM49AwEHA0IABD6lBNYk0OwUVVM+LXwDfpMirKCU1t+avmhr\n"
    "qA+yXhaefBsYlfepvGgZZS/MXeUXE6Oho5b6U4f+FI5KBrmpyeijUzBRMB0GA1Ud\n"
    "DgQWBBRmpcRkwDdpllvnGV6aK3nt/JxaWzAfBgNVHSMEGDAWgBRmpcRkwDdpllvn\n"
    "GV6aK3nt/JxaWzAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQCr\n"
    "HX9LL5ko9a2wsTdY/5ce71Pp/clhIrsr6Srrj0R8sAIhALL96vY8oFNeo/N/DaAG\n"
    "27eMZheHc8QyjwJxPeh4/Mql\n"
    "-----END CERTIFICATE-----\n";
static const char* const keyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgRoFmeKsYP3eOSzMV\n"
    "+oPwHzNMLB/ftcATUKKh0vA2v1ShRANCAAQ+pQTWJNDsFFVTPi18A36TIqyglNbf\n"
    "mr5oa6gPsl4WnnwbGJX3qbxoGWUvzF3lFxOjoaOW+lOH/hSOSga5qcno\n"
    "-----END PRIVATE KEY-----\n";

static int failures = 0;

#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);  \
            ++failures;                                                                \
        }                                                                              \
    } while (0)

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

static int writeFile(const char* path, const char* text)
{
    FILE* file = fopen(path, "w");
    if (file == NULL)
        return 0;
    fputs(text, file);
    return fclose(file) == 0;
}

static int removeEntry(const char* path, const struct stat* info, int flag, struct FTW* ftw)
{
    (void)info;
    (void)flag;
    (void)ftw;
    return remove(path);
}

int main(void)
{
    char directory[] = "/tmp/ostrel-host-XXXXXX";
    char certificatePath[256];
    char keyPath[256];
    char policy[2048];
    OstrelEventCallbacks callbacks;

    if (mkdtemp(directory) == NULL) {
        perror("mkdtemp");
        return 2;
    }
    snprintf(certificatePath, sizeof(certificatePath), "%s/identity.pem", directory);
    snprintf(keyPath, sizeof(keyPath), "%s/identity.key", directory);
    CHECK(writeFile(certificatePath, certificatePem));
    CHECK(writeFile(keyPath, keyPem));
    snprintf(policy, sizeof(policy),
             "{\"dataDirectory\":\"%s/data\",\"networking\":{\"defaultNic\":\"lo\"},"
             "\"internals\":{\"watchdog\":{\"enabled\":false}},"
             "\"security\":{\"certificate\":{\"certificate\":\"@%s\",\"key\":\"@%s\"}}}",
             directory, certificatePath, keyPath);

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

    nftw(directory, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (failures != 0)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}
