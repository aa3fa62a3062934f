// What the engine tells its host about bridges; id is the bridge id. Implemented by the interface
// layer and called on "engineMainQ"; texts live only for the call.
//
// The operations are those of OSTREL_BRIDGE_EVENTS (HostEventList.hpp), in its fixed order; new
// ones go at the end.
#pragma once

#include "engine/groups/HostEventList.hpp"

class IBridgeNotifications {
public:
    virtual ~IBridgeNotifications() = default;

    OSTREL_BRIDGE_EVENTS(OSTREL_DECLARE_EVENT)
};
