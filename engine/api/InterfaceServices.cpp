/*
 * Holds the interface's engine in an atomic pointer and counts stop reports, so threads share both
 * without a lock; it neither creates nor deletes the engine.
 */
#include "engine/api/InterfaceServices.hpp"

#include <atomic>
#include <cstring>
#include <string>

#include "engine/core/Engine.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/system/Environment.hpp"

namespace {

std::atomic<uint64_t> stoppedNotifications{0};
std::atomic<Engine*> interfaceEngine{nullptr};

const char* orNull(const char* text)
{
    return text == nullptr ? "null" : text;
}

} // namespace

bool isArgsClassSelected(const char* cls)
{
    if (cls == nullptr || *cls == '\0')
        return false;
    const std::string selected = Utils::getEnvString("OSTREL_LOG_ARGS_CLASSES", "");
    // A case-sensitive substring match, not a list lookup: "Group,Timeline" selects "Group", but
    // also "Time".
    return !selected.empty() && selected.find(cls) != std::string::npos;
}

void logArg(const char* func, const char* cls, const char* cfg)
{
    // The level is tested first, so with debug off the environment is not consulted.
    if (!getLogger()->isLevelEnabled(ILogger::levelDebug) || !isArgsClassSelected(cls))
        return;
    getLogger()->d("LogArg", "func[%s], cls[%s], cfg[%s]", orNull(func), orNull(cls), orNull(cfg));
}

void notifyEngineStopped()
{
    getLogger()->d("Engine", "onEngineStopped");
    ++stoppedNotifications;
}

uint64_t engineStoppedNotificationCount()
{
    return stoppedNotifications.load();
}

void markDatabaseForCleanup()
{
    // Loaded once, so the null test and the call use the same pointer even if setInterfaceEngine
    // stores null in between.
    if (Engine* engine = interfaceEngine.load())
        engine->markDatabaseForCleanup();
}

void setInterfaceEngine(Engine* engine)
{
    interfaceEngine.store(engine);
}

Engine* getInterfaceEngine()
{
    return interfaceEngine.load();
}
