// Carries the engine's events to the host: each event is copied into a task named after it on
// "apiNotificationQ", whose thread calls the host's callback for it (the slot of the host's table
// is read when the task runs). The engine's thread never waits for the host, and the host gets
// every event on one thread, in the order they were relayed.
//
// The queue is bounded (Interface::notificationQueueBound): an event it refuses is counted and
// reported by a throttled warning. The engine-started and -stopped events are never refused by the
// bound, since hosts wait for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/groups/HostEventList.hpp"
#include "ostrel.h"

namespace EventRelay {

constexpr int slotCount = 70;
static_assert(sizeof(OstrelEventCallbacks) == slotCount * sizeof(void (*)()),
              "the host's table is exactly one pointer per slot");

// The host's slot of each event (slotGroupCreated, ...), from the list.
enum Slot : uint8_t {
#define OSTREL_EVENT_SLOT(Name, number, kind, relay) slot##Name = number,
    OSTREL_HOST_EVENTS(OSTREL_EVENT_SLOT)
#undef OSTREL_EVENT_SLOT
};

// The argument kinds of the list, each with the host's callback type for it.
enum class Kind : uint8_t {
    idExtra,
    payload,
    idPayloadExtra,
    idCountExtra,
    idPayloadBytesExtra,
    idBytesExtra,
    idTwo32Extra,
    idTwo16Extra
};

template <Kind> struct HostCallback;
template <> struct HostCallback<Kind::payload> {
    using Type = void (*)(const char*);
};
template <> struct HostCallback<Kind::idExtra> {
    using Type = void (*)(const char*, const char*);
};
template <> struct HostCallback<Kind::idPayloadExtra> {
    using Type = void (*)(const char*, const char*, const char*);
};
template <> struct HostCallback<Kind::idCountExtra> {
    using Type = void (*)(const char*, uint64_t, const char*);
};
template <> struct HostCallback<Kind::idPayloadBytesExtra> {
    using Type = void (*)(const char*, const char*, const uint8_t*, uint64_t, const char*);
};
template <> struct HostCallback<Kind::idBytesExtra> {
    using Type = void (*)(const char*, const uint8_t*, uint64_t, const char*);
};
template <> struct HostCallback<Kind::idTwo32Extra> {
    using Type = void (*)(const char*, uint32_t, uint32_t, const char*);
};
template <> struct HostCallback<Kind::idTwo16Extra> {
    using Type = void (*)(const char*, uint16_t, uint16_t, const char*);
};

// The host's slots that no event uses; they keep the table's layout.
#define OSTREL_RESERVED_SLOTS(X) X(35) X(36) X(37) X(65) X(66) X(67)

// The list matches ostrel.h: every event's pointer sits at its slot with its kind's type, and every
// slot is an event's or reserved, exactly once.
#define OSTREL_CHECK_EVENT_SLOT(Name, number, kind, relay)                                                  \
    static_assert(offsetof(OstrelEventCallbacks, on##Name) == (number) * sizeof(void (*)()),                \
                  "the list's slot " #number " for on" #Name " is not its place in OstrelEventCallbacks");  \
    static_assert(std::is_same_v<decltype(OstrelEventCallbacks::on##Name), HostCallback<Kind::kind>::Type>, \
                  "on" #Name " in OstrelEventCallbacks does not take the arguments of " #kind);
OSTREL_HOST_EVENTS(OSTREL_CHECK_EVENT_SLOT)
#undef OSTREL_CHECK_EVENT_SLOT
#define OSTREL_CHECK_RESERVED_SLOT(number)                                                           \
    static_assert(offsetof(OstrelEventCallbacks, reserved##number) == (number) * sizeof(void (*)()), \
                  "reserved" #number " is not at slot " #number " of OstrelEventCallbacks");
OSTREL_RESERVED_SLOTS(OSTREL_CHECK_RESERVED_SLOT)
#undef OSTREL_CHECK_RESERVED_SLOT

// Each slot's kind; a reserved slot reads as idExtra, its declared type, and is never called.
inline constexpr std::array<Kind, slotCount> slotKinds = [] {
    std::array<Kind, slotCount> kinds{};
#define OSTREL_EVENT_KIND(Name, number, kind, relay) kinds[number] = Kind::kind;
    OSTREL_HOST_EVENTS(OSTREL_EVENT_KIND)
#undef OSTREL_EVENT_KIND
    return kinds;
}();

constexpr bool everySlotNamedOnce()
{
    std::array<int, slotCount> uses{};
#define OSTREL_COUNT_EVENT(Name, number, kind, relay) ++uses[number];
#define OSTREL_COUNT_RESERVED(number) ++uses[number];
    OSTREL_HOST_EVENTS(OSTREL_COUNT_EVENT)
    OSTREL_RESERVED_SLOTS(OSTREL_COUNT_RESERVED)
#undef OSTREL_COUNT_EVENT
#undef OSTREL_COUNT_RESERVED
    for (int each : uses) {
        if (each != 1)
            return false;
    }
    return true;
}
static_assert(everySlotNamedOnce(), "every slot of the host's table is one event's or reserved");

// Copies the whole table; -1 (table kept) for null.
int registerCallbacks(const OstrelEventCallbacks* callbacks);

// The producers. name is the event's name (a constant text: it names the task); null texts are
// relayed as "". The slot's kind decides the arguments the host's callback receives: what a producer
// gives that its kind has no place for is not passed on.
void relayPayload(const char* name, Slot slot, const char* payload);
void relayIdExtra(const char* name, Slot slot, const char* id, const char* extra);
void relayIdPayloadExtra(const char* name, Slot slot, const char* id, const char* payload, const char* extra);
void relayIdCountExtra(const char* name, Slot slot, const char* id, uint64_t count, const char* extra);
// With payload for the blob and RTP events, without (null) for the raw event.
void relayIdBytesExtra(const char* name, Slot slot, const char* id, const char* payload, const uint8_t* bytes,
                       size_t size, const char* extra);
// The round-trip report (rtMs, rating) and the volume change (left, right: their low 16 bits).
void relayIdTwoNumbersExtra(const char* name, Slot slot, const char* id, uint32_t first, uint32_t second,
                            const char* extra);

// Events lost because the queue refused them or did not exist.
uint64_t droppedEventCount();
// The library's detach: the next attach's first refusal is written at once, not held back for
// the interval that began before.
void forgetDropLines();

} // namespace EventRelay
