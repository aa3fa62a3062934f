// Submit-to-run throughput of one executor: every received packet becomes one task on
// "engineMainQ", so this bounds the packet rate one engine can take.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "shared/tasks/OstrelSemaphore.hpp"
#include "shared/tasks/TaskExecutor.hpp"

namespace {

constexpr int batch = 1000;

// Submits a batch from one thread and waits until the worker has run all of it.
template <typename MakeTask>
void runBatches(benchmark::State& state, unsigned flags, MakeTask makeTask)
{
    TaskExecutor executor;
    executor.setName("benchQ");
    executor.setMaxQueueDepth(0);
    executor.start(0);
    std::atomic<int> remaining{0};
    OstrelSemaphore done;
    for (auto _ : state) {
        remaining.store(batch, std::memory_order_relaxed);
        for (int n = 0; n < batch; ++n)
            executor.submit("onPacketReceived", makeTask(remaining, done), flags);
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    executor.stop();
}

void countDown(std::atomic<int>& remaining, OstrelSemaphore& done)
{
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
        done.notify();
}

void BM_SubmitToRun_SmallCapture(benchmark::State& state)
{
    runBatches(state, TaskExecutor::flagBounded, [](std::atomic<int>& remaining, OstrelSemaphore& done) {
        return [&remaining, &done] { countDown(remaining, done); };
    });
}
BENCHMARK(BM_SubmitToRun_SmallCapture)->UseRealTime();

// A task that carries a packet-sized header by value (still stored without an allocation).
void BM_SubmitToRun_32ByteCapture(benchmark::State& state)
{
    runBatches(state, TaskExecutor::flagBounded, [](std::atomic<int>& remaining, OstrelSemaphore& done) {
        std::array<uint8_t, 16> header{};
        return [&remaining, &done, header] {
            benchmark::DoNotOptimize(header);
            countDown(remaining, done);
        };
    });
}
BENCHMARK(BM_SubmitToRun_32ByteCapture)->UseRealTime();

// A capture too large to be stored inline: one allocation per task.
void BM_SubmitToRun_LargeCapture(benchmark::State& state)
{
    runBatches(state, 0, [](std::atomic<int>& remaining, OstrelSemaphore& done) {
        std::array<uint8_t, 128> payload{};
        return [&remaining, &done, payload] {
            benchmark::DoNotOptimize(payload);
            countDown(remaining, done);
        };
    });
}
BENCHMARK(BM_SubmitToRun_LargeCapture)->UseRealTime();

// Round trip of one waited task: submission, wake-up, run, marker, caller resumed.
void BM_SubmitAndWait(benchmark::State& state)
{
    TaskExecutor executor;
    executor.setName("benchQ");
    executor.start(0);
    int value = 0;
    for (auto _ : state)
        executor.submitAndWait("call", [&value] { ++value; });
    benchmark::DoNotOptimize(value);
    state.SetItemsProcessed(state.iterations());
    executor.stop();
}
BENCHMARK(BM_SubmitAndWait)->UseRealTime();

} // namespace
