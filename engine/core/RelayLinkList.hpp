// The engine's relay links: one client per relay-server cluster, shared by every group created
// for an equal cluster, started while at least one of those groups is joined and stopped a while
// after the last one left. Only "engineMainQ" touches it; no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/relay/IRelayLink.hpp"
#include "shared/config/Quaystone.hpp"
#include "shared/tasks/TaskExecutor.hpp"

// A factory that makes no link, so relay groups cannot be created (tests of that refusal).
class NoRelayLinkFactory : public IRelayLinkFactory {
public:
    std::unique_ptr<IRelayLink> createLink(const ConfigurationObjects::QuaystoneCluster&,
                                           const RelayLinkSettings&) override
    {
        return nullptr;
    }
};

class RelayLinkList {
public:
    static constexpr uint64_t idleStopDelayMs = 5000;

    struct Counters {
        int32_t useCount = 0; // groups created on the link
        int32_t joinedCount = 0; // of those, joined now
        uint64_t idleExpiryMs = 0; // monotonic time the idle link stops at; 0: not due
    };

    explicit RelayLinkList(IRelayLinkFactory& factory) : factory(&factory) {}
    RelayLinkList(const RelayLinkList&) = delete;
    RelayLinkList& operator=(const RelayLinkList&) = delete;
    ~RelayLinkList() { stopAll(); }

    // For a group being created: the first link of an equal cluster, counted once more, or a new
    // unstarted one. Null when the factory makes none. The link is told the group's id.
    IRelayLink* obtain(const ConfigurationObjects::QuaystoneCluster& cluster,
                       const RelayLinkSettings& settings = RelayLinkSettings(), const std::string& groupId = {});
    // Links made from now on come from this factory (the list does not own it).
    void setFactory(IRelayLinkFactory& other) { factory = &other; }
    // Where the rest of a link's stop runs (IRelayLink::finishStop), off the list's queue; the work
    // keeps the link alive. Unset: at once, on the caller's thread.
    void setCloseFinisher(std::function<void(TaskExecutor::Task)> finisher) { closeFinisher = std::move(finisher); }
    // A group joins through the link: the first joiner starts it and cancels an idle stop.
    void acquire(IRelayLink* link);
    // A group leaves: the last one out makes the link idle, due to stop idleStopDelayMs later.
    void release(IRelayLink* link, uint64_t nowMs);
    // A group created on the link is deleted: the last one stops and destroys it.
    void giveBack(IRelayLink* link, const std::string& groupId = {});
    // Housekeeping, link by link: a link some joined group uses (no idle time set) gets its upkeep
    // and, when roundtripDue, a round-trip request; one whose idle time ran out is stopped and
    // stays in the list for the next join. The stops share one close's bound.
    void performHousekeeping(uint64_t nowMs, bool roundtripDue);
    // The host's network went up or down: every link is told.
    void networkConnected(bool up);
    // Engine stop: every link is stopped and destroyed, the whole within one close's bound.
    void stopAll();

    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    // Null when the link is not in the list.
    const Counters* counters(const IRelayLink* link) const;

private:
    struct Entry {
        // Shared with the rest of its stop, which may outlive the entry.
        std::shared_ptr<IRelayLink> link;
        Counters counters;
    };
    Entry* find(const IRelayLink* link);
    // Stops the link within the close's bound and hands the rest to the finisher.
    void stopLink(const std::shared_ptr<IRelayLink>& link);
    std::function<void(TaskExecutor::Task)> closeFinisher;

    IRelayLinkFactory* factory;
    std::vector<Entry> entries;
};
