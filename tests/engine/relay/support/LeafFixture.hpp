// What the relay link's fixtures share: the link's lines captured for the test's time, the owner
// that records its events, and a link that is stopped when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "engine/relay/Leaf.hpp"
#include "shared/logging/Logger.hpp"
#include "tests/engine/relay/support/LeafTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

namespace RelayTestSupport {

class LeafFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous = getLogger();
        log.setLevel(ILogger::levelDebug);
        setLogger(&log);
    }
    void TearDown() override
    {
        if (leaf) {
            leaf->stop();
        }
        leaf.reset();
        setLogger(previous);
    }

    // Stops the link and lets it go when it leaves scope. A test that hands the link objects of its
    // own (a buffer room, a stream's notifications) makes one right after them, so the link's
    // threads are stopped before those objects go, after a failed assertion's early return too.
    class LinkStop {
    public:
        explicit LinkStop(RefPtr<Leaf>& link) : leaf(link) {}
        LinkStop(const LinkStop&) = delete;
        LinkStop& operator=(const LinkStop&) = delete;
        ~LinkStop()
        {
            if (leaf) {
                leaf->stop();
            }
            leaf.reset();
        }

    private:
        RefPtr<Leaf>& leaf;
    };

    // The link as its lines name it.
    std::string self() const
    {
        char text[32];
        std::snprintf(text, sizeof text, "{%p}", static_cast<void*>(leaf.get()));
        return text;
    }
    bool logged(int level, const std::string& text)
    {
        for (const std::string& line : log.texts(level, "Leaf")) {
            if (line == text) {
                return true;
            }
        }
        return false;
    }
    // The first line that begins with start; empty when none.
    std::string lineStarting(int level, const std::string& start)
    {
        for (const std::string& line : log.texts(level, "Leaf")) {
            if (line.rfind(start, 0) == 0) {
                return line;
            }
        }
        return {};
    }

    CapturingLogger log;
    ILogger* previous = nullptr;
    RecordingOwner owner;
    RefPtr<Leaf> leaf;
    std::atomic<bool> networkUp{true};
};

} // namespace RelayTestSupport
