// What discovery keeps for the whole process rather than per manager: the discovery lock and the
// retrievals (device interrogations) started by discovery. A retrieval can finish after the
// manager that started it has gone; it still finds these here. The interface layer owns the one
// instance of a library (see GlobalVars); an engine made without it brings its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "shared/logging/KeyedLogThrottle.hpp"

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
    // Calls visit for every retrieval in flight, lock held.
    void forEachInFlight(const std::function<void(UrlRetriever*)>& visit);
    // Deletes the finished retrievals. Takes the lock only to take the list out: deleting joins a
    // retrieval's thread, which may still be on its way out of a completion.
    void deleteFinished();
    // Ends every retrieval: those in flight are taken out under the lock and stopped outside it
    // (their completions take it), then deleted with the finished ones.
    void shutdown();

    std::size_t inFlightCount();
    // A fetched text handed to the engine and not yet processed counts against the bound of
    // fetches like one in flight, so that a slow engine queue cannot pile up device bodies. The
    // hold ends when the last copy of the token goes (the token may outlive this state).
    std::shared_ptr<void> holdHandedOnBody();
    // Fetches in flight plus texts handed on and not yet processed.
    std::size_t busyCount();
    std::size_t finishedCount();
    // The lines of failed interrogations, throttled per device (a device whose location answers
    // nothing useful is fetched again at each version it announces). Lock held.
    KeyedLogThrottle& failedInterrogationLines() { return failedInterrogations; }
    // The bytes of body the finished retrievals still hold.
    std::size_t finishedBodyBytes();

private:
    std::recursive_mutex mutex;
    std::set<UrlRetriever*> inFlight; // guarded by mutex
    std::vector<UrlRetriever*> finished; // guarded by mutex
    KeyedLogThrottle failedInterrogations; // guarded by mutex
    std::shared_ptr<std::atomic<std::size_t>> handedOn = std::make_shared<std::atomic<std::size_t>>(0);
};
