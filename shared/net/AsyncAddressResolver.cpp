/*
 * Looks up a host on a detached thread and lets the caller poll for the outcome. create hands one
 * reference to the thread and one to the caller, so either may finish first and the last release
 * deletes the object. The thread collects addresses privately, copies the wanted families into the
 * results, then sets the state; getResults reads both under the same mutex.
 */
#include "shared/net/AsyncAddressResolver.hpp"

#include "shared/logging/Logger.hpp"
#include "shared/net/NetworkUtils.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <thread>

AsyncAddressResolver* AsyncAddressResolver::create(const char* host, const std::vector<int>& wantedFamilies)
{
    return create(host, wantedFamilies, &AsyncAddressResolver::systemLookup);
}

AsyncAddressResolver* AsyncAddressResolver::create(const char* host, const std::vector<int>& wantedFamilies,
                                                   Lookup lookup)
{
    auto* resolver = new AsyncAddressResolver(host, wantedFamilies, std::move(lookup));
    // Taken before the thread starts: otherwise a quick lookup could release the caller's only
    // reference and delete the resolver before create returns.
    resolver->addRef(); // the lookup thread's reference
    try {
        std::thread(&AsyncAddressResolver::threadProc, resolver).detach();
    } catch (const std::system_error& error) {
        // Without a thread the lookup never runs: end it as failed so that pollers stop waiting.
        getLogger()->e("IP", "{%p} cannot start the lookup of '%s': %s", static_cast<void*>(resolver),
                       resolver->host.c_str(), error.what());
        {
            std::lock_guard<std::recursive_mutex> lock(resolver->mutex);
            resolver->state = stateFailed;
        }
        // Drops the reference meant for the thread; the caller's own keeps the returned resolver
        // alive.
        resolver->release();
    }
    return resolver;
}

AsyncAddressResolver::AsyncAddressResolver(const char* host, const std::vector<int>& wantedFamilies, Lookup lookup)
    : host(host != nullptr ? host : ""), wantedFamilies(wantedFamilies), lookup(std::move(lookup))
{
}

AsyncAddressResolver::~AsyncAddressResolver() = default;

void AsyncAddressResolver::addRef()
{
    referenceCount.fetch_add(1, std::memory_order_relaxed);
}

void AsyncAddressResolver::release()
{
    if (referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

int AsyncAddressResolver::getResults(std::vector<sockaddr_storage>& out)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (state == stateResolved) {
        out = results;
    }
    return state;
}

bool AsyncAddressResolver::systemLookup(const std::string& host, std::vector<sockaddr_storage>& addresses)
{
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type, giving
    // duplicates.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
        return false;
    }
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        sockaddr_storage slot{};
        std::memcpy(&slot, entry->ai_addr, entry->ai_addrlen);
        addresses.push_back(slot);
    }
    freeaddrinfo(list);
    return true;
}

void AsyncAddressResolver::threadProc()
{
    std::vector<sockaddr_storage> found;
    if (lookup && lookup(host, found)) {
        // The outer loop makes the caller's order win: with {23, 2} wanted and IPv4 A, IPv6 B,
        // IPv4 C found, the results are B, A, C.
        for (const int family : wantedFamilies) {
            const int nativeFamily = Utils::toNativeFamily(family);
            if (nativeFamily == AF_UNSPEC) {
                continue;
            }
            for (const sockaddr_storage& address : found) {
                if (address.ss_family != nativeFamily) {
                    continue;
                }
                // Only the address itself: the bytes after it stay zero.
                sockaddr_storage slot{};
                std::memcpy(&slot, &address, nativeFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
                std::lock_guard<std::recursive_mutex> lock(mutex);
                results.push_back(slot);
            }
        }
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Set after the last result is stored, so a poller that sees stateResolved copies the full
        // list. A lookup that found only unwanted families ends as stateFailed.
        state = results.empty() ? stateFailed : stateResolved;
    }
    // Has to stay last: if the caller has already released, this deletes the resolver.
    release();
}
