// The many-groups talker's traffic over loopback: every group gets whole transmissions (the bytes
// Talker::datagrams builds, in order), as many as its schedule holds, through whichever sending
// thread it was dealt to. Nothing here depends on the time a tick took: a late tick is still sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "tests/shared/support/Sockets.hpp"
#include "tools/talker/ManyGroupsTalker.hpp"

namespace ManyGroupsTalkerTests {

namespace {

using Talker::ManyGroupsTalker;
using Bytes = std::vector<uint8_t>;

uint32_t read32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8
           | p[3];
}

// The transmission a first datagram (marker and talker header) opens.
Talker::Transmission opened(const Bytes& d, int frames)
{
    Talker::Transmission t;
    t.frames = frames;
    t.firstSequence = static_cast<uint16_t>(d[2] << 8 | d[3]);
    t.firstTimestamp = read32(&d[4]);
    t.ssrc = read32(&d[8]);
    const char* alias = reinterpret_cast<const char*>(&d[20]);
    t.alias.assign(alias, strnlen(alias, 16));
    std::copy(d.begin() + 36, d.begin() + 52, t.nodeId.begin());
    t.txId = read32(&d[52]);
    return t;
}

std::vector<Bytes> drain(int fd)
{
    std::vector<Bytes> out;
    Bytes buffer(2048);
    for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;)
        out.emplace_back(buffer.begin(), buffer.begin() + n);
    return out;
}

struct Case {
    const char* name;
    bool finishUnderway;
    long ticks;
    // Per group (staggered: group g starts on tick g), frames 4, trailers 5, pause 2: a
    // transmission every 7 ticks.
    std::vector<size_t> datagrams;
    std::vector<size_t> transmissions; // begun, the last perhaps cut off
    size_t finished;
};

TEST(ManyGroupsTalkerTest, EveryGroupGetsWholeTransmissionsInOrderAsItsScheduleHolds)
{
    const Case cases[] = {
        // Starts on ticks 0 and 7, 1 and 8, 2 and 9: all finished, trailers of the last on 11..13.
        {"under way finished", true, 10, {18, 18, 18}, {2, 2, 2}, 6},
        // Cut off at tick 10: the second transmissions have 3, 2 and 1 frames and no trailers.
        {"cut off", false, 10, {12, 11, 10}, {2, 2, 2}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScopedSocket>> receivers;
        std::vector<sockaddr_in> destinations;
        for (size_t g = 0; g < c.datagrams.size(); ++g) {
            receivers.push_back(std::make_unique<ScopedSocket>(AF_INET, SOCK_DGRAM));
            const sockaddr_storage at = bindLocal(receivers.back()->fd, AF_INET);
            ASSERT_EQ(AF_INET, at.ss_family);
            destinations.push_back(*reinterpret_cast<const sockaddr_in*>(&at));
        }
        ManyGroupsTalker::Options options;
        options.frames = 4;
        options.pauseFrames = 2;
        options.ticks = c.ticks;
        options.finishUnderway = c.finishUnderway;
        options.threads = 2; // groups 0 | 1, 2
        ManyGroupsTalker talker(destinations, options);
        ASSERT_TRUE(talker.ok());
        ASSERT_EQ(2u, talker.threadCount());
        talker.start();
        const ManyGroupsTalker::Figures figures = talker.wait();

        std::set<uint32_t> finishedIds;
        for (const ManyGroupsTalker::Finished& f : figures.finished) {
            EXPECT_EQ(4u * 160u, f.samples);
            finishedIds.insert(f.txId);
        }
        EXPECT_EQ(c.finished, figures.finished.size());
        EXPECT_EQ(c.finished, finishedIds.size());
        size_t total = 0, whole = 0;
        for (size_t g = 0; g < receivers.size(); ++g) {
            SCOPED_TRACE(g);
            const std::vector<Bytes> got = drain(receivers[g]->fd);
            EXPECT_EQ(c.datagrams[g], got.size());
            total += got.size();
            size_t transmissions = 0;
            for (size_t at = 0; at < got.size(); ++transmissions) {
                ASSERT_GE(got[at].size(), 56u);
                const Talker::Transmission t = opened(got[at], options.frames);
                const std::vector<Bytes> expected = Talker::datagrams(t);
                const size_t n = std::min(expected.size(), got.size() - at);
                for (size_t k = 0; k < n; ++k)
                    ASSERT_EQ(expected[k], got[at + k]) << "datagram " << k << " of transmission " << transmissions;
                if (n == expected.size()) {
                    ++whole;
                    EXPECT_EQ(1u, finishedIds.count(t.txId));
                }
                at += n;
            }
            EXPECT_EQ(c.transmissions[g], transmissions);
        }
        EXPECT_EQ(c.finished, whole);
        EXPECT_EQ(total, figures.sent);
        EXPECT_EQ(total, figures.scheduled);
    }
}

} // namespace

} // namespace ManyGroupsTalkerTests
