#include <cstddef>

#include "ostrel.h"
#include "recorder/OrlMain.hpp"
#include "recorder/OstrelApi.hpp"

static_assert(sizeof(OstrelEventCallbacks) == OrlEventCallbacks::slotCount * sizeof(void*),
              "the recorder's callback table must match the library's");
static_assert(offsetof(OstrelEventCallbacks, onGroupCreated) == OrlEventCallbacks::onGroupCreated * sizeof(void*));
static_assert(offsetof(OstrelEventCallbacks, onGroupLeft) == OrlEventCallbacks::onGroupLeft * sizeof(void*));

int main(int argc, char** argv)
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
    return orlMain(argc, argv);
}
