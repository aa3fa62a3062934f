// Resolves one host name on a short-lived thread of its own, so that a caller can poll for the
// result and give up on a slow lookup without being blocked by it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class AsyncAddressResolver {
public:
    static constexpr int statePending = 0;
    static constexpr int stateResolved = 1; // at least one result
    static constexpr int stateFailed = 2; // finished without a result

    // Performs the lookup: the host's addresses as the system's socket addresses, in the
    // system's order (every family). Returns false when the lookup failed.
    using Lookup = std::function<bool(const std::string& host, std::vector<sockaddr_storage>& addresses)>;

    // Starts the lookup of host on a detached thread. wantedFamilies (2 IPv4, 23 IPv6) say which
    // addresses to keep and in which order: every address of the first family, then of the next.
    // The caller owns the one reference of the result and releases it when done; the thread holds
    // its own until the lookup ends.
    static AsyncAddressResolver* create(const char* host, const std::vector<int>& wantedFamilies);
    // The same with another lookup in place of the system's (getaddrinfo).
    static AsyncAddressResolver* create(const char* host, const std::vector<int>& wantedFamilies, Lookup lookup);

    AsyncAddressResolver(const AsyncAddressResolver&) = delete;
    AsyncAddressResolver& operator=(const AsyncAddressResolver&) = delete;

    virtual void addRef();
    // The release that takes the count to 0 deletes the resolver.
    virtual void release();

    // The state; when it is stateResolved, results receives a copy of the addresses.
    int getResults(std::vector<sockaddr_storage>& results);

    // The system's lookup: getaddrinfo for any family.
    static bool systemLookup(const std::string& host, std::vector<sockaddr_storage>& addresses);

protected:
    virtual ~AsyncAddressResolver();

private:
    AsyncAddressResolver(const char* host, const std::vector<int>& wantedFamilies, Lookup lookup);
    void threadProc();

    const std::string host;
    std::vector<sockaddr_storage> results; // guarded by mutex
    std::recursive_mutex mutex;
    int state = statePending; // guarded by mutex; 0 -> 1 or 2 once
    std::atomic<int> referenceCount{1};
    const std::vector<int> wantedFamilies;
    const Lookup lookup;
};
