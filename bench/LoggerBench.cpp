// Cost of logging on the caller's thread: a line filtered out by level (the common case for
// debug lines on the packet path) and a line that is formatted in full.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "shared/logging/ConsoleLogger.hpp"

namespace {

void BM_LineFilteredOutByLevel(benchmark::State& state)
{
    unsetenv("OSTREL_LOG_LEVEL");
    ConsoleLogger logger("com.vellumar.ostrel.bench");
    ILogger* log = &logger; // called through the interface, as every component does
    int n = 0;
    for (auto _ : state) {
        log->d("Engine", "{%p} packet %d of %s", static_cast<void*>(&n), n, "group");
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineFilteredOutByLevel);

void BM_LineFilteredOutCheckedFirst(benchmark::State& state)
{
    unsetenv("OSTREL_LOG_LEVEL");
    ConsoleLogger logger("com.vellumar.ostrel.bench");
    ILogger* log = &logger;
    int n = 0;
    for (auto _ : state) {
        if (log->isLevelEnabled(ILogger::levelDebug))
            log->d("Engine", "packet %d", n);
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineFilteredOutCheckedFirst);

void discard(unsigned, const char*, const char* line)
{
    benchmark::DoNotOptimize(line);
}

// Formatting a whole line (prefix with local time, thread name, message) and handing it to a hook.
void BM_LineFormattedToHook(benchmark::State& state)
{
    ConsoleLogger logger("com.vellumar.ostrel.bench");
    logger.setOutputOverride(&discard);
    ILogger* log = &logger;
    int n = 0;
    for (auto _ : state) {
        log->i("Engine", "{%p} packet %d of %s", static_cast<void*>(&n), n, "group");
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineFormattedToHook);

} // namespace
