// A registrant of a high-resolution timer that its registration keeps alive: the engine holds a
// reference on it while it is registered. One whose lifetime its owner ends (a member of the
// engine, a speaker that must not keep itself alive by being registered) registers as plain
// IHighResTimerTicks instead, and unregisters before it goes.
#pragma once

#include <cstdint>

#include "shared/tasks/IHighResTimerTicks.hpp"

class IHighResTimerNotification : public IHighResTimerTicks {
public:
    // The shapes match ReferenceCountedObject's, so a reference-counted registrant overrides both
    // with one function.
    virtual std::int32_t addRef() = 0;
    virtual void release() = 0;
};
