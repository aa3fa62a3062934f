// A use of the interface's engine from a host thread: while one exists, shutdown does not delete
// the engine. The count is raised before the engine is looked at and the shutdown task clears
// engineReady before it waits for the count, so either the use sees no engine or shutdown sees
// the use.
#pragma once

#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/InterfaceServices.hpp"

class EngineUse {
public:
    EngineUse()
    {
        vars = Interface::globalVars.load();
        if (vars == nullptr)
            return;
        vars->engineUsers.fetch_add(1);
        if (Interface::engineReady.load())
            engine = getInterfaceEngine();
    }
    ~EngineUse()
    {
        if (vars != nullptr)
            vars->engineUsers.fetch_sub(1);
    }
    EngineUse(const EngineUse&) = delete;
    EngineUse& operator=(const EngineUse&) = delete;

    // Null when there is no engine ready for use.
    Engine* get() const { return engine; }

private:
    GlobalVars* vars = nullptr;
    Engine* engine = nullptr;
};
