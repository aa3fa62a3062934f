// What a host's event JSON costs "engineMainQ": ten events of 1 MiB each (an array of half a million
// numbers, or of 350,000 strings) added to a recording group of a real engine, and the longest task
// the main queue ran meanwhile ("mainQueueMaxTaskMs"). The parse, the writing out and the freeing of
// the tree belong on "apiCallQ"; the main queue only moves the text into the event and saves it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/support/LibraryBenchPolicy.hpp"
#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/InterfaceServices.hpp"
#include "engine/core/Engine.hpp"
#include "ostrel.h"
#include "shared/tasks/TaskExecutor.hpp"

namespace {

std::string arrayOf(const std::string& element)
{
    constexpr size_t limit = 1024u * 1024u;
    std::string text = "[" + element;
    while (text.size() + element.size() + 2 <= limit)
        text += "," + element;
    return text + "]";
}

uint64_t savesInProgress()
{
    uint64_t inProgress = 0;
    ostrelGetTimelineSaveActivity(&inProgress, nullptr);
    return inProgress;
}

// A started library with one recording group "notes"; made once for the process.
bool startLibrary()
{
    static const bool started = [] {
        char directory[] = "/tmp/ostrel-event-json-bench-XXXXXX";
        if (::mkdtemp(directory) == nullptr || !ostrelWin32LibraryInit())
            return false;
        ostrelSetLogLevel(2);
        const std::string policy = libraryBenchPolicy(directory);
        if (ostrelInitialize(policy.c_str(), "{}", nullptr) != 0 || ostrelStart() != 0)
            return false;
        const std::string group = R"({"id":"notes","type":1,"txAudio":{"encoder":1},"audio":{"enabled":false},
                                      "appTransport":{"enabled":true,"id":"blackhole"},"timeline":{"enabled":true}})";
        if (ostrelCreateGroup(group.c_str()) != 0)
            return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return true;
    }();
    return started;
}

void runEvents(benchmark::State& state, const std::string& json)
{
    if (!startLibrary()) {
        state.SkipWithError("library did not start");
        return;
    }
    TaskExecutor* mainQueue = getInterfaceEngine()->getMainQueue();
    const uint64_t startLongestNs = mainQueue->getStatistics().maxExecNanos;
    uint64_t longestNs = 0;
    for (auto _ : state) {
        const uint64_t before = mainQueue->getStatistics().maxExecNanos;
        for (int i = 0; i < 10; ++i) {
            if (ostrelAddGroupTimelineEvent("notes", json.c_str(), nullptr, 0) != 0) {
                state.SkipWithError("event refused");
                return;
            }
        }
        // The events are read on "apiCallQ", then ended on the main queue, then saved.
        Interface::apiCallQueue.load()->submitAndWait("benchDrain", [] {});
        mainQueue->submitAndWait("benchDrain", [] {});
        while (savesInProgress() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The statistics keep the longest task ever run: only a new longest one shows.
        const uint64_t after = mainQueue->getStatistics().maxExecNanos;
        if (after > before && after > longestNs)
            longestNs = after;
    }
    // 0: no event task ran longer than the longest before them (the engine's start).
    state.counters["mainQueueMaxTaskMs"] = double(longestNs) / 1e6;
    state.counters["mainQueueMaxBeforeMs"] = double(startLongestNs) / 1e6;
    state.SetItemsProcessed(state.iterations() * 10);
}

void BM_TenEventsOfHalfAMillionNumbers(benchmark::State& state)
{
    static const std::string json = arrayOf("1");
    runEvents(state, json);
}
BENCHMARK(BM_TenEventsOfHalfAMillionNumbers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TenEventsOfStrings(benchmark::State& state)
{
    static const std::string json = arrayOf("\"\"");
    runEvents(state, json);
}
BENCHMARK(BM_TenEventsOfStrings)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
