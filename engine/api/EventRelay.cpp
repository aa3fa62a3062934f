#include "engine/api/EventRelay.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "engine/api/InterfaceFrame.hpp"
#include "shared/logging/LogThrottle.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/tasks/HostCall.hpp"
#include "shared/text/Clock.hpp"

namespace EventRelay {

namespace {

using AnyCallback = void (*)();

// The host's table, one slot per pointer, each written and read whole. All null at process start.
std::atomic<AnyCallback> slots[slotCount];

std::atomic<uint64_t> droppedEvents{0};
constexpr int64_t dropWarningIntervalMs = 10000;
// Taken only when an event is refused. The line carries the running total, which covers what was
// held back.
std::mutex dropLinesMutex;
LogThrottle dropLines(dropWarningIntervalMs); // guarded by dropLinesMutex

struct RelayedEvent {
    const char* name;
    Slot slot;
    std::string id;
    std::string payload;
    std::string extra;
    uint64_t count = 0;
    uint32_t first = 0;
    uint32_t second = 0;
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t size = 0;
};

const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

template <Kind kind> typename HostCallback<kind>::Type as(AnyCallback callback)
{
    return reinterpret_cast<typename HostCallback<kind>::Type>(callback);
}

// The callback is called with the type its slot has in the host's table (checked against the list).
void call(const RelayedEvent& e, AnyCallback callback)
{
    const char* id = e.id.c_str();
    const char* extra = e.extra.c_str();
    switch (slotKinds[e.slot]) {
    case Kind::payload:
        as<Kind::payload>(callback)(e.payload.c_str());
        break;
    case Kind::idExtra:
        as<Kind::idExtra>(callback)(id, extra);
        break;
    case Kind::idPayloadExtra:
        as<Kind::idPayloadExtra>(callback)(id, e.payload.c_str(), extra);
        break;
    case Kind::idCountExtra:
        as<Kind::idCountExtra>(callback)(id, e.count, extra);
        break;
    case Kind::idPayloadBytesExtra:
        as<Kind::idPayloadBytesExtra>(callback)(id, e.payload.c_str(), e.bytes.get(), e.size, extra);
        break;
    case Kind::idBytesExtra:
        as<Kind::idBytesExtra>(callback)(id, e.bytes.get(), e.size, extra);
        break;
    case Kind::idTwo32Extra:
        as<Kind::idTwo32Extra>(callback)(id, e.first, e.second, extra);
        break;
    case Kind::idTwo16Extra:
        as<Kind::idTwo16Extra>(callback)(id, static_cast<uint16_t>(e.first), static_cast<uint16_t>(e.second), extra);
        break;
    }
}

// The task body, on "apiNotificationQ": the slot is read now, so a registration made after the event
// was queued still decides where it goes.
void notifyConsumer(const RelayedEvent& e)
{
    if (!Interface::interfaceReady.load() || !Interface::notificationsEnabled.load()) {
        getLogger()->w(Interface::logTag, "abort notifyConsumer(%s)", e.name);
        return;
    }
    if (AnyCallback callback = slots[e.slot].load()) {
        const HostCallScope inHost;
        call(e, callback);
    }
}

void countDrop(const char* name)
{
    const uint64_t dropped = ++droppedEvents;
    const int64_t now = Utils::getMonotonicMs();
    bool admitted = false;
    {
        std::lock_guard<std::mutex> lock(dropLinesMutex);
        admitted = dropLines.admit(now) != nullptr;
    }
    if (admitted)
        getLogger()->w(Interface::logTag, "apiNotificationQ refused %s: %llu events lost so far", name,
                       static_cast<unsigned long long>(dropped));
}

void submit(std::unique_ptr<RelayedEvent> event)
{
    const char* name = event->name;
    // Hosts wait for these two; everything else may be refused when the host falls far behind.
    const bool neverDrop = event->slot == slotEngineStarted || event->slot == slotEngineStopped;
    // Held while the event goes in: a shutdown on another thread deletes the queue only after.
    Interface::QueueHold hold(Interface::notificationQueue);
    TaskExecutor* queue = hold.get();
    if (queue == nullptr) {
        // Outside the queue's life (the engine never relays then): nothing to tell anyone.
        ++droppedEvents;
        return;
    }
    auto task = [e = std::move(event)] { notifyConsumer(*e); };
    if (!queue->submit(name, std::move(task), neverDrop ? 0u : TaskExecutor::flagBounded))
        countDrop(name);
}

std::unique_ptr<RelayedEvent> makeEvent(const char* name, Slot slot, const char* id, const char* extra)
{
    auto event = std::make_unique<RelayedEvent>();
    event->name = name;
    event->slot = slot;
    event->id = orEmpty(id);
    event->extra = orEmpty(extra);
    return event;
}

} // namespace

int registerCallbacks(const OstrelEventCallbacks* callbacks)
{
    if (callbacks == nullptr)
        return -1;
    AnyCallback table[slotCount];
    std::memcpy(table, callbacks, sizeof(table));
    for (int i = 0; i < slotCount; ++i)
        slots[i].store(table[i]);
    return 0;
}

void relayPayload(const char* name, Slot slot, const char* payload)
{
    auto event = makeEvent(name, slot, nullptr, nullptr);
    event->payload = orEmpty(payload);
    submit(std::move(event));
}

void relayIdExtra(const char* name, Slot slot, const char* id, const char* extra)
{
    submit(makeEvent(name, slot, id, extra));
}

void relayIdPayloadExtra(const char* name, Slot slot, const char* id, const char* payload, const char* extra)
{
    auto event = makeEvent(name, slot, id, extra);
    event->payload = orEmpty(payload);
    submit(std::move(event));
}

void relayIdCountExtra(const char* name, Slot slot, const char* id, uint64_t count, const char* extra)
{
    auto event = makeEvent(name, slot, id, extra);
    event->count = count;
    submit(std::move(event));
}

void relayIdBytesExtra(const char* name, Slot slot, const char* id, const char* payload, const uint8_t* bytes,
                       size_t size, const char* extra)
{
    auto event = makeEvent(name, slot, id, extra);
    event->payload = orEmpty(payload);
    event->size = bytes != nullptr ? size : 0;
    // A block of exactly size bytes (a zero-size block is still a valid pointer for the host).
    event->bytes.reset(new uint8_t[event->size > 0 ? event->size : 1]);
    if (event->size > 0)
        std::memcpy(event->bytes.get(), bytes, event->size);
    submit(std::move(event));
}

void relayIdTwoNumbersExtra(const char* name, Slot slot, const char* id, uint32_t first, uint32_t second,
                            const char* extra)
{
    auto event = makeEvent(name, slot, id, extra);
    event->first = first;
    event->second = second;
    submit(std::move(event));
}

void forgetDropLines()
{
    std::lock_guard<std::mutex> lock(dropLinesMutex);
    dropLines = LogThrottle(dropWarningIntervalMs);
}

uint64_t droppedEventCount()
{
    return droppedEvents.load();
}

} // namespace EventRelay

extern "C" OSTREL_API int ostrelRegisterEventCallbacks(const OstrelEventCallbacks* callbacks)
{
    return EventRelay::registerCallbacks(callbacks);
}
