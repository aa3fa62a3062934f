// What the interface tests share: bringing the static library back to the state of a process that
// never set it up, and environment variables set for one test. The tests run one per process under
// ctest and all in one process when the executable is run by hand; each starts from this state
// either way, whatever the one before it left (an engine, an open store, a detach without a
// shutdown, a failed check half way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/RequestEngine.hpp"
#include "ostrel.h"
#include "shared/logging/Logger.hpp"

namespace LibraryTestSupport {

inline void returnToNeverSetUp()
{
    setLogger(nullptr);
    Interface::setPlatformStartForTesting(nullptr);
    Interface::setRequestEngineOverride(nullptr);
    // A detach without a shutdown left the queues running and the set-up undone: a new set-up
    // takes them up again, so that the shutdown below ends them.
    if (!Interface::globalsCreated.load()
        && (Interface::apiCallQueue.load() != nullptr || Interface::notificationQueue.load() != nullptr))
        ostrelWin32LibraryInit();
    ostrelShutdown();
    const OstrelEventCallbacks none{};
    ostrelRegisterEventCallbacks(&none);
    ostrelSetLoggingOutputOverride(nullptr);
    // The detach releases the state object, the logger, the process's store and held log lines.
    ostrelWin32LibraryDeinit();
}

// Device callbacks that do nothing, for registrations a test only needs to exist.
inline int idleAudioDevice(uint16_t, uint16_t, int, int)
{
    return 0;
}

inline int idleNetworkDevice(uint16_t, int, const char*, void*, size_t, int64_t, int64_t, int64_t)
{
    return 0;
}

// Sets (or with null removes) a variable for the scope and restores what was there before.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const char* name, const char* value) : name(name)
    {
        if (const char* old = std::getenv(name))
            previous = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironmentVariable()
    {
        if (previous)
            setenv(name.c_str(), previous->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};

} // namespace LibraryTestSupport
