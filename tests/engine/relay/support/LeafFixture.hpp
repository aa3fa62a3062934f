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
