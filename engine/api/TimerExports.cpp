// The host's registration for the engine's high-resolution timer: at most one per process. The
// interface holds one reference on it while it is in GlobalVars; the engine holds another while
// it is registered. Both exports queue the engine's part on "apiCallQ".
#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/InterfaceServices.hpp"
#include "engine/api/RequestExports.hpp"
#include "engine/core/Engine.hpp"
#include "ostrel.h"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/tasks/ApplicationHighResTimerNotification.hpp"
#include "shared/tasks/HostCall.hpp"

namespace {

using Registration = ApplicationHighResTimerNotification;

Engine* readyEngine()
{
    return Interface::engineReady ? getInterfaceEngine() : nullptr;
}

} // namespace

// Every tick phase of the host's registration lands here on "engineMainQ": the callback of the
// registration held right now is called with the phase and the tick's value. Only the callback is
// read, never the registration, which the host's thread may be taking out meanwhile.
void hostTimerTrampoline(int phase, uint64_t /*periodNs*/, uint64_t value)
{
    GlobalVars* vars = Interface::globalVars.load();
    if (vars == nullptr)
        return;
    if (OstrelHighResTimerCallback callback = vars->hostTimerCallback.load()) {
        const HostCallScope inHost;
        callback(phase, value);
    }
}

extern "C" OSTREL_API int ostrelUnregisterFromHighResolutionTimerNative(void)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return arNotInitialized;
    const int gate = Interface::gateStarted("ostrelUnregisterFromHighResolutionTimerNative");
    if (gate != arOk)
        return gate;
    RequestExports::logLine("ostrelUnregisterFromHighResolutionTimerNative()");
    GlobalVars* vars = Interface::globalVars.load();
    if (vars == nullptr)
        return arNotInitialized;
    Registration* registration = vars->hostTimerRegistration.exchange(nullptr);
    if (registration == nullptr)
        return arOk;
    vars->hostTimerCallback.store(nullptr);
    // The task takes over the interface's reference, and gives it back when it is destroyed, whether
    // it ran or not.
    const RefPtr<Registration> held = RefPtr<Registration>::adopt(registration);
    return RequestExports::submit("ostrelUnregisterFromHighResolutionTimerNative", RequestExports::Route::apiCallQueue,
                                  [held] {
                                      if (Engine* engine = readyEngine())
                                          engine->unregisterHighResTimerNotification(held.get(), held->periodNs);
                                  });
}

extern "C" OSTREL_API int ostrelRegisterForHighResolutionTimerNative(uint32_t intervalMs,
                                                                     OstrelHighResTimerCallback callback)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return arNotInitialized;
    const int gate = Interface::gateStarted("ostrelRegisterForHighResolutionTimerNative");
    if (gate != arOk)
        return gate;
    RequestExports::logLine("ostrelRegisterForHighResolutionTimerNative(%u)", intervalMs);
    if (intervalMs == 0 || callback == nullptr)
        return ostrelUnregisterFromHighResolutionTimerNative();
    GlobalVars* vars = Interface::globalVars.load();
    if (vars == nullptr)
        return arNotInitialized;
    if (vars->hostTimerRegistration.load() != nullptr)
        return arAlreadyRegistered;

    auto* registration = new Registration();
    registration->periodNs = static_cast<uint64_t>(intervalMs) * 1000000u;
    registration->dispatch = hostTimerTrampoline;
    registration->hostCallback = reinterpret_cast<void*>(callback);
    registration->addRef();
    Registration* none = nullptr;
    if (!vars->hostTimerRegistration.compare_exchange_strong(none, registration)) {
        registration->release();
        return arAlreadyRegistered;
    }
    vars->hostTimerCallback.store(callback);

    // A reference for the queued task, given back when the task is destroyed, whether it ran or not.
    const RefPtr<Registration> held(registration);
    const int queued = RequestExports::submit(
        "ostrelRegisterForHighResolutionTimerNative", RequestExports::Route::apiCallQueue, [held] {
            if (Engine* engine = readyEngine())
                engine->registerHighResTimerNotification(held.get(), held->periodNs);
        });
    if (queued != arOk) {
        // Never registered with the engine: take it back, so the host may try again.
        Registration* expected = registration;
        if (vars->hostTimerRegistration.compare_exchange_strong(expected, nullptr)) {
            vars->hostTimerCallback.store(nullptr);
            registration->release();
        }
    }
    return queued;
}
