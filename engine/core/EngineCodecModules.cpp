// External codec modules: loaded in policy order when the engine starts, registered with the codec
// table, given back at stop.
#include "engine/core/Engine.hpp"

#include "engine/codecs/ExternalCodecModule.hpp"
#include "shared/logging/Logger.hpp"

namespace {
constexpr const char* logTag = "Engine";
} // namespace

bool Engine::loadExternalCodecModules()
{
    for (const ConfigurationObjects::ExternalModule& entry : policy.externalCodecs) {
        RefPtr<ExternalCodecModule> module = RefPtr<ExternalCodecModule>(new ExternalCodecModule(entry));
        if (!module->open())
            return false;
        if (!payloadManager || !payloadManager->registerExternalCodec(module.get())) {
            getLogger()->f(logTag, "failed to register external codec module '%s'", entry.file.c_str());
            return false;
        }
        getLogger()->i(logTag, "loaded module '%s'", entry.file.c_str());
        loadedModules.push_back(std::move(module));
    }
    return true;
}

void Engine::unloadExternalCodecModules()
{
    // The table's entries let go first (they stay, without a module, until a later load binds
    // them again); a codec still alive keeps its module loaded until it goes.
    for (const RefPtr<ExternalCodecModule>& module : loadedModules) {
        if (payloadManager)
            payloadManager->unbindModule(module.get());
    }
    loadedModules.clear();
}
