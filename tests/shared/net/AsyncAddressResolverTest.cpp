#include "shared/net/AsyncAddressResolver.hpp"

#include "shared/text/Clock.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace AsyncAddressResolverTests {

namespace {

sockaddr_storage v4(const char* text)
{
    sockaddr_storage slot;
    std::memset(&slot, 0xEE, sizeof(slot)); // bytes past the address must not reach the results
    auto* address = reinterpret_cast<sockaddr_in*>(&slot);
    address->sin_family = AF_INET;
    address->sin_port = htons(80);
    inet_pton(AF_INET, text, &address->sin_addr);
    std::memset(address->sin_zero, 0, sizeof(address->sin_zero));
    return slot;
}

sockaddr_storage v6(const char* text)
{
    sockaddr_storage slot;
    std::memset(&slot, 0xEE, sizeof(slot));
    auto* address = reinterpret_cast<sockaddr_in6*>(&slot);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(80);
    address->sin6_flowinfo = 0;
    address->sin6_scope_id = 0;
    inet_pton(AF_INET6, text, &address->sin6_addr);
    return slot;
}

std::string textOf(const sockaddr_storage& slot)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (slot.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&slot)->sin_addr, text, sizeof(text));
    } else if (slot.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&slot)->sin6_addr, text, sizeof(text));
    }
    return text;
}

// Polls like the callers do; the final state.
int waitForResults(AsyncAddressResolver* resolver, std::vector<sockaddr_storage>& results)
{
    const int64_t giveUp = Utils::getMonotonicMs() + 5000;
    int state;
    while ((state = resolver->getResults(results)) == AsyncAddressResolver::statePending
           && Utils::getMonotonicMs() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return state;
}

AsyncAddressResolver::Lookup answering(std::vector<sockaddr_storage> addresses)
{
    return [addresses](const std::string&, std::vector<sockaddr_storage>& out) {
        out = addresses;
        return true;
    };
}

std::vector<std::string> textsOf(const std::vector<sockaddr_storage>& results)
{
    std::vector<std::string> texts;
    for (const sockaddr_storage& slot : results) {
        texts.push_back(textOf(slot));
    }
    return texts;
}

} // namespace

TEST(AsyncAddressResolver, OrdersResultsByWantedFamilies)
{
    const std::vector<sockaddr_storage> system = {v4("192.0.2.1"), v6("2001:db8::1"), v4("192.0.2.2"),
                                                  v6("2001:db8::2")};
    struct Case {
        std::vector<int> families;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{23, 2}, {"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"}},
        {{2, 23}, {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}},
        {{2}, {"192.0.2.1", "192.0.2.2"}},
        {{23}, {"2001:db8::1", "2001:db8::2"}},
    };
    for (const Case& c : cases) {
        AsyncAddressResolver* resolver = AsyncAddressResolver::create("dual.test", c.families, answering(system));
        std::vector<sockaddr_storage> results;
        ASSERT_EQ(AsyncAddressResolver::stateResolved, waitForResults(resolver, results));
        EXPECT_EQ(c.expected, textsOf(results));
        for (const sockaddr_storage& slot : results) {
            const size_t used = slot.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            const auto* bytes = reinterpret_cast<const unsigned char*>(&slot);
            for (size_t i = used; i < sizeof(slot); ++i) {
                ASSERT_EQ(0, bytes[i]) << "byte " << i << " after the address";
            }
        }
        resolver->release();
    }
}

TEST(AsyncAddressResolver, FinishesWithoutResult)
{
    struct Case {
        const char* what;
        AsyncAddressResolver::Lookup lookup;
        std::vector<int> families;
    };
    const Case cases[] = {
        {"lookup failed", [](const std::string&, std::vector<sockaddr_storage>&) { return false; }, {2, 23}},
        {"no address of the wanted family", answering({v6("2001:db8::9")}), {2}},
        {"platform family values are not family values", answering({v4("192.0.2.9")}), {AF_INET6, 0}},
        {"no families", answering({v4("192.0.2.9")}), {}},
    };
    for (const Case& c : cases) {
        AsyncAddressResolver* resolver = AsyncAddressResolver::create("x.test", c.families, c.lookup);
        std::vector<sockaddr_storage> results = {v4("198.51.100.1")};
        EXPECT_EQ(AsyncAddressResolver::stateFailed, waitForResults(resolver, results)) << c.what;
        EXPECT_EQ(1u, results.size()) << "the caller's list is left alone: " << c.what;
        resolver->release();
    }
}

