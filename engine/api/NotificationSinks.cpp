#include "engine/api/NotificationSinks.hpp"

#include <cstddef>
#include <cstdint>

#include "engine/api/EventRelay.hpp"
// Brings IGroupNotifications and IEngineNotifications, which the Engine implements.
#include "engine/core/Engine.hpp"
#include "engine/core/IBridgeNotifications.hpp"
#include "engine/core/IQuaystoneNotifications.hpp"
#include "engine/groups/IGroupNotifications.hpp"
#include "shared/logging/Logger.hpp"

namespace {

// The sinks are constant data: made before any code runs and never destroyed, so an engine thread
// still relaying while the process ends never meets a dead object.
template <class T> union Permanent {
    T sink;
    constexpr explicit Permanent(const char* name) : sink(name) {}
    ~Permanent() {}
};

// The relay's entry for each argument kind of the list.
void relay(const char* name, EventRelay::Slot slot, const char* payload)
{
    EventRelay::relayPayload(name, slot, payload);
}
void relay(const char* name, EventRelay::Slot slot, const char* id, const char* extra)
{
    EventRelay::relayIdExtra(name, slot, id, extra);
}
void relay(const char* name, EventRelay::Slot slot, const char* id, const char* payload, const char* extra)
{
    EventRelay::relayIdPayloadExtra(name, slot, id, payload, extra);
}
void relay(const char* name, EventRelay::Slot slot, const char* id, uint64_t count, const char* extra)
{
    EventRelay::relayIdCountExtra(name, slot, id, count, extra);
}
void relay(const char* name, EventRelay::Slot slot, const char* id, const char* payload, const uint8_t* bytes,
           size_t size, const char* extra)
{
    EventRelay::relayIdBytesExtra(name, slot, id, payload, bytes, size, extra);
}
void relay(const char* name, EventRelay::Slot slot, const char* id, const uint8_t* bytes, size_t size,
           const char* extra)
{
    EventRelay::relayIdBytesExtra(name, slot, id, nullptr, bytes, size, extra);
}
void relay(const char* name, EventRelay::Slot slot, const char* id, int32_t first, int32_t second, const char* extra)
{
    EventRelay::relayIdTwoNumbersExtra(name, slot, id, static_cast<uint32_t>(first), static_cast<uint32_t>(second),
                                       extra);
}

// A group's connection coming, failing or going shows its detail (which transport, why) in the debug
// line; these are rare, unlike the received-data events, whose line gives their size instead.
constexpr bool lineShowsExtra(EventRelay::Slot slot)
{
    return slot == EventRelay::slotGroupConnected || slot == EventRelay::slotGroupConnectFailed
           || slot == EventRelay::slotGroupDisconnected;
}

// Each operation writes its debug line under the sink's tag and hands the event to the relay.
#define OSTREL_SINK_LINE_payload(Name) getLogger()->d(tag, "on" #Name)
#define OSTREL_SINK_LINE_idExtra(Name)                                                          \
    if constexpr (lineShowsExtra(EventRelay::slot##Name))                                       \
        getLogger()->d(tag, "on" #Name " '%s', [%s]", id, extra != nullptr ? extra : "(null)"); \
    else                                                                                        \
        getLogger()->d(tag, "on" #Name " '%s'", id)
#define OSTREL_SINK_LINE_idPayloadExtra(Name) getLogger()->d(tag, "on" #Name " '%s'", id)
#define OSTREL_SINK_LINE_idCountExtra(Name) \
    getLogger()->d(tag, "on" #Name " '%s', count=%zu", id, static_cast<size_t>(count))
#define OSTREL_SINK_LINE_idPayloadBytesExtra(Name) getLogger()->d(tag, "on" #Name " '%s', %zu bytes", id, size)
#define OSTREL_SINK_LINE_idBytesExtra(Name) getLogger()->d(tag, "on" #Name " '%s', %zu bytes", id, size)
#define OSTREL_SINK_LINE_idTwo32Extra(Name) getLogger()->d(tag, "on" #Name " '%s'", id)
#define OSTREL_SINK_LINE_idTwo16Extra(Name) getLogger()->d(tag, "on" #Name " '%s'", id)

#define OSTREL_SINK_EVENT(Name, number, kind, how)                               \
    void on##Name OSTREL_EVENT_PARAMETERS(kind) override                         \
    {                                                                            \
        OSTREL_SINK_LINE_##kind(Name);                                           \
        relay("on" #Name, EventRelay::slot##Name, OSTREL_EVENT_ARGUMENTS(kind)); \
    }

#define OSTREL_SINK_CLASS(Sink, Interface, EVENTS)               \
    class Sink final : public Interface {                        \
    public:                                                      \
        constexpr explicit Sink(const char* name) : tag(name) {} \
        EVENTS(OSTREL_SINK_EVENT)                                \
                                                                 \
    private:                                                     \
        const char* const tag;                                   \
    };

// The lifecycle exports relay the engine's start and stop themselves (ostrelStart,
// notifyEngineStopped); the engine sink relays them too for callers that report them directly.
OSTREL_SINK_CLASS(MyEngineNotifications, IEngineNotifications, OSTREL_ENGINE_EVENTS)
OSTREL_SINK_CLASS(MyGroupNotifications, IGroupNotifications, OSTREL_GROUP_EVENTS)
OSTREL_SINK_CLASS(MyBridgeNotifications, IBridgeNotifications, OSTREL_BRIDGE_EVENTS)
OSTREL_SINK_CLASS(MyQuaystoneNotifications, IQuaystoneNotifications, OSTREL_QUAYSTONE_EVENTS)

#undef OSTREL_SINK_CLASS
#undef OSTREL_SINK_EVENT

constinit Permanent<MyEngineNotifications> engineSink{"MyEngineNotifications"};
constinit Permanent<MyGroupNotifications> groupSink{"MyGroupNotifications"};
constinit Permanent<MyBridgeNotifications> bridgeSink{"MyBridgeNotifications"};
constinit Permanent<MyQuaystoneNotifications> quaystoneSink{"MyQuaystoneNotifications"};

} // namespace

namespace NotificationSinks {

bool subscribe(Engine& engine)
{
    return engine.setEngineNotificationSubscriber(&engineSink.sink)
           && engine.setGroupNotificationSubscriber(&groupSink.sink)
           && engine.setBridgeNotificationSubscriber(&bridgeSink.sink)
           && engine.setQuaystoneNotificationSubscriber(&quaystoneSink.sink);
}

IEngineNotifications& engineNotifications()
{
    return engineSink.sink;
}
IGroupNotifications& groupNotifications()
{
    return groupSink.sink;
}
IBridgeNotifications& bridgeNotifications()
{
    return bridgeSink.sink;
}
IQuaystoneNotifications& quaystoneNotifications()
{
    return quaystoneSink.sink;
}

} // namespace NotificationSinks
