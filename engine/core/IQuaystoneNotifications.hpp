// What the engine tells its host about its relay links. id is the host name of the relay server the
// link uses; extra is the link's detail object as compact JSON. Implemented by the interface layer
// and called on "engineMainQ"; texts live only for the call.
//
// The operations are those of OSTREL_QUAYSTONE_EVENTS (HostEventList.hpp), in its fixed order; new
// ones go at the end.
#pragma once

#include <cstdint>

#include "engine/groups/HostEventList.hpp"

class IQuaystoneNotifications {
public:
    virtual ~IQuaystoneNotifications() = default;

    OSTREL_QUAYSTONE_EVENTS(OSTREL_DECLARE_EVENT)
};
