/* What the C host programs share: a throwaway certificate and its key, a check that counts and
 * prints failures, and the removal of a program's scratch folder. Included once by each program,
 * after it has defined _XOPEN_SOURCE. */
#ifndef OSTREL_HOST_CHECK_H
#define OSTREL_HOST_CHECK_H

#include <ftw.h>
#include <stdio.h>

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

#endif
