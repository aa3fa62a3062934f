// What the interface tests share: bringing the static library back to the state of a process that
// never set it up, and device callbacks that do nothing. The tests run one per process under ctest
// and all in one process when the executable is run by hand; each starts from this state either
// way, whatever the one before it left (an engine, an open store, a detach without a shutdown, a
// failed check half way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/RequestEngine.hpp"
#include "ostrel.h"
#include "shared/logging/Logger.hpp"
#include "tests/shared/support/ScopedEnvironmentVariable.hpp"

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

} // namespace LibraryTestSupport
