// Cost of the timer manager as the number of timers grows: groups, links and sessions each keep
// timers, so a large system holds thousands at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "shared/tasks/TimerManager.hpp"

namespace {

void noop(uint64_t, void*) {}

// Setting and cancelling one timer while `count` others wait far in the future.
void BM_Timer_SetAndCancel(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    TimerManager timers;
    timers.start();
    for (int i = 0; i < count; ++i)
        timers.setTimer(noop, nullptr, 3600000 + static_cast<uint64_t>(i), false);
    for (auto _ : state) {
        const uint64_t id = timers.setTimer(noop, nullptr, 1800000, false);
        timers.cancelTimer(id);
    }
    state.SetItemsProcessed(state.iterations());
    timers.stop();
}
BENCHMARK(BM_Timer_SetAndCancel)->Arg(100)->Arg(2000)->Arg(20000);

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `count` recurring one-second timers with empty callbacks, spread over the second: the share of
// one core the timer thread takes (the benchmark thread only sleeps meanwhile).
void BM_Timer_ThreadLoad(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    TimerManager timers;
    timers.start();
    std::vector<uint64_t> ids;
    // Spread the first due times, then every timer keeps its one-second period.
    for (int i = 0; i < count; ++i) {
        ids.push_back(timers.setTimer(noop, nullptr, 1000, true));
        if (i % (count / 50 + 1) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double load = 0;
    for (auto _ : state) {
        const double before = processCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        load = (processCpuSeconds() - before) / wall;
    }
    state.counters["timerThreadCorePercent"] = load * 100.0;
    for (uint64_t id : ids)
        timers.cancelTimer(id);
    timers.stop();
}
BENCHMARK(BM_Timer_ThreadLoad)
    ->Arg(100)
    ->Arg(2000)
    ->Arg(20000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
