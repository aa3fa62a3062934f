// Binds orld's table of engine calls to the library's exports: included by orld's main and by test
// programs that run orld over the engine linked in statically.
#pragma once

#include <cstddef>

#include "ostrel.h"
#include "recorder/OstrelApi.hpp"

// The table crosses the interface as an untyped pointer, so the compiler cannot compare the two
// layouts at the call; these assertions do it instead.
static_assert(sizeof(OstrelEventCallbacks) == OrlEventCallbacks::slotCount * sizeof(void*),
              "the recorder's callback table must match the library's");
// With 8-byte pointers, slot 7 must lie at byte 56 and slot 15 at byte 120. A member inserted or
// moved ahead of either one in the library's struct stops the build here.
static_assert(offsetof(OstrelEventCallbacks, onGroupCreated) == OrlEventCallbacks::onGroupCreated * sizeof(void*));
static_assert(offsetof(OstrelEventCallbacks, onGroupLeft) == OrlEventCallbacks::onGroupLeft * sizeof(void*));

// Fills every pointer in OstrelApi. The writes are plain, so this must finish before another
// thread reads the table. Assigning the exports directly makes the compiler reject one whose
// signature differs from the table's.
inline void bindOstrelApiToLibrary()
{
    OstrelApi& api = ostrelApi();
    api.getVersion = &ostrelGetVersion;
    api.libraryInit = &ostrelWin32LibraryInit;
    api.libraryDeinit = &ostrelWin32LibraryDeinit;
    api.getLoggerNative = &ostrelGetLoggerNative;
    api.setLogLevel = &ostrelSetLogLevel;
    api.initialize = &ostrelInitialize;
    api.start = &ostrelStart;
    api.stop = &ostrelStop;
    api.shutdown = &ostrelShutdown;
    api.getTimelineSaveActivity = &ostrelGetTimelineSaveActivity;
    api.getTimelineSaveFailures = &ostrelGetTimelineSaveFailures;
    api.getTimelineRowsUnwritten = &ostrelGetTimelineRowsUnwritten;
    api.getTimelineIndexWaits = &ostrelGetTimelineIndexWaits;
    api.getGroupActivity = &ostrelGetGroupActivity;
    api.getIndexCloseActivity = &ostrelGetIndexCloseActivity;
    api.getIndexRebuildActivity = &ostrelGetIndexRebuildActivity;
    api.cutStartShort = &ostrelCutStartShort;
    // The export takes a typed table and the member a const void*, so a lambda without captures,
    // which converts to a plain function pointer, does the cast.
    api.registerEventCallbacks = [](const void* table) {
        return ostrelRegisterEventCallbacks(static_cast<const OstrelEventCallbacks*>(table));
    };
    api.createGroup = &ostrelCreateGroup;
    api.deleteGroup = &ostrelDeleteGroup;
    api.joinGroup = &ostrelJoinGroup;
    api.openCertStore = &ostrelOpenCertStore;
    api.setFipsCrypto = &ostrelSetFipsCrypto;
    api.getCertStoreCertificatePem = &ostrelGetCertStoreCertificatePem;
    api.generateSignature = &ostrelGenerateSignature;
    api.verifySignature = &ostrelVerifySignature;
}
