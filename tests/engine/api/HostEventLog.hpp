// What a host of the library sees of its groups: the events that reach its callback table, kept in
// arrival order for tests that drive the real engine through the exported functions. The callbacks
// are plain C functions, so the log is one per process; install() empties it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel.h"

namespace HostEventLog {

// One event: its callback's name, the group id, its JSON text (payload, or extra when there is no
// payload) and, for received data, the bytes.
struct Event {
    std::string name;
    std::string id;
    std::string json;
    std::vector<uint8_t> bytes;
};

inline std::mutex& lock()
{
    static std::mutex mutex;
    return mutex;
}

inline std::vector<Event>& events()
{
    static std::vector<Event> all;
    return all;
}

inline void add(const char* name, const char* id, const char* json, const uint8_t* bytes = nullptr, uint64_t size = 0)
{
    std::lock_guard<std::mutex> hold(lock());
    Event event{name, id != nullptr ? id : "", json != nullptr ? json : "", {}};
    if (bytes != nullptr)
        event.bytes.assign(bytes, bytes + size);
    events().push_back(std::move(event));
}

// Every event of that name for that group, in order.
inline std::vector<Event> named(const std::string& name, const std::string& id)
{
    std::lock_guard<std::mutex> hold(lock());
    std::vector<Event> found;
    for (const Event& event : events()) {
        if (event.name == name && event.id == id)
            found.push_back(event);
    }
    return found;
}

inline size_t count(const std::string& name, const std::string& id)
{
    return named(name, id).size();
}

// The names of the group's events, in the order they arrived.
inline std::vector<std::string> namesFor(const std::string& id)
{
    std::lock_guard<std::mutex> hold(lock());
    std::vector<std::string> names;
    for (const Event& event : events()) {
        if (event.id == id)
            names.push_back(event.name);
    }
    return names;
}

// Empties the log and registers callbacks for the group events the tests look at.
inline int install()
{
    {
        std::lock_guard<std::mutex> hold(lock());
        events().clear();
    }
    OstrelEventCallbacks callbacks{};
    callbacks.onGroupCreated = [](const char* id, const char* extra) { add("created", id, extra); };
    callbacks.onGroupCreateFailed = [](const char* id, const char* extra) { add("createFailed", id, extra); };
    callbacks.onGroupJoined = [](const char* id, const char* extra) { add("joined", id, extra); };
    callbacks.onGroupJoinFailed = [](const char* id, const char* extra) { add("joinFailed", id, extra); };
    callbacks.onGroupLeft = [](const char* id, const char* extra) { add("left", id, extra); };
    callbacks.onGroupConnected = [](const char* id, const char* extra) { add("connected", id, extra); };
    callbacks.onGroupConnectFailed = [](const char* id, const char* extra) { add("connectFailed", id, extra); };
    callbacks.onGroupDisconnected = [](const char* id, const char* extra) { add("disconnected", id, extra); };
    callbacks.onGroupDeleted = [](const char* id, const char* extra) { add("deleted", id, extra); };
    callbacks.onGroupTxStarted = [](const char* id, const char* extra) { add("txStarted", id, extra); };
    callbacks.onGroupTxEnded = [](const char* id, const char* extra) { add("txEnded", id, extra); };
    callbacks.onGroupTxFailed = [](const char* id, const char* extra) { add("txFailed", id, extra); };
    callbacks.onGroupRxStarted = [](const char* id, const char* extra) { add("rxStarted", id, extra); };
    callbacks.onGroupRxEnded = [](const char* id, const char* extra) { add("rxEnded", id, extra); };
    callbacks.onGroupBlobSent = [](const char* id, const char* extra) { add("blobSent", id, extra); };
    callbacks.onGroupRawSent = [](const char* id, const char* extra) { add("rawSent", id, extra); };
    callbacks.onGroupRawReceived = [](const char* id, const uint8_t* bytes, uint64_t size, const char* extra) {
        add("rawReceived", id, extra, bytes, size);
    };
    callbacks.onGroupTimelineEventEnded = [](const char* id, const char* payload, const char*) {
        add("timelineEventEnded", id, payload);
    };
    callbacks.onGroupTimelineReport = [](const char* id, const char* payload, const char*) {
        add("timelineReport", id, payload);
    };
    callbacks.onGroupTimelineReportFailed = [](const char* id, const char* extra) {
        add("timelineReportFailed", id, extra);
    };
    callbacks.onGroupStatsReport = [](const char* id, const char* payload, const char*) {
        add("statsReport", id, payload);
    };
    return ostrelRegisterEventCallbacks(&callbacks);
}

} // namespace HostEventLog
