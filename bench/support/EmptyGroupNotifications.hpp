// A group-event subscriber that does nothing, for benchmarks that measure the engine rather than the
// host; a benchmark that counts some events derives from it and overrides those.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/groups/IGroupNotifications.hpp"

class EmptyGroupNotifications : public IGroupNotifications {
public:
#define OSTREL_EMPTY_EVENT(Name, slot, kind, relay)      \
    void on##Name OSTREL_EVENT_PARAMETERS(kind) override \
    {                                                    \
        ignore(OSTREL_EVENT_ARGUMENTS(kind));            \
    }
    OSTREL_GROUP_EVENTS(OSTREL_EMPTY_EVENT)
#undef OSTREL_EMPTY_EVENT

private:
    template <class... Arguments> static void ignore(const Arguments&...) {}
};
