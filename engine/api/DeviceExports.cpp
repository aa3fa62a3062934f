// Devices the host supplies (audio devices it feeds and drains, network devices that carry a
// group's datagrams) and the engine's audio device list. Register, unregister and the buffer
// exports call the engine on the caller's thread; the refresh is queued on "apiCallQ".
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "engine/api/EngineUse.hpp"
#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/RequestExports.hpp"
#include "engine/core/Engine.hpp"
#include "engine/transport/NetworkDeviceHooks.hpp"
#include "ostrel.h"
#include "shared/logging/Logger.hpp"
#include "shared/tasks/HostCall.hpp"

namespace {

using Interface::logTag;

// The engine keeps every device's callback under one function type of its own. A call through a
// pointer of another type than the function's is undefined (clang's sanitizer stops on it), so an
// audio device is handed to the engine as audioDeviceForwarder, which calls the host's function as
// its header declares it, found by device id. A network device's callback is only stored under the
// engine's type and handed back to the transport as the host's own type before any call.
struct AudioCallbacks {
    std::mutex lock;
    std::unordered_map<std::uint16_t, OstrelAudioDeviceCallback> byDeviceId; // guarded by lock; one per id
};

// Never destroyed: an engine thread may still control a device while the process exits.
AudioCallbacks& audioCallbacks()
{
    static AudioCallbacks* const table = new AudioCallbacks();
    return *table;
}

std::int32_t audioDeviceForwarder(std::int16_t deviceId, std::int16_t instanceId, std::int32_t operation,
                                  std::intptr_t argument)
{
    OstrelAudioDeviceCallback callback = nullptr;
    {
        AudioCallbacks& table = audioCallbacks();
        const std::lock_guard<std::mutex> lock(table.lock);
        const auto found = table.byDeviceId.find(static_cast<std::uint16_t>(deviceId));
        if (found != table.byDeviceId.end())
            callback = found->second;
    }
    // Only in the moment between the engine's registration and the entry below: the engine takes 0
    // as a device that made no instance.
    if (callback == nullptr)
        return 0;
    const HostCallScope inHost;
    return callback(static_cast<std::uint16_t>(deviceId), static_cast<std::uint16_t>(instanceId), operation,
                    static_cast<int>(argument));
}

// The transport calls the host's network device through its own name for the same type.
static_assert(std::is_same_v<OstrelNetworkDeviceCallback, NetworkDeviceCallback>);

Engine::DeviceCtlFunc asDeviceCtlFunc(OstrelNetworkDeviceCallback callback)
{
    return reinterpret_cast<Engine::DeviceCtlFunc>(reinterpret_cast<void (*)()>(callback));
}

} // namespace

extern "C" OSTREL_API int ostrelAudioDeviceRegister(const char* descriptorJson, OstrelAudioDeviceCallback callback)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return arNotInitialized;
    const int gate = Interface::gateInitialized("ostrelAudioDeviceRegister");
    if (gate != arOk)
        return gate;
    const std::string json = RequestExports::copyText(descriptorJson);
    RequestExports::logLine("ostrelAudioDeviceRegister(%s)", json.c_str());
    EngineUse use;
    if (use.get() == nullptr)
        return arNotInitialized;
    const int deviceId =
        use.get()->audioDeviceRegister(json.c_str(), callback == nullptr ? nullptr : audioDeviceForwarder);
    if (deviceId >= 0 && callback != nullptr) {
        // Ids are reused after an unregistration (and by the next engine): the newest device wins.
        AudioCallbacks& table = audioCallbacks();
        const std::lock_guard<std::mutex> lock(table.lock);
        table.byDeviceId[static_cast<std::uint16_t>(deviceId)] = callback;
    }
    return deviceId;
}

extern "C" OSTREL_API int ostrelAudioDeviceUnregister(int deviceId)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return arNotInitialized;
    const int gate = Interface::gateInitialized("ostrelAudioDeviceUnregister");
    if (gate != arOk)
        return gate;
    RequestExports::logLine("ostrelAudioDeviceUnregister(%d)", static_cast<int>(static_cast<int16_t>(deviceId)));
    EngineUse use;
    if (use.get() != nullptr)
        use.get()->audioDeviceUnregister(deviceId);
    return arOk;
}

