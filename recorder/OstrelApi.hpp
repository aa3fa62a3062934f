#pragma once

// The part of the engine library's C interface that the recorder uses, reached through a table of
// function pointers. main() fills the table from the library's exports; tests fill it with a stub.
// The signatures are the exports' own, declared here so that the recorder does not depend on which
// exports the library's header offers yet.

#include <cstddef>
#include <cstdint>

extern "C" {
typedef void (*OstrelPayloadCallback)(const char* payload);
typedef void (*OstrelGroupCallback)(const char* id, const char* extra);
}

// The host's callback table: 70 pointers in the library's fixed order; a null slot is an event the
// recorder does not want. Only the slots the recorder uses are named.
struct OrlEventCallbacks {
    static constexpr size_t slotCount = 70;
    static constexpr size_t onEngineStarted = 0;
    static constexpr size_t onEngineStopped = 1;
    static constexpr size_t onGroupCreated = 7;
    static constexpr size_t onGroupCreateFailed = 8;
    static constexpr size_t onGroupDeleted = 9;
    static constexpr size_t onGroupConnected = 10;
    static constexpr size_t onGroupConnectFailed = 11;
    static constexpr size_t onGroupDisconnected = 12;
    static constexpr size_t onGroupJoined = 13;
    static constexpr size_t onGroupJoinFailed = 14;
    static constexpr size_t onGroupLeft = 15;
    static constexpr size_t onGroupAssetDiscovered = 32;

    void* slots[slotCount] = {};
};

struct OstrelApi {
    int (*initialize)(const char* enginePolicyJson, const char* identityJson, const char* initializationText) = nullptr;
    int (*start)() = nullptr;
    int (*stop)() = nullptr;
    int (*shutdown)() = nullptr;
    int (*registerEventCallbacks)(const void* callbackTable) = nullptr;
    int (*createGroup)(const char* groupJson) = nullptr;
    int (*deleteGroup)(const char* groupId) = nullptr;
    int (*joinGroup)(const char* groupId) = nullptr;
    int (*openCertStore)(const char* fileName, const char* password) = nullptr;
    int (*setFipsCrypto)(const char* fipsCryptoSettingsJson) = nullptr;
    // The certificate PEM of a store entry; "" without a store or such an entry.
    const char* (*getCertStoreCertificatePem)(const char* id) = nullptr;
    // A signature statement {"certificate","signature"} over the bytes, made with a certificate and
    // key pair given as JSON (PEM texts or references the engine resolves); "" when it cannot sign.
    const char* (*generateSignature)(const uint8_t* data, size_t size, const char* securityCertificateJson) = nullptr;
    // 0 when the statement verifies over the bytes.
    int (*verifySignature)(const uint8_t* data, size_t size, const char* secureSignatureJson) = nullptr;
    int (*setLogLevel)(int level) = nullptr;
    const char* (*getVersion)() = nullptr;
    bool (*libraryInit)() = nullptr;
    int (*libraryDeinit)() = nullptr;
    void* (*getLoggerNative)() = nullptr; // the engine's ILogger
    // Timeline saves running or queued, and begun in all; null when the engine cannot tell.
    int (*getTimelineSaveActivity)(uint64_t* savesInProgress, uint64_t* savesBegun) = nullptr;
    // Recordings whose file could not be written since the library was loaded.
    int (*getTimelineSaveFailures)(uint64_t* savesFailed) = nullptr;
    // Rows of saved recordings not in the engine's index now (waiting for the database, or left
    // to the next start's rebuild).
    int (*getTimelineRowsUnwritten)(uint64_t* rowsUnwritten) = nullptr;
    // Rows of groomed files the index still holds, and stored files a refused rebuild must index.
    int (*getTimelineIndexWaits)(uint64_t* groomedRowsWaiting, uint64_t* rebuildFilesWaiting) = nullptr;
    // Groups left or deleted since the library was loaded.
    int (*getGroupActivity)(uint64_t* groupsEnded) = nullptr;
    // Closes of the engine's index running now (its stop's last writes and syncs).
    int (*getIndexCloseActivity)(uint64_t* closesInProgress) = nullptr;
    // Rebuilds of the engine's index running now, and their steps in all.
    int (*getIndexRebuildActivity)(uint64_t* rebuildsRunning, uint64_t* rebuildSteps) = nullptr;
    // For a stop asked for during the start: the start ends soon (no lock waits, a rebuild of the
    // index stops after its batch), until the engine's stop.
    int (*cutStartShort)() = nullptr;
};

// The table the recorder calls through; set once by main (or a test) before anything else runs.
OstrelApi& ostrelApi();
