/* A host program in plain C, linked to libostrel.so alone: the certificate store, crypto,
 * recording, device, platform, timer and mission exports as a host reaches them through ostrel.h.
 * Exit status 0 on success; every failed check is printed. */
#define _XOPEN_SOURCE 700

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "HostCheck.h"
#include "ostrel.h"

/* 1 when text holds part. */
static int contains(const char* text, const char* part)
{
    return text != NULL && strstr(text, part) != NULL;
}

static pthread_mutex_t tickLock = PTHREAD_MUTEX_INITIALIZER;
static int ticks = 0;
static int badTicks = 0;

static void onTick(int phase, uint64_t value)
{
    pthread_mutex_lock(&tickLock);
    if (ticks % 3 + 1 != phase || value != (phase == 2 ? 0u : 1u))
        ++badTicks;
    ++ticks;
    pthread_mutex_unlock(&tickLock);
}

static int tickCount(void)
{
    int count;
    pthread_mutex_lock(&tickLock);
    count = ticks;
    pthread_mutex_unlock(&tickLock);
    return count;
}

static int audioDevice(uint16_t deviceId, uint16_t instanceId, int operation, int reserved)
{
    (void)deviceId;
    (void)instanceId;
    (void)reserved;
    return operation == 1 ? 1 : 0;
}

static int networkDevice(uint16_t deviceId, int operation, const char* json, void* buffer, size_t size,
                         int64_t timeoutMs, int64_t reserved1, int64_t reserved2)
{
    (void)deviceId;
    (void)json;
    (void)buffer;
    (void)size;
    (void)timeoutMs;
    (void)reserved1;
    (void)reserved2;
    (void)operation;
    return 0;
}

static void putLittleEndian(unsigned char* at, uint32_t value, int bytes)
{
    int i;
    for (i = 0; i < bytes; ++i)
        at[i] = (unsigned char)(value >> (8 * i));
}

/* An unsigned 16 kHz mono recording of 160 samples, as a plain RIFF/WAVE writer makes it. */
static int writeRecording(const char* path)
{
    unsigned char header[44];
    int16_t samples[160];
    FILE* file;
    int i;
    for (i = 0; i < 160; ++i)
        samples[i] = (int16_t)(i * 100);
    memcpy(header, "RIFF", 4);
    putLittleEndian(header + 4, 36 + sizeof(samples), 4);
    memcpy(header + 8, "WAVEfmt ", 8);
    putLittleEndian(header + 16, 16, 4);
    putLittleEndian(header + 20, 1, 2);
    putLittleEndian(header + 22, 1, 2);
    putLittleEndian(header + 24, 16000, 4);
    putLittleEndian(header + 28, 32000, 4);
    putLittleEndian(header + 32, 2, 2);
    putLittleEndian(header + 34, 16, 2);
    memcpy(header + 36, "data", 4);
    putLittleEndian(header + 40, sizeof(samples), 4);
    file = fopen(path, "wb");
    if (file == NULL)
        return 0;
    fwrite(header, 1, sizeof(header), file);
    fwrite(samples, 1, sizeof(samples), file);
    return fclose(file) == 0;
}

