/* A host program in plain C, linked to libostrel.so alone: four threads call the store, recording
 * and crypto functions without pause while the main thread takes the library through
 * ostrelInitialize, ostrelShutdown, ostrelWin32LibraryDeinit and ostrelWin32LibraryInit again and
 * again. Every cycle's ostrelInitialize must answer 0 and every other call one of its documented
 * answers; the sanitizers watch for the rest. Optional argument: the number of cycles (200).
 * Exit status 0 on success; every failed check is printed. */
#define _XOPEN_SOURCE 700

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "HostCheck.h"
#include "ostrel.h"

static char directory[] = "/tmp/ostrel-storm-XXXXXX";
static char recordingPath[256];
static int unexpected = 0;
static long calls[4];

static void unexpectedAnswer(const char* function, int answer)
{
    pthread_mutex_lock(&doneLock);
    if (unexpected++ < 10)
        fprintf(stderr, "%s answered %d\n", function, answer);
    pthread_mutex_unlock(&doneLock);
}

/* Puts an entry in the process's store, lists the store and deletes the entry. */
static void* storeCaller(void* argument)
{
    char id[32];
    (void)argument;
    snprintf(id, sizeof(id), "storm-%ld", (long)getpid());
    while (!isDone()) {
        int answer = ostrelSetCertStoreCertificatePem(id, certificatePem, keyPem, "storm -ca");
        if (answer != 0 && answer != -4)
            unexpectedAnswer("ostrelSetCertStoreCertificatePem", answer);
        if (ostrelGetCertStoreDescriptor() == NULL)
            unexpectedAnswer("ostrelGetCertStoreDescriptor", -99);
        answer = ostrelDeleteCertStoreCertificate(id);
        if (answer != 0 && answer != -4)
            unexpectedAnswer("ostrelDeleteCertStoreCertificate", answer);
        ++calls[0];
    }
    return NULL;
}

/* Checks a file that is no recording: the reader's error and the store's trust anchors. */
static void* verifyCaller(void* argument)
{
    (void)argument;
    while (!isDone()) {
        const int answer = ostrelVerifyRiff(recordingPath);
        if (answer != -4)
            unexpectedAnswer("ostrelVerifyRiff", answer);
        ++calls[1];
    }
    return NULL;
}

static void* describeCaller(void* argument)
{
    (void)argument;
    while (!isDone()) {
        const char* descriptor = ostrelGetRiffDescriptor(recordingPath);
        if (descriptor == NULL || strstr(descriptor, "\"verified\"") == NULL)
            unexpectedAnswer("ostrelGetRiffDescriptor", -99);
        ++calls[2];
    }
    return NULL;
}

static void* encryptCaller(void* argument)
{
    static const uint8_t plain[48] = {1, 2, 3};
    uint8_t sealed[sizeof(plain) + 32];
    (void)argument;
    while (!isDone()) {
        const int answer = ostrelEncrypt(plain, sizeof(plain), sealed, "00112233445566778899AABBCCDDEEFF");
        /* The IV and the padded text fill the whole output. */
        if (answer != (int)sizeof(sealed) && answer != -4)
            unexpectedAnswer("ostrelEncrypt", answer);
        ++calls[3];
    }
    return NULL;
}

int main(int argc, char** argv)
{
    void* (*const bodies[4])(void*) = {storeCaller, verifyCaller, describeCaller, encryptCaller};
    const int cycles = argc > 1 ? atoi(argv[1]) : 200;
    pthread_t threads[4];
    char policy[2048];
    int failedInitializations = 0;
    int cycle;
    int i;

    if (!setUpQuietFolder(directory, recordingPath, sizeof(recordingPath)))
        return 2;
    identityPolicy(policy, sizeof(policy), directory);

    CHECK(ostrelWin32LibraryInit() == true);
    for (i = 0; i < 4; ++i)
        CHECK(pthread_create(&threads[i], NULL, bodies[i], NULL) == 0);
    for (cycle = 0; cycle < cycles; ++cycle) {
        const int initialized = ostrelInitialize(policy, "{}", NULL);
        if (initialized != 0 && failedInitializations++ < 10)
            fprintf(stderr, "cycle %d: ostrelInitialize answered %d\n", cycle, initialized);
        CHECK(ostrelShutdown() == (initialized == 0 || initialized == -4 ? 0 : -2));
        CHECK(ostrelWin32LibraryDeinit() == 1);
        CHECK(ostrelWin32LibraryInit() == true);
    }
    stopCallers();
    for (i = 0; i < 4; ++i)
        pthread_join(threads[i], NULL);
    CHECK(failedInitializations == 0);
    CHECK(unexpected == 0);
    /* Every caller got through while the library went up and down. */
    for (i = 0; i < 4; ++i)
        CHECK(calls[i] > 0);
    CHECK(ostrelWin32LibraryDeinit() == 1);

    return finish(directory);
}
