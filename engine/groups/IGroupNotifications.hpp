// What the engine tells its host about groups. The interface layer implements it and the Engine
// calls it on "engineMainQ", one event at a time. Every event has the group id first and an extra
// JSON text last (the producer's result detail, e.g. {"groupTxDetail":{...}} on transmit events);
// the Engine's relay passes a missing extra as "". Texts and byte blocks live only for the call:
// an implementation copies what it keeps and returns quickly.
//
// The operations are those of OSTREL_GROUP_EVENTS (HostEventList.hpp), in its order, which stays
// fixed (the host-facing layer relies on it); new ones go at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/groups/HostEventList.hpp"

class IGroupNotifications {
public:
    virtual ~IGroupNotifications() = default;

    OSTREL_GROUP_EVENTS(OSTREL_DECLARE_EVENT)
};
