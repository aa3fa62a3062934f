// What the engine tells its host about itself. Implemented by the interface layer and called on
// "engineMainQ"; each text may be null and lives only for the call.
//
// The operations are those of OSTREL_ENGINE_EVENTS (HostEventList.hpp), in its fixed order; new
// ones go at the end.
#pragma once

#include "engine/groups/HostEventList.hpp"

class IEngineNotifications {
public:
    virtual ~IEngineNotifications() = default;

    OSTREL_ENGINE_EVENTS(OSTREL_DECLARE_EVENT)
};
