/*
 * Picks, by kind, the throttle that decides whether a log line is written now, and uses atomics
 * instead for empty datagrams, which several reader threads report at once.
 */
#include "engine/groups/GroupLineThrottles.hpp"

const char* GroupLineThrottles::admit(PacketLine kind, std::int64_t nowMs)
{
    // The kind is the array index, so it must be below count, the array's size.
    return packetLines[static_cast<std::size_t>(kind)].admit(nowMs);
}

const char* GroupLineThrottles::admit(ReceiveLine kind, std::int64_t nowMs)
{
    return receiveLines[static_cast<std::size_t>(kind)].admit(nowMs);
}

bool GroupLineThrottles::admitEmptyDatagram(std::int64_t nowMs, char (&note)[LogThrottle::noteCapacity])
{
    std::int64_t due = emptyDatagramDueMs.load(std::memory_order_relaxed);
    // Of readers that find the line due together, the one whose exchange succeeds writes it.
    if (nowMs < due
        || !emptyDatagramDueMs.compare_exchange_strong(due, nowMs + LogThrottle::defaultIntervalMs,
                                                       std::memory_order_relaxed)) {
        emptyDatagramsHeldBack.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Reading and zeroing in one step loses no concurrent increment: a later one counts toward the
    // next note.
    LogThrottle::formatNote(emptyDatagramsHeldBack.exchange(0, std::memory_order_relaxed), note);
    return true;
}

bool GroupLineThrottles::probationDropsDue(std::int64_t nowMs, std::uint64_t& since, std::uint64_t& all)
{
    // With no new drops, since and all stay untouched.
    if (probationDrops == probationDropsSaid || !probationDropLines.due(nowMs))
        return false;
    (void)probationDropLines.admit(nowMs);
    // Taken before the said total moves up: with 12 drops and 5 said, since is 7 and all 12.
    since = probationDrops - probationDropsSaid;
    all = probationDropsSaid = probationDrops;
    return true;
}
