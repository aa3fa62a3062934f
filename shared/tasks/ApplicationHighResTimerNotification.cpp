/*
 * Passes a timer's three tick phases to one plain function pointer, told apart by a phase code,
 * and hands reference counting to the base class.
 */
#include "shared/tasks/ApplicationHighResTimerNotification.hpp"

ApplicationHighResTimerNotification::~ApplicationHighResTimerNotification() = default;

void ApplicationHighResTimerNotification::forward(int kind, uint64_t tickPeriodNs, uint64_t value)
{
    // A registrant whose creator has not set the dispatch target yet has nobody to tell.
    if (dispatch != nullptr) {
        dispatch(kind, tickPeriodNs, value);
    }
}

void ApplicationHighResTimerNotification::onTickPrepare(uint64_t tickPeriodNs, uint64_t value)
{
    forward(kindTickPrepare, tickPeriodNs, value);
}

void ApplicationHighResTimerNotification::onTick(uint64_t tickPeriodNs, uint64_t value)
{
    forward(kindTick, tickPeriodNs, value);
}

void ApplicationHighResTimerNotification::onTickComplete(uint64_t tickPeriodNs, uint64_t value)
{
    forward(kindTickComplete, tickPeriodNs, value);
}

std::int32_t ApplicationHighResTimerNotification::addRef()
{
    // The qualified name is needed: a bare addRef() would call this override again and recurse
    // without end.
    return ReferenceCountedObject::addRef();
}

void ApplicationHighResTimerNotification::release()
{
    // This may delete the object, so no member may be touched afterwards.
    ReferenceCountedObject::release();
}
