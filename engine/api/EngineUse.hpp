// A use of the interface's engine from a host thread: while one exists, shutdown does not delete
// the engine. Shutdown closes the users' gate before it deletes the engine and waits only for the
// uses already in; a use refused meanwhile finds no engine and is never waited for.
#pragma once

#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/InterfaceServices.hpp"

class EngineUse {
public:
    EngineUse()
    {
        GlobalVars* const candidate = Interface::globalVars.load();
        if (candidate == nullptr || !candidate->engineUsers.enter())
            return;
        vars = candidate;
        if (Interface::engineReady.load())
            engine = getInterfaceEngine();
    }
    ~EngineUse()
    {
        if (vars != nullptr)
            vars->engineUsers.leave();
    }
    EngineUse(const EngineUse&) = delete;
    EngineUse& operator=(const EngineUse&) = delete;

    // Null when there is no engine ready for use.
    Engine* get() const { return engine; }

private:
    GlobalVars* vars = nullptr;
    Engine* engine = nullptr;
};
