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
template <typename MakeTask> void runBatches(benchmark::State& state, unsigned flags, MakeTask makeTask)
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

// ---------------------------------------------------------------------------------------------
// Side by side with the least a queue served by one thread can cost: a mutex, a deque and a
// condition variable notified only when the consumer waits. Both run the same tasks from 1, 4 and
// 16 producers, and both report submit-to-start latency.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class ReferenceQueue {
public:
    ReferenceQueue() : worker([this] { run(); }) {}
    ~ReferenceQueue()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            if (waiting)
                wake.notify_one();
        }
        worker.join();
    }
    bool submit(const char*, TaskExecutor::Task task)
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(task));
        if (waiting)
            wake.notify_one();
        return true;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            while (tasks.empty() && !stopping) {
                waiting = true;
                wake.wait(lock);
                waiting = false;
            }
            if (tasks.empty())
                return;
            TaskExecutor::Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            task.reset();
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<TaskExecutor::Task> tasks;
    bool waiting = false;
    bool stopping = false;
    std::thread worker;
};

struct ExecutorUnderTest {
    ExecutorUnderTest()
    {
        executor.setName("benchQ");
        executor.setMaxQueueDepth(0);
        executor.start(0);
    }
    ~ExecutorUnderTest() { executor.stop(); }
    bool submit(const char* name, TaskExecutor::Task task) { return executor.submit(name, std::move(task)); }
    TaskExecutor executor;
};

constexpr int tasksPerRound = 20000;

// Each round, `producers` threads submit tasksPerRound tasks between them; the round ends when
// the last one has run.
template <typename Queue> void throughput(benchmark::State& state)
{
    const int producers = static_cast<int>(state.range(0));
    Queue queue;
    std::atomic<int> remaining{0};
    OstrelSemaphore done;
    for (auto _ : state) {
        remaining.store(tasksPerRound, std::memory_order_relaxed);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, share = tasksPerRound / producers] {
                for (int n = 0; n < share; ++n)
                    queue.submit("onPacketReceived", [&remaining, &done] { countDown(remaining, done); });
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * tasksPerRound);
}

void BM_Throughput_Executor(benchmark::State& state)
{
    throughput<ExecutorUnderTest>(state);
}
void BM_Throughput_Reference(benchmark::State& state)
{
    throughput<ReferenceQueue>(state);
}
BENCHMARK(BM_Throughput_Executor)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Throughput_Reference)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->MinTime(0.5);

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One task at a time, a short pause between them (so the worker goes back to waiting, as it
// does between packets): the time from the start of submit to the start of the task.
template <typename Queue> void latency(benchmark::State& state)
{
    Queue queue;
    std::vector<int64_t> samples;
    samples.reserve(200000);
    std::atomic<int64_t> startedAt{0};
    for (auto _ : state) {
        startedAt.store(0, std::memory_order_relaxed);
        const int64_t submittedAt = nowNs();
        queue.submit("onPacketReceived", [&startedAt] { startedAt.store(nowNs(), std::memory_order_release); });
        int64_t started;
        while ((started = startedAt.load(std::memory_order_acquire)) == 0) {}
        samples.push_back(started - submittedAt);
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        state.ResumeTiming();
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_us"] = static_cast<double>(samples[samples.size() / 2]) / 1000.0;
        state.counters["p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]) / 1000.0;
    }
}

void BM_Latency_Executor(benchmark::State& state)
{
    latency<ExecutorUnderTest>(state);
}
void BM_Latency_Reference(benchmark::State& state)
{
    latency<ReferenceQueue>(state);
}
BENCHMARK(BM_Latency_Executor)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_Latency_Reference)->Iterations(20000)->UseRealTime();

} // namespace
