// What the engine calls in the interface layer that owns it: the argument logger, the stop report
// and the database clean-up request of the timeline code.
//
// These are the least the engine needs until the interface layer is built: the stop report is
// logged and counted, and the interface's engine is whatever its owner registered.
#pragma once

#include <cstdint>

class Engine;

// Writes "func[%s], cls[%s], cfg[%s]" (tag "LogArg", debug) when OSTREL_LOG_ARGS_CLASSES names the
// class; "null" stands for a missing text.
void logArg(const char* func, const char* cls, const char* cfg);
bool isArgsClassSelected(const char* cls);

// Called at the end of the engine's stop task when the engine had been started.
void notifyEngineStopped();
uint64_t engineStoppedNotificationCount();

// Asks the interface's engine to compact its database later; nothing without an engine.
void markDatabaseForCleanup();

// The engine that markDatabaseForCleanup reaches; its owner sets it after construction and clears
// it before deletion.
void setInterfaceEngine(Engine* engine);
Engine* getInterfaceEngine();
