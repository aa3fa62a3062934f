#pragma once

// What the engine calls in the interface layer that owns it: the argument log of its configuration
// requests and the report that it stopped. The interface layer implements it and hands it in
// before it starts the engine; an engine without one logs no arguments and reports no stop.

class IEngineOwner {
public:
    virtual ~IEngineOwner() = default;

    // Logs the configuration text of a request when the argument log selects its class.
    virtual void logArg(const char* func, const char* cls, const char* cfg) = 0;
    // At the end of the engine's stop task, when it had been started ("engineMainQ").
    virtual void reportEngineStopped() = 0;
};