extern "C" OSTREL_API int ostrelAudioDeviceReadBuffer(uint16_t deviceId, uint16_t instanceId, int16_t* buffer,
                                                      size_t sampleCount)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return arNotInitialized;
    const int gate = Interface::gateInitialized("ostrelAudioDeviceReadBuffer");
    if (gate != arOk)
        return gate;
    if ((buffer == nullptr && sampleCount > 0) || sampleCount > static_cast<size_t>(INT32_MAX))
        return arInvalidArgument;
    EngineUse use;
    if (use.get() == nullptr)
        return arNotInitialized;
    return use.get()->audioDeviceReadBuffer(static_cast<int16_t>(deviceId), static_cast<int16_t>(instanceId), buffer,
                                            static_cast<int32_t>(sampleCount));
}

extern "C" OSTREL_API int ostrelAudioDeviceWriteBuffer(uint16_t deviceId, uint16_t instanceId, const int16_t* samples,
                                                       size_t sampleCount)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return arNotInitialized;
    const int gate = Interface::gateInitialized("ostrelAudioDeviceWriteBuffer");
    if (gate != arOk)
        return gate;
    if (samples == nullptr && sampleCount > 0)
        return arInvalidArgument;
    EngineUse use;
    if (use.get() == nullptr)
        return arNotInitialized;
    // The engine refuses a block over its bound, with a line.
    return use.get()->audioDeviceWriteBuffer(static_cast<int16_t>(deviceId), static_cast<int16_t>(instanceId), samples,
                                             sampleCount);
}

extern "C" OSTREL_API int ostrelNetworkDeviceRegister(const char* descriptorJson, OstrelNetworkDeviceCallback callback)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return arNotInitialized;
    const int gate = Interface::gateInitialized("ostrelNetworkDeviceRegister");
    if (gate != arOk)
        return gate;
    const std::string json = RequestExports::copyText(descriptorJson);
    RequestExports::logLine("ostrelNetworkDeviceRegister(%s)", json.c_str());
    EngineUse use;
    if (use.get() == nullptr)
        return arNotInitialized;
    return use.get()->networkDeviceRegister(json.c_str(), asDeviceCtlFunc(callback));
}

extern "C" OSTREL_API int ostrelNetworkDeviceUnregister(int deviceId)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return arNotInitialized;
    const int gate = Interface::gateInitialized("ostrelNetworkDeviceUnregister");
    if (gate != arOk)
        return gate;
    RequestExports::logLine("ostrelNetworkDeviceUnregister(%d)", static_cast<int>(static_cast<int16_t>(deviceId)));
    EngineUse use;
    if (use.get() != nullptr)
        use.get()->networkDeviceUnregister(deviceId);
    return arOk;
}

extern "C" OSTREL_API const char* ostrelGetAudioDevices(void)
{
    std::string& result = Interface::resultText();
    result.clear();
    const Interface::GlobalsHold hold;
    if (!hold)
        return result.c_str();
    EngineUse use;
    if (!Interface::isInitialized() || use.get() == nullptr) {
        if (!Interface::detaching)
            getLogger()->w(logTag, "not initialized");
        return result.c_str();
    }
    // The list is built on "engineMainQ" and waited for; a host callback may ask for it.
    use.get()->getAudioDevicesJson(result);
    return result.c_str();
}

extern "C" OSTREL_API int ostrelRefreshAudioDevices(void)
{
    using namespace RequestExports;
    return queue("ostrelRefreshAudioDevices", Gate::started, Route::apiCallQueue, [] {
        logLine("ostrelRefreshAudioDevices");
        return Prepared{arOk, [] {
                            if (Engine* engine = Interface::engineReady ? getInterfaceEngine() : nullptr)
                                engine->refreshAudioDevices();
                        }};
    });
}
