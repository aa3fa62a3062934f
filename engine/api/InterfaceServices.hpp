// The interface layer's services around its engine: the argument logger, the stop report and the
// database clean-up request, and the engine's owner through which the engine reaches the first
// two. The interface layer (InterfaceFrame, LibraryLifecycle) implements them.
#pragma once

#include <cstdint>

class Engine;
class IEngineOwner;

// Writes "func[%s], cls[%s], cfg[%s]" (tag "LogArg", debug) when OSTREL_LOG_ARGS_CLASSES selects
// the class; "null" stands for a missing text. Secrets in cfg are masked (see maskSecrets).
void logArg(const char* func, const char* cls, const char* cfg);
bool isArgsClassSelected(const char* cls);

// Called by the engine at the end of its stop task when it had been started: relays the
// engine-stopped event to the host and moves the run state to stopped.
void notifyEngineStopped();
// How many times notifyEngineStopped ran in this process.
uint64_t engineStoppedNotificationCount();

// Asks the interface's engine to compact its database later; nothing without an engine.
void markDatabaseForCleanup();

// What the interface's engine calls in the interface layer: logArg and notifyEngineStopped.
IEngineOwner& interfaceEngineOwner();

// The interface's engine: set by the bootstrap task of ostrelInitialize, cleared before the engine
// is deleted.
void setInterfaceEngine(Engine* engine);
Engine* getInterfaceEngine();
