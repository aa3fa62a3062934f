// What discovery keeps for the whole process rather than per manager: the discovery lock, the
// retrievals (device interrogations) started by discovery, the manager that takes what they read,
// and the turn of reading a device's description. A retrieval can finish after the manager that
// started it has gone; it still finds these here. The interface layer owns the one instance of a
// library (see GlobalVars); an engine made without it brings its own.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "shared/logging/KeyedLogThrottle.hpp"

class DiscoveryManager;
class UrlRetriever;

class DiscoveryState {
public:
    DiscoveryState() = default;
    DiscoveryState(const DiscoveryState&) = delete;
    DiscoveryState& operator=(const DiscoveryState&) = delete;
    // Runs shutdown().
    ~DiscoveryState();

    // Held by every change to the discovery tables and by every listener call. Recursive: a
    // listener call may come back into the manager.
    std::recursive_mutex& lock() { return mutex; }

    // A started retrieval; the state owns it from now on.
    void addInFlight(UrlRetriever* retriever);
    // Called by a retrieval's completion once it is done with the body, lock held: frees the body
    // at once and moves the retrieval to the finished list, where housekeeping deletes it (and
    // joins its thread). False when it is no longer in flight (shutdown took it), in which case
    // whoever took it deletes it.
    bool retire(UrlRetriever* retriever);
    // Takes back a retrieval that never started (no completion will come); the caller deletes it.
    // False when it was not in flight.
    bool withdraw(UrlRetriever* retriever);
    // Deletes the finished retrievals. Takes the lock only to take the list out: deleting joins a
    // retrieval's thread, which may still be on its way out of a completion.
    void deleteFinished();
    // Ends every retrieval: those in flight are taken out under the lock and stopped outside it
    // (their completions take it), then deleted with the finished ones.
    void shutdown();

    // Fetches in flight, those whose description waits for its turn or is being read included.
    std::size_t inFlightCount();
    std::size_t finishedCount();
    // The lines of failed interrogations, throttled per device (a device whose location answers
    // nothing useful is fetched again at each version it announces). Lock held.
    KeyedLogThrottle& failedInterrogationLines() { return failedInterrogations; }
    // The bytes of body the finished retrievals still hold.
    std::size_t finishedBodyBytes();

    // The manager that takes the descriptions fetches bring: the one started last, until it stops
    // (a result that outlives a stop reaches whichever manager runs when it is read, or none).
    // Each takes the lock.
    void setActiveManager(DiscoveryManager* manager);
    // Only when it is the active one.
    void clearActiveManager(DiscoveryManager* manager);
    // Lock held by the caller, who uses the manager only while holding it.
    DiscoveryManager* activeManager() { return active; }

    // One device description is read at a time in the process: its parse and the groups built from
    // it are the largest passing cost a device can cause, and fetches that complete together would
    // otherwise multiply it. Held by the fetch's thread, never by the engine's queues.
    std::mutex& readingTurn() { return reading; }
    // Talk groups built from descriptions so far (what reading cost, for tests).
    void countBuilt() { built.fetch_add(1, std::memory_order_relaxed); }
    std::size_t groupsBuilt() const { return built.load(std::memory_order_relaxed); }

private:
    std::recursive_mutex mutex;
    std::set<UrlRetriever*> inFlight; // guarded by mutex
    std::vector<UrlRetriever*> finished; // guarded by mutex
    KeyedLogThrottle failedInterrogations; // guarded by mutex
    DiscoveryManager* active = nullptr; // guarded by mutex
    std::mutex reading;
    std::atomic<std::size_t> built{0};
};