static void checkStoreAndCrypto(const char* directory)
{
    char storePath[256];
    char otherPath[256];
    char* statement;
    const uint8_t plain[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t encrypted[48];
    uint8_t decrypted[48];
    const char* pair = "{\"certificate\":\"@certstore://me\",\"key\":\"@certstore://me\"}";

    snprintf(storePath, sizeof(storePath), "%s/store.bin", directory);
    snprintf(otherPath, sizeof(otherPath), "%s/other.bin", directory);

    CHECK(ostrelEncrypt(plain, sizeof(plain), encrypted, "00112233") == 48);
    CHECK(ostrelDecrypt(encrypted, sizeof(encrypted), decrypted, "00112233") == 16);
    CHECK(memcmp(plain, decrypted, sizeof(plain)) == 0);
    CHECK(ostrelEncrypt(plain, sizeof(plain), encrypted, "0011223") == -4);
    CHECK(ostrelEncrypt(plain, sizeof(plain), NULL, "00112233") == -4);

    CHECK(strcmp(ostrelGetCertStoreDescriptor(),
                 "{\"certificates\":[],\"fileName\":\"\",\"flags\":0,\"id\":\"\",\"kvp\":[],\"version\":0}")
          == 0);
    CHECK(ostrelCreateCertStore(otherPath, "c3d4") == 0);
    CHECK(ostrelSetCertStoreCertificatePem("source", certificatePem, NULL, "-ca") == 0);
    CHECK(ostrelCreateCertStore(storePath, "a1b2") == 0);
    CHECK(contains(ostrelGetCertStoreDescriptor(), storePath));
    CHECK(ostrelSetCertStoreCertificatePem("me", certificatePem, keyPem, "-enginedefault") == 0);
    CHECK(strcmp(ostrelGetCertStoreCertificatePem("me"), certificatePem) == 0);
    CHECK(strcmp(ostrelGetCertStoreCertificatePem("nobody"), "") == 0);
    CHECK(ostrelImportCertStoreElementFromCertStore("imported", "source", otherPath, "c3d4", NULL) == 0);
    CHECK(ostrelImportCertStoreElementFromCertStore("missing", "nobody", otherPath, "c3d4", NULL) == -4);
    CHECK(ostrelSetCertStoreCertificateTags("imported", "-ca;other") == 0);
    CHECK(contains(ostrelQueryCertStoreContents(otherPath, "c3d4"), "\"source\""));
    CHECK(strcmp(ostrelQueryCertStoreContents(otherPath, "ffff"), "") == 0);
    CHECK(ostrelDeleteCertStoreCertificate("imported") == 0);
    CHECK(!contains(ostrelGetCertStoreDescriptor(), "\"imported\""));
    CHECK(ostrelIsCryptoFipsValidated() == 0);

    statement = strdup(ostrelGenerateSignature(plain, sizeof(plain), pair));
    CHECK(statement != NULL && statement[0] == '{');
    CHECK(ostrelVerifySignature(plain, sizeof(plain), statement) == 0);
    CHECK(ostrelVerifySignature(plain, sizeof(plain) - 1, statement) == -4);
    CHECK(ostrelVerifySignature(plain, sizeof(plain), "{}") == -1);
    free(statement);

    CHECK(contains(ostrelGetCertificateDescriptorFromPem(certificatePem), "ostrel-host-test"));
    CHECK(ostrelGetArrayOfCertificateDescriptorsFromPem(certificatePem)[0] == '[');
    CHECK(strcmp(ostrelGetArrayOfCertificateDescriptorsFromPem("no certificate"), "") == 0);
}

static void checkRecordings(const char* directory)
{
    char recordingPath[256];
    char missingPath[256];
    const char* descriptor;

    snprintf(recordingPath, sizeof(recordingPath), "%s/plain.wav", directory);
    snprintf(missingPath, sizeof(missingPath), "%s/missing.wav", directory);
    CHECK(writeRecording(recordingPath));
    /* Readable but unsigned: described, never verified. */
    descriptor = ostrelGetRiffDescriptor(recordingPath);
    CHECK(contains(descriptor, "\"channels\":1"));
    CHECK(contains(descriptor, "\"sampleCount\":160"));
    CHECK(contains(descriptor, "\"verified\":false"));
    CHECK(ostrelVerifyRiff(recordingPath) == -4);
    descriptor = ostrelGetRiffDescriptor(missingPath);
    CHECK(contains(descriptor, missingPath));
    CHECK(contains(descriptor, "\"sampleCount\":0"));
    CHECK(ostrelVerifyRiff(missingPath) == -4);
    CHECK(contains(ostrelGetRiffDescriptor(NULL), "\"file\":\"\""));
}

static void checkDevicesAndPlatform(void)
{
    int audio;
    int network;
    int16_t samples[160];

    audio = ostrelAudioDeviceRegister("{\"samplingRate\":16000,\"channels\":2,\"direction\":2}", audioDevice);
    CHECK(audio > 0);
    CHECK(ostrelAudioDeviceRegister("{\"samplingRate\":44100,\"channels\":2,\"direction\":2}", audioDevice) == -2);
    CHECK(contains(ostrelGetAudioDevices(), "\"list\""));
    memset(samples, 0, sizeof(samples));
    CHECK(ostrelAudioDeviceReadBuffer((uint16_t)audio, 1, samples, 160) == -5);
    CHECK(ostrelAudioDeviceWriteBuffer((uint16_t)audio, 1, NULL, 160) == -1);
    CHECK(ostrelAudioDeviceUnregister(audio) == 0);
    network = ostrelNetworkDeviceRegister("{\"name\":\"radio\"}", networkDevice);
    CHECK(network > 0);
    CHECK(ostrelNetworkDeviceRegister("not json", networkDevice) == -2);
    CHECK(ostrelNetworkDeviceUnregister(network) == 0);

    CHECK(contains(ostrelGetNetworkInterfaceDevices(), "\"list\""));
    CHECK(strcmp(ostrelGetHardwareReport(), "") == 0);
    CHECK(ostrelPlatformNotifyChanges("[\"OSTREL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE\"]") == 0);
}

int main(void)
{
    char directory[] = "/tmp/ostrel-exports-host-XXXXXX";
    char policy[1024];
    int i;
    uint64_t closes = 1;
    uint64_t rebuilds = 1;
    uint64_t rebuildSteps = 0;

    if (mkdtemp(directory) == NULL) {
        perror("mkdtemp");
        return 2;
    }
    CHECK(ostrelWin32LibraryInit() == true);
    checkStoreAndCrypto(directory);
    checkRecordings(directory);

    /* No security settings: the engine takes the store's "-enginedefault" identity. */
    snprintf(policy, sizeof(policy),
             "{\"dataDirectory\":\"%s/data\",\"networking\":{\"defaultNic\":\"lo\"},"
             "\"internals\":{\"watchdog\":{\"enabled\":false}}}",
             directory);
    CHECK(ostrelAudioDeviceRegister("{\"samplingRate\":16000,\"channels\":2,\"direction\":2}", audioDevice) == -2);
    CHECK(ostrelGenerateMission("passphrase", 1, NULL, NULL)[0] == '\0');
    CHECK(ostrelInitialize(policy, "{}", NULL) == 0);
    checkDevicesAndPlatform();
    CHECK(contains(ostrelGenerateMission("passphrase", 1, NULL, NULL), "\"Mission Control\""));
    CHECK(ostrelGenerateMission("passphrase", 5460, NULL, NULL)[0] == '\0');
    CHECK(ostrelRegisterForHighResolutionTimerNative(5, onTick) == -5);
    CHECK(ostrelStart() == 0);
    /* A host bounding its stop reads it: no close of the index runs while the engine runs. */
    CHECK(ostrelGetIndexCloseActivity(NULL) == -1);
    CHECK(ostrelGetIndexCloseActivity(&closes) == 0 && closes == 0);
    /* Likewise: a fresh index is rebuilt by no start. */
    CHECK(ostrelGetIndexRebuildActivity(NULL, &rebuildSteps) == -1);
    CHECK(ostrelGetIndexRebuildActivity(&rebuilds, NULL) == -1);
    CHECK(ostrelGetIndexRebuildActivity(&rebuilds, &rebuildSteps) == 0 && rebuilds == 0);
    /* Answered at any time, a running engine included; it holds until the stop closes the index. */
    CHECK(ostrelCutStartShort() == 0);
    CHECK(ostrelPlatformServiceDiscovered("service", "{}") == 0);
    CHECK(ostrelPlatformServiceRediscovered("service", "{}") == 0);
    CHECK(ostrelPlatformServiceUndiscovered("service") == 0);
    CHECK(ostrelRegisterForHighResolutionTimerNative(5, onTick) == 0);
    CHECK(ostrelRegisterForHighResolutionTimerNative(5, onTick) == -9);
    /* Up to 60 s: sanitizer runs on a loaded machine are slow. */
    for (i = 0; i < 60000 && tickCount() < 6; ++i) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    CHECK(tickCount() >= 6);
    CHECK(ostrelUnregisterFromHighResolutionTimerNative() == 0);
    pthread_mutex_lock(&tickLock);
    CHECK(badTicks == 0);
    pthread_mutex_unlock(&tickLock);

    CHECK(ostrelStop() == 0);
    CHECK(ostrelShutdown() == 0);
    closes = 1;
    CHECK(ostrelGetIndexCloseActivity(&closes) == 0 && closes == 0);
    CHECK(ostrelCloseCertStore() == 0);
    CHECK(ostrelWin32LibraryDeinit() == 1);

    return finish(directory);
}
