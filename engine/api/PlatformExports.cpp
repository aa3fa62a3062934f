// What the host reports of its platform (state changes and services its platform discovered), the
// list of the machine's network interfaces and the hardware report. The service-discovery hooks the
// discovery manager asks for live in shared/platform/PlatformServiceDiscovery.
#include <string>

#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/InterfaceServices.hpp"
#include "engine/api/RequestExports.hpp"
#include "engine/core/Engine.hpp"
#include "ostrel.h"
#include "shared/config/NetworkInterfaceDevice.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/net/NetworkUtils.hpp"

namespace {

using Interface::logTag;

// On "apiCallQ", where the engine is also deleted, so it cannot go away during the call.
Engine* readyEngine()
{
    // Evaluated when the queued task runs, not when the host called: if the engine is not ready by
    // then, this gives null and the caller's task drops the report, although the host may already
    // have been told arOk.
    return Interface::engineReady ? getInterfaceEngine() : nullptr;
}

} // namespace

// Takes no hold and passes no gate, so it also answers before set-up. The returned pointer refers
// to the string behind resultText(), so the host must copy the text before a later call refills
// that string.
extern "C" OSTREL_API const char* ostrelGetNetworkInterfaceDevices(void)
{
    std::string& result = Interface::resultText();
    result.clear();
    ConfigurationObjects::ListOfNetworkInterfaceDevice devices;
    for (const NetworkInterfaceInfo& record : Utils::getNetworkInterfaces()) {
        // The reference is to the entry just added and is used only until the next one is added,
        // so growth of the list cannot leave it dangling in use.
        ConfigurationObjects::NetworkInterfaceDevice& device = devices.list.emplace_back();
        device.name = record.name;
        device.friendlyName = record.friendlyName;
        device.description = record.description;
        device.family = record.family;
        device.address = record.address;
        device.available = record.available;
        device.isLoopback = record.isLoopback;
        device.supportsMulticast = record.supportsMulticast;
    }
    result = devices.serialize(-1);
    return result.c_str();
}

extern "C" OSTREL_API const char* ostrelGetHardwareReport(void)
{
    const Interface::GlobalsHold hold;
    // The hold matters only for the debug line; the answer is the same without it.
    if (hold)
        getLogger()->d(logTag, "ostrelGetHardwareReport()");
    std::string& result = Interface::resultText();
    result.clear();
    return result.c_str();
}

extern "C" OSTREL_API int ostrelPlatformNotifyChanges(const char* changesJson)
{
    using namespace RequestExports;
    // Asks for Gate::initialized, where the three service reports below ask for Gate::started. The
    // outer lambda captures the host's arguments by reference, so it may only run before this call
    // returns.
    return queue("ostrelPlatformNotifyChanges", Gate::initialized, Route::apiCallQueue, [&] {
        logLine("ostrelPlatformNotifyChanges()");
        // The task owns a copy of the text, since it may run on "apiCallQ" after the host has
        // released changesJson.
        return Prepared{arOk, [text = copyText(changesJson)] {
                            if (Engine* engine = readyEngine())
                                engine->platformNotifyChanges(text.c_str());
                        }};
    });
}

extern "C" OSTREL_API int ostrelPlatformServiceDiscovered(const char* id, const char* serviceJson)
{
    using namespace RequestExports;
    return queue("ostrelPlatformServiceDiscovered", Gate::started, Route::apiCallQueue, [&] {
        // Copied once for both the log line and the task; c_str() of a string is never null, so
        // "%s" always gets valid text.
        std::string serviceId = copyText(id);
        std::string json = copyText(serviceJson);
        // Must stay ahead of the moves below, which leave both strings with unspecified content.
        logLine("ostrelPlatformServiceDiscovered(%s, %s)", serviceId.c_str(), json.c_str());
        return Prepared{arOk, [serviceId = std::move(serviceId), json = std::move(json)] {
                            // The engine receives pointers into the task's own strings, which last
                            // only as long as the task.
                            if (Engine* engine = readyEngine())
                                engine->platformServiceDiscovered(serviceId.c_str(), json.c_str());
                        }};
    });
}

extern "C" OSTREL_API int ostrelPlatformServiceRediscovered(const char* id, const char* serviceJson)
{
    using namespace RequestExports;
    // Uses the same route as the discovered and undiscovered reports, so what a host says about
    // one id stays in a single queue.
    return queue("ostrelPlatformServiceRediscovered", Gate::started, Route::apiCallQueue, [&] {
        std::string serviceId = copyText(id);
        std::string json = copyText(serviceJson);
        logLine("ostrelPlatformServiceRediscovered(%s, %s)", serviceId.c_str(), json.c_str());
        return Prepared{arOk, [serviceId = std::move(serviceId), json = std::move(json)] {
                            if (Engine* engine = readyEngine())
                                engine->platformServiceRediscovered(serviceId.c_str(), json.c_str());
                        }};
    });
}

extern "C" OSTREL_API int ostrelPlatformServiceUndiscovered(const char* id)
{
    using namespace RequestExports;
    // Only the id travels with this report, so it is all the engine gets to tell which service has
    // gone.
    return queue("ostrelPlatformServiceUndiscovered", Gate::started, Route::apiCallQueue, [&] {
        std::string serviceId = copyText(id);
        logLine("ostrelPlatformServiceUndiscovered(%s)", serviceId.c_str());
        return Prepared{arOk, [serviceId = std::move(serviceId)] {
                            if (Engine* engine = readyEngine())
                                engine->platformServiceUndiscovered(serviceId.c_str());
                        }};
    });
}
