/* What the C host programs share: a throwaway certificate and its key, a check that counts and
 * prints failures, the files and policy of a program's scratch folder and its removal, and the
 * flag that stops a program's caller threads. Included once by each program, after it has defined
 * _XOPEN_SOURCE; what not every program uses is inline, so that no program warns of it. */
#ifndef OSTREL_HOST_CHECK_H
#define OSTREL_HOST_CHECK_H

#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

/* A throwaway self-signed certificate and its key, made for this test only. */
static const char* const certificatePem = "-----BEGIN CERTIFICATE-----\n"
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
static const char* const keyPem = "-----BEGIN PRIVATE KEY-----\n"
                                  "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgRoFmeKsYP3eOSzMV\n"
                                  "+oPwHzNMLB/ftcATUKKh0vA2v1ShRANCAAQ+pQTWJNDsFFVTPi18A36TIqyglNbf\n"
                                  "mr5oa6gPsl4WnnwbGJX3qbxoGWUvzF3lFxOjoaOW+lOH/hSOSga5qcno\n"
                                  "-----END PRIVATE KEY-----\n";

static int failures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

static int removeEntry(const char* path, const struct stat* info, int flag, struct FTW* ftw)
{
    (void)info;
    (void)flag;
    (void)ftw;
    return remove(path);
}

/* Removes a folder and everything below it, without following links. */
static void removeTree(const char* directory)
{
    nftw(directory, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

/* 1 when the file now holds text. */
static inline int writeFile(const char* path, const char* text)
{
    FILE* file = fopen(path, "w");
    if (file == NULL)
        return 0;
    fputs(text, file);
    return fclose(file) == 0;
}

/* Writes the certificate and its key to files in the folder and a policy to policy that names them
 * and keeps the library's data there too. */
static inline void identityPolicy(char* policy, size_t size, const char* directory)
{
    char certificatePath[256];
    char keyPath[256];
    snprintf(certificatePath, sizeof(certificatePath), "%s/identity.pem", directory);
    snprintf(keyPath, sizeof(keyPath), "%s/identity.key", directory);
    CHECK(writeFile(certificatePath, certificatePem));
    CHECK(writeFile(keyPath, keyPem));
    snprintf(policy, size,
             "{\"dataDirectory\":\"%s/data\",\"networking\":{\"defaultNic\":\"lo\"},"
             "\"internals\":{\"watchdog\":{\"enabled\":false}},"
             "\"security\":{\"certificate\":{\"certificate\":\"@%s\",\"key\":\"@%s\"}}}",
             directory, certificatePath, keyPath);
}

/* Makes the program's folder from its template, sends the library's log lines (every cycle's
 * banner, every refused file: not the verdict) to nowhere, and writes a file that is no recording
 * to recordingPath. 0 when the program cannot go on. */
static inline int setUpQuietFolder(char* directory, char* recordingPath, size_t size)
{
    if (mkdtemp(directory) == NULL) {
        perror("mkdtemp");
        return 0;
    }
    if (freopen("/dev/null", "w", stdout) == NULL)
        return 0;
    snprintf(recordingPath, size, "%s/not-a-recording.wav", directory);
    CHECK(writeFile(recordingPath, "RIFF but nothing more"));
    return 1;
}

/* The end of every program: removes its folder and answers the exit status, 0 when every check
 * held. */
static int finish(const char* directory)
{
    removeTree(directory);
    if (failures != 0)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}

/* Set once by the main thread when the caller threads are to stop. */
static pthread_mutex_t doneLock = PTHREAD_MUTEX_INITIALIZER;
static int done = 0;

static inline int isDone(void)
{
    int value;
    pthread_mutex_lock(&doneLock);
    value = done;
    pthread_mutex_unlock(&doneLock);
    return value;
}

static inline void stopCallers(void)
{
    pthread_mutex_lock(&doneLock);
    done = 1;
    pthread_mutex_unlock(&doneLock);
}

#endif
