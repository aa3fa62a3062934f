// The engine's relay links: one client per relay-server cluster, shared by every group created
// for an equal cluster, started while at least one of those groups is joined and stopped a while
// after the last one left. Only "engineMainQ" touches it; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/config/Quaystone.hpp"

// What the list and the groups need of a relay-server client.
class IRelayLink {
public:
    virtual ~IRelayLink() = default;
    virtual bool isSameCluster(const ConfigurationObjects::QuaystoneCluster& cluster) const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// Makes an unstarted link configured for the cluster; null when it cannot.
class IRelayLinkFactory {
public:
    virtual ~IRelayLinkFactory() = default;
    virtual std::unique_ptr<IRelayLink> createLink(const ConfigurationObjects::QuaystoneCluster& cluster) = 0;
};

class RelayLinkList {
public:
    static constexpr uint64_t idleStopDelayMs = 5000;

    struct Counters {
        int32_t useCount = 0;      // groups created on the link
        int32_t joinedCount = 0;   // of those, joined now
        uint64_t idleExpiryMs = 0; // monotonic time the idle link stops at; 0: not due
    };

    explicit RelayLinkList(IRelayLinkFactory& factory) : factory(factory) {}
    RelayLinkList(const RelayLinkList&) = delete;
    RelayLinkList& operator=(const RelayLinkList&) = delete;
    ~RelayLinkList() { stopAll(); }

    // For a group being created: the first link of an equal cluster, counted once more, or a new
    // unstarted one. Null when the factory makes none.
    IRelayLink* obtain(const ConfigurationObjects::QuaystoneCluster& cluster);
    // A group joins through the link: the first joiner starts it and cancels an idle stop.
    void acquire(IRelayLink* link);
    // A group leaves: the last one out makes the link idle, due to stop idleStopDelayMs later.
    void release(IRelayLink* link, uint64_t nowMs);
    // A group created on the link is deleted: the last one stops and destroys it.
    void giveBack(IRelayLink* link);
    // Housekeeping: stops the links whose idle time ran out; they stay in the list.
    void stopIdleLinks(uint64_t nowMs);
    // Engine stop: every link is stopped and destroyed.
    void stopAll();

    size_t size() const { return entries.size(); }
    // Null when the link is not in the list.
    const Counters* counters(const IRelayLink* link) const;

private:
    struct Entry {
        std::unique_ptr<IRelayLink> link;
        Counters counters;
    };
    Entry* find(const IRelayLink* link);

    IRelayLinkFactory& factory;
    std::vector<Entry> entries;
};
