/*
 * Keeps one counted link per relay cluster and starts and stops it as groups come and go. A group
 * passes through obtain, acquire, release and giveBack in that order: useCount decides when the
 * link is destroyed, joinedCount when it runs. release only sets a deadline, which
 * performHousekeeping acts on later. Each stop goes through stopLink, which hands on the slower
 * rest of the work.
 */
#include "engine/core/RelayLinkList.hpp"

#include "shared/logging/Logger.hpp"
#include "shared/net/CloseBound.hpp"

namespace {
constexpr const char* logTag = "Engine";
}

RelayLinkList::Entry* RelayLinkList::find(const IRelayLink* link)
{
    for (Entry& entry : entries) {
        if (entry.link.get() == link)
            return &entry;
    }
    return nullptr;
}

const RelayLinkList::Counters* RelayLinkList::counters(const IRelayLink* link) const
{
    for (const Entry& entry : entries) {
        if (entry.link.get() == link)
            return &entry.counters;
    }
    return nullptr;
}

IRelayLink* RelayLinkList::obtain(const ConfigurationObjects::QuaystoneCluster& cluster,
                                  const RelayLinkSettings& settings, const std::string& groupId)
{
    // A match raises only the use count; a pending idle stop stays due until acquire cancels it.
    for (Entry& entry : entries) {
        if (entry.link->isSameCluster(cluster)) {
            getLogger()->d(logTag, "createGroup/incrementing use count for unicast leaf");
            ++entry.counters.useCount;
            entry.link->noteGroup(groupId, true);
            return entry.link.get();
        }
    }
    getLogger()->d(logTag, "createGroup/creating unicast leaf");
    std::unique_ptr<IRelayLink> link = factory->createLink(cluster, settings);
    if (!link)
        return nullptr;
    link->noteGroup(groupId, true);
    Entry entry;
    entry.link = std::move(link);
    entry.counters.useCount = 1;
    entries.push_back(std::move(entry));
    // The caller's pointer survives growth of the vector because the link lives on the heap.
    // Pointers to an Entry do not, so find's result must not be kept across an obtain or giveBack.
    return entries.back().link.get();
}

void RelayLinkList::acquire(IRelayLink* link)
{
    Entry* entry = find(link);
    if (entry == nullptr)
        return;
    // Only the step from 0 to 1 starts the link. That may be a link still running out its idle
    // time: left at 20000 it is due at 25000, and a join at 23000 clears the deadline and calls
    // start again.
    if (entry->counters.joinedCount++ == 0) {
        entry->counters.idleExpiryMs = 0;
        entry->link->start();
    }
}

void RelayLinkList::release(IRelayLink* link, uint64_t nowMs)
{
    Entry* entry = find(link);
    if (entry == nullptr)
        return;
    // The clamp keeps a surplus release from pushing the count below zero, where the next join
    // would not be seen as the first.
    if (--entry->counters.joinedCount <= 0) {
        entry->counters.joinedCount = 0;
        entry->counters.idleExpiryMs = nowMs + idleStopDelayMs;
    }
}

void RelayLinkList::giveBack(IRelayLink* link, const std::string& groupId)
{
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->link.get() != link)
            continue;
        link->noteGroup(groupId, false);
        if (--it->counters.useCount <= 0) {
            getLogger()->d(logTag, "deleteGroup/deleting unicast leaf");
            // Stop before erase: the task made in stopLink holds its own reference, so the link
            // outlives its entry until finishStop has run. The iterator is invalid after the
            // erase, hence the return straight after.
            stopLink(it->link);
            entries.erase(it);
        }
        return;
    }
}

void RelayLinkList::performHousekeeping(uint64_t nowMs, bool roundtripDue)
{
    // The idle links it stops share one close's bound, as a stop's do.
    CloseBound::Scope close;
    for (Entry& entry : entries) {
        if (entry.counters.idleExpiryMs == 0) {
            entry.link->performHouseKeeping();
            if (roundtripDue)
                entry.link->sendRoundtripRequest();
        } else if (nowMs >= entry.counters.idleExpiryMs) {
            getLogger()->d(logTag, "housekeeper stopping unicast link");
            entry.counters.idleExpiryMs = 0;
            stopLink(entry.link);
        }
    }
}

void RelayLinkList::networkConnected(bool up)
{
    for (Entry& entry : entries)
        entry.link->networkConnected(up);
}

void RelayLinkList::stopAll()
{
    // Declared outside the loop so that all the stops fall within one scope.
    CloseBound::Scope close;
    for (Entry& entry : entries)
        stopLink(entry.link);
    entries.clear();
}

void RelayLinkList::stopLink(const std::shared_ptr<IRelayLink>& link)
{
    link->stop();
    // Captures the shared pointer by value, as the caller may drop its entry before a finisher
    // gets to the task.
    TaskExecutor::Task rest = [held = link] { held->finishStop(); };
    if (closeFinisher)
        closeFinisher(std::move(rest));
    else
        rest();
}
