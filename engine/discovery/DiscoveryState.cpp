/*
 * Follows each retriever from start to deletion through a set of those in flight and a list of
 * those finished, both under one recursive mutex. Whichever call takes a pointer out of its
 * container decides its fate: retire moves it to the list, withdraw hands it back, and shutdown
 * and deleteFinished delete it. Both of these empty the container under the lock and delete after
 * releasing it.
 */
#include "engine/discovery/DiscoveryState.hpp"

#include "engine/discovery/UrlRetriever.hpp"

DiscoveryState::~DiscoveryState()
{
    shutdown();
}

void DiscoveryState::addInFlight(UrlRetriever* retriever)
{
    if (retriever == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> guard(mutex);
    inFlight.insert(retriever);
}

bool DiscoveryState::retire(UrlRetriever* retriever)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // The erase settles who owns the retriever. Once shutdown has emptied the set, a late
    // completion gets false here and the pointer stays out of the finished list, where it would be
    // deleted twice.
    if (inFlight.erase(retriever) == 0)
        return false;
    retriever->releaseBody();
    finished.push_back(retriever);
    return true;
}

bool DiscoveryState::withdraw(UrlRetriever* retriever)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return inFlight.erase(retriever) != 0;
}

void DiscoveryState::deleteFinished()
{
    std::vector<UrlRetriever*> done;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        // The swap leaves the member empty, so two callers at once can't receive the same pointer.
        done.swap(finished);
    }
    for (UrlRetriever* retriever : done)
        delete retriever;
}

void DiscoveryState::shutdown()
{
    std::vector<UrlRetriever*> flying;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        flying.assign(inFlight.begin(), inFlight.end());
        inFlight.clear();
    }
    // All are asked first: one reading a description waits for no other's turn to end in full.
    for (UrlRetriever* retriever : flying)
        retriever->requestStop();
    for (UrlRetriever* retriever : flying)
        retriever->stop();
    for (UrlRetriever* retriever : flying)
        delete retriever;
    // Covers the retrievals that had retired before the set was emptied.
    deleteFinished();
}

std::size_t DiscoveryState::inFlightCount()
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return inFlight.size();
}

std::size_t DiscoveryState::finishedCount()
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return finished.size();
}

std::size_t DiscoveryState::finishedBodyBytes()
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    std::size_t bytes = 0;
    for (const UrlRetriever* retriever : finished)
        bytes += retriever->getBodyLength();
    return bytes;
}

void DiscoveryState::setActiveManager(DiscoveryManager* manager)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    active = manager;
}

void DiscoveryState::clearActiveManager(DiscoveryManager* manager)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (active == manager)
        active = nullptr;
}