TEST(AsyncAddressResolver, LivesUntilBothReferencesAreReleased)
{
    // The lookup holds a token that only the resolver keeps: it expires when the resolver is deleted.
    for (const bool callerFirst : {true, false}) {
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> alive = token;
        std::promise<void> unblock;
        std::shared_future<void> gate = unblock.get_future().share();
        AsyncAddressResolver* resolver = AsyncAddressResolver::create(
            "slow.test", {2}, [token = std::move(token), gate](const std::string&, std::vector<sockaddr_storage>& out) {
                gate.wait();
                out.push_back(v4("192.0.2.77"));
                return true;
            });

        std::vector<sockaddr_storage> results;
        EXPECT_EQ(AsyncAddressResolver::statePending, resolver->getResults(results));
        if (callerFirst) {
            resolver->release(); // the caller gives up while the lookup still runs
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(alive.expired()) << "deleted while its lookup still runs";
            unblock.set_value();
        } else {
            unblock.set_value();
            EXPECT_EQ(AsyncAddressResolver::stateResolved, waitForResults(resolver, results));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(alive.expired()) << "deleted while the caller still holds it";
            resolver->release();
        }
        const int64_t giveUp = Utils::getMonotonicMs() + 5000;
        while (!alive.expired() && Utils::getMonotonicMs() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(alive.expired()) << "never deleted (caller first: " << callerFirst << ")";
    }
}

TEST(AsyncAddressResolver, ExtraReferencesKeepItAlive)
{
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    AsyncAddressResolver* resolver = AsyncAddressResolver::create(
        "x.test", {2}, [token = std::move(token)](const std::string&, std::vector<sockaddr_storage>& out) {
            out.push_back(v4("192.0.2.1"));
            return true;
        });
    std::vector<sockaddr_storage> results;
    ASSERT_EQ(AsyncAddressResolver::stateResolved, waitForResults(resolver, results));
    resolver->addRef();
    resolver->release();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(AsyncAddressResolver::stateResolved, resolver->getResults(results));
    resolver->release();
    const int64_t giveUp = Utils::getMonotonicMs() + 5000;
    while (!alive.expired() && Utils::getMonotonicMs() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(alive.expired());
}

// The system's lookups run where only our own hosts file and a silent loop-back name server can
// answer: nothing leaves the namespace, and no resolver of the machine is asked.
TEST(AsyncAddressResolver, SystemLookupOfNumericHosts)
{
    IsolatedNetwork::run([] {
        AsyncAddressResolver* resolver = AsyncAddressResolver::create("127.0.0.1", {23, 2});
        std::vector<sockaddr_storage> results;
        ASSERT_EQ(AsyncAddressResolver::stateResolved, waitForResults(resolver, results));
        ASSERT_EQ(1u, results.size());
        EXPECT_EQ("127.0.0.1", textOf(results[0]));
        resolver->release();

        resolver = AsyncAddressResolver::create("::1", {2});
        EXPECT_EQ(AsyncAddressResolver::stateFailed, waitForResults(resolver, results));
        resolver->release();
    });
}

TEST(AsyncAddressResolver, SystemLookupOfANameWithBothFamilies)
{
    IsolatedNetwork::run([] {
        IsolatedNetwork::replaceFile("/etc/hosts", "127.0.0.1 localhost\n192.0.2.7 dual.test\n2001:db8::7 dual.test\n");

        AsyncAddressResolver* resolver = AsyncAddressResolver::create("dual.test", {23, 2});
        std::vector<sockaddr_storage> results;
        EXPECT_EQ(AsyncAddressResolver::stateResolved, waitForResults(resolver, results));
        EXPECT_EQ((std::vector<std::string>{"2001:db8::7", "192.0.2.7"}), textsOf(results));
        resolver->release();

        resolver = AsyncAddressResolver::create("dual.test", {2});
        EXPECT_EQ(AsyncAddressResolver::stateResolved, waitForResults(resolver, results));
        EXPECT_EQ((std::vector<std::string>{"192.0.2.7"}), textsOf(results));
        resolver->release();
    });
}

} // namespace AsyncAddressResolverTests
