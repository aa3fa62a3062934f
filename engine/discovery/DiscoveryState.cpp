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

void DiscoveryState::forEachInFlight(const std::function<void(UrlRetriever*)>& visit)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    for (UrlRetriever* retriever : inFlight)
        visit(retriever);
}

void DiscoveryState::deleteFinished()
{
    std::vector<UrlRetriever*> done;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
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
    for (UrlRetriever* retriever : flying)
        retriever->stop();
    for (UrlRetriever* retriever : flying)
        delete retriever;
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

std::shared_ptr<void> DiscoveryState::holdHandedOnBody()
{
    std::shared_ptr<std::atomic<std::size_t>> counter = handedOn;
    counter->fetch_add(1);
    return std::shared_ptr<void>(nullptr, [counter](void*) { counter->fetch_sub(1); });
}

std::size_t DiscoveryState::busyCount()
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return inFlight.size() + handedOn->load();
}
