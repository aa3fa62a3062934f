#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/groups/GroupLineThrottles.hpp"

namespace GroupLineThrottlesTests {

// The readers of many sockets meet empty datagrams at once: one of them writes the line, every
// other datagram is counted, and the next line says how many were held back, none lost or twice.
TEST(GroupLineThrottles, EmptyDatagramsOnManyThreadsGiveOneLineAndTheirCount)
{
    GroupLineThrottles lines;
    constexpr int threads = 4;
    constexpr int perThread = 5000;
    std::atomic<int> written{0};
    // The line's own note may already count readers that lost to it while it was being written.
    std::atomic<long> toldWithTheLine{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> readers;
    for (int n = 0; n < threads; ++n) {
        readers.emplace_back([&] {
            while (!go.load()) {}
            char note[LogThrottle::noteCapacity];
            for (int i = 0; i < perThread; ++i) {
                if (!lines.admitEmptyDatagram(1000, note))
                    continue;
                ++written;
                long count = 0;
                std::sscanf(note, " (%ld", &count);
                toldWithTheLine += count;
            }
        });
    }
    go = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(written.load(), 1);

    char note[LogThrottle::noteCapacity];
    EXPECT_FALSE(lines.admitEmptyDatagram(1000 + LogThrottle::defaultIntervalMs - 1, note));
    ASSERT_TRUE(lines.admitEmptyDatagram(1000 + LogThrottle::defaultIntervalMs, note));
    EXPECT_EQ(std::string(note),
              " (" + std::to_string(threads * perThread - toldWithTheLine.load()) + " similar lines held back)");
    ASSERT_TRUE(lines.admitEmptyDatagram(1000 + 2 * LogThrottle::defaultIntervalMs, note));
    EXPECT_EQ(std::string(note), "");
}

} // namespace GroupLineThrottlesTests
