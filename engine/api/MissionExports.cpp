// Mission generation for the host: the request runs on "apiCallQ" while the caller waits, so it
// is ordered with the other requests and the engine cannot go away under it.
#include <string>

#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/InterfaceServices.hpp"
#include "engine/core/Engine.hpp"
#include "ostrel.h"
#include "shared/logging/Logger.hpp"

namespace {

using Interface::logTag;

std::string copyText(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

const char* internal_GenerateMissionUsingCertStore(const char* passphrase, int groupCount, const char* quaystoneHost,
                                                   const char* missionName, const char* certStoreFileName,
                                                   const char* certStorePassword, const char* certStoreElementId)
{
    getLogger()->d(logTag, "internal_GenerateMissionUsingCertStore()");
    std::string& result = Interface::resultText();
    result.clear();
    if (Interface::globalVars.load() == nullptr)
        return result.c_str();
    Interface::QueueHold hold(Interface::apiCallQueue);
    TaskExecutor* queue = hold.get();
    if (queue == nullptr)
        return result.c_str();
    if (Interface::notificationQueue.load() == nullptr) {
        if (!Interface::detaching)
            getLogger()->w(logTag, "not initialized");
        return result.c_str();
    }
    // The caller would wait for a task queued behind itself, or for "apiCallQ" while that waits for the
    // very thread a device or timer callback holds.
    if (Interface::refuseLifecycleCall("ostrelGenerateMission", true))
        return result.c_str();
    std::string mission;
    queue->submitAndWait("internal_GenerateMissionUsingCertStore",
                         [&mission, passphrase = copyText(passphrase), groupCount, host = copyText(quaystoneHost),
                          name = copyText(missionName), file = copyText(certStoreFileName),
                          password = copyText(certStorePassword), id = copyText(certStoreElementId)] {
                             Engine* engine = Interface::engineReady ? getInterfaceEngine() : nullptr;
                             if (engine != nullptr)
                                 mission =
                                     engine->generateMission(passphrase, groupCount, host, name, file, password, id);
                         });
    result = std::move(mission);
    return result.c_str();
}

// The answer of a call made while deinit releases the process's state.
const char* noMission()
{
    std::string& result = Interface::resultText();
    result.clear();
    return result.c_str();
}

} // namespace

extern "C" OSTREL_API const char* ostrelGenerateMission(const char* passphrase, int groupCount,
                                                        const char* quaystoneHost, const char* missionName)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return noMission();
    getLogger()->d(logTag, "ostrelGenerateMission()");
    return internal_GenerateMissionUsingCertStore(passphrase, groupCount, quaystoneHost, missionName, nullptr, nullptr,
                                                  nullptr);
}

extern "C" OSTREL_API const char*
ostrelGenerateMissionUsingCertStore(const char* passphrase, int groupCount, const char* quaystoneHost,
                                    const char* missionName, const char* certStoreFileName,
                                    const char* certStorePassword, const char* certStoreElementId)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return noMission();
    getLogger()->d(logTag, "ostrelGenerateMissionUsingCertStore()");
    return internal_GenerateMissionUsingCertStore(passphrase, groupCount, quaystoneHost, missionName, certStoreFileName,
                                                  certStorePassword, certStoreElementId);
}
