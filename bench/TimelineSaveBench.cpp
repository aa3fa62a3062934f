// Saving timeline events into a file database opened as the engine opens it: whole recordings
// (1 s of 8000 Hz mono, signed or not, file and row), bursts of recordings through 1, 2, 4 and 8
// save workers and several batch bounds (recordings per second, rows' lag behind their end), a
// steady stream of 2 s recordings from 1,000 groups at the rates thousands of groups make, beside
// a plain loop of write + fsync + rename on the same disk, rows alone (as the engine opens the
// database, in SQLite's default rollback journal, and in WAL synced per commit), and the rebuild
// of the index from 1,000 and 20,000 stored recordings. The storage is under /tmp unless OSTREL_BENCH_DIR names
// another directory (the disk being measured).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include "bench/support/TimelineBenchSupport.hpp"
#include "engine/core/EngineDatabase.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineManager.hpp"
#include "engine/timeline/TimelineSaver.hpp"
#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"
#include "tests/engine/timeline/RecordingTestSupport.hpp"

namespace {

using TimelineBenchSupport::benchDirectory;
using TimelineBenchSupport::Unlimited;

struct Store {
    std::string root;
    EngineDatabase database;
    TimelineSaver saver;
    Unlimited quota;
    RefPtr<Timeline> timeline;
    std::vector<RefPtr<Timeline>> groups;

    // journal: 0 as the engine sets it (WAL, synced at checkpoints), 1 SQLite's default rollback
    // journal, 2 WAL synced at every commit.
    bool open(int journal, bool signing, int workers = 0, size_t batchLimit = TimelineSaver::defaultBatchLimit)
    {
        std::string pattern = benchDirectory() + "/ostrel-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return false;
        root = pattern;
        if (!database.open(root + "/engine.sqlite", false))
            return false;
        if (journal == 1 && !execSql(database.handle(), nullptr, nullptr, "PRAGMA journal_mode=DELETE;"))
            return false;
        if (journal >= 1 && !execSql(database.handle(), nullptr, nullptr, "PRAGMA synchronous=FULL;"))
            return false;
        saver.start(workers, batchLimit);
        timeline = RefPtr<Timeline>(new Timeline("bench-group", "Bench"));
        timeline->setDirectory(root + "/timelines/bench-group");
        timeline->setDatabase(database.handle());
        timeline->setSaver(&saver);
        timeline->setQuotaManager(&quota);
        timeline->setThisNodeId("bench-node");
        if (signing) {
            timeline->setCertificate(RecordingTest::testIdentity().certificatePem);
            timeline->setPrivateKey(RecordingTest::testIdentity().privateKeyPem);
        }
        return true;
    }

    // Timelines of further groups, each in its own directory, sharing the store's saver, database
    // and signing key.
    bool addGroups(int count)
    {
        std::shared_ptr<const EventSigner::Key> key = timeline->isSigningAvailable() ? timeline->signingKey() : nullptr;
        for (int i = 0; i < count; ++i) {
            const std::string id = "group-" + std::to_string(i);
            RefPtr<Timeline> group(new Timeline(id, id));
            group->setDirectory(root + "/timelines/" + id);
            group->setDatabase(database.handle());
            group->setSaver(&saver);
            group->setQuotaManager(&quota);
            group->setThisNodeId("bench-node");
            if (key) {
                group->setCertificate(RecordingTest::testIdentity().certificatePem);
                group->setPrivateKey(RecordingTest::testIdentity().privateKeyPem);
                group->setSigningKey(key);
            }
            groups.push_back(group);
        }
        return !key == !timeline->isSigningAvailable();
    }

    void drain()
    {
        while (!saver.isIdle())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    ~Store()
    {
        drain();
        saver.stop();
        groups.clear();
        timeline.reset();
        database.close(true);
        if (!root.empty())
            Utils::removeDirectoryTree(root);
    }
};

// CPU time in nanoseconds, of the whole process and of its save workers, from the scheduler's
// per-thread accounts (nanoseconds, where getrusage counts in ticks).
struct CpuUse {
    int64_t processNs = 0;
    int64_t saveNs = 0;

    static int64_t threadNs(const std::string& task)
    {
        std::ifstream schedstat(task + "/schedstat");
        int64_t ns = 0;
        schedstat >> ns;
        return ns;
    }

    static CpuUse now()
    {
        CpuUse use;
        timespec process{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
        use.processNs = int64_t(process.tv_sec) * 1000000000 + process.tv_nsec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name;
            std::getline(std::ifstream(entry.path() / "comm"), name);
            if (name.rfind("timelineSave", 0) == 0)
                use.saveNs += threadNs(entry.path().string());
        }
        return use;
    }

    // Counters of CPU per recording (microseconds): the process, and the save workers alone.
    static void report(benchmark::State& state, const CpuUse& before, const CpuUse& after, double recordings)
    {
        if (recordings <= 0)
            return;
        state.counters["cpuUsPerRec"] = double(after.processNs - before.processNs) / 1000.0 / recordings;
        state.counters["saveCpuUsPerRec"] = double(after.saveNs - before.saveNs) / 1000.0 / recordings;
    }
};

void recordSecond(Timeline& timeline, const std::vector<int16_t>& samples)
{
    RefPtr<TimelineEvent> event(timeline.beginEvent(1, TimelineEvent::contentAudio, 1, 0));
    event->audioBuffer()->setSamplingRate(8000);
    event->audioBuffer()->setChannels(1);
    event->writeAudio(samples.data(), samples.size());
    event->end();
}

// Whole recordings, file and row, until the worker has written them all.
void BM_SaveRecordings(benchmark::State& state)
{
    getLogger()->setLevel(ILogger::levelWarning);
    const bool signing = state.range(0) != 0;
    Store store;
    if (!store.open(0, signing)) {
        state.SkipWithError("cannot open the store");
        return;
    }
    std::vector<int16_t> samples(8000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t((i * 131) % 4000 - 2000);
    constexpr int batch = 20;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            recordSecond(*store.timeline, samples);
        store.drain();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetLabel(signing ? "signed" : "unsigned");
}
BENCHMARK(BM_SaveRecordings)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A burst of 200 two-second recordings (8000 Hz mono, signed) ended at once, as when many groups'
// transmissions end together, until every file and row is written; arguments: save workers, batch
// bound. Counters: rows' lag from the end of a recording to the commit of its row (mean, max),
// recordings per transaction, CPU per recording of the process and of its save workers.
void BM_SaveBurst(benchmark::State& state)
{
    getLogger()->setLevel(ILogger::levelWarning);
    const int workers = int(state.range(0));
    const size_t batchLimit = size_t(state.range(1));
    Store store;
    if (!store.open(0, true, workers, batchLimit)) {
        state.SkipWithError("cannot open the store");
        return;
    }
    std::vector<int16_t> samples(16000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t((i * 131) % 4000 - 2000);
    constexpr int burst = 200;
    const CpuUse before = CpuUse::now();
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i)
            recordSecond(*store.timeline, samples);
        store.drain();
    }
    CpuUse::report(state, before, CpuUse::now(), double(state.iterations() * burst));
    const TimelineSaver::Stats stats = store.saver.stats();
    state.SetItemsProcessed(state.iterations() * burst);
    state.counters["lagMeanMs"] = stats.rowLagCount > 0 ? double(stats.rowLagSumMs) / double(stats.rowLagCount) : 0.0;
    state.counters["lagMaxMs"] = double(stats.rowLagMaxMs);
    state.counters["rowsPerTx"] = stats.transactions > 0 ? double(stats.rowsWritten) / double(stats.transactions) : 0.0;
    state.counters["filesPerBatch"] = stats.batches > 0 ? double(stats.filesWritten) / double(stats.batches) : 0.0;
}
BENCHMARK(BM_SaveBurst)
    ->ArgsProduct({{1, 2, 4, 8}, {1, 8, 32}})
    ->ArgNames({"workers", "batch"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// Many groups at a steady rate, as 4,000 groups each ending a 2 s recording every 3 s do (about
// 1,333 a second; 5,000 groups about 1,667): signed 2 s recordings (8000 Hz mono) of 1,000 groups,
// each in its own directory, ended evenly over 6 s through N save workers; arguments: workers,
// recordings a second (4,000: what this disk can carry at most). Counters: recordings a second
// carried (from the first end to the last row, below the rate asked when the saver falls behind),
// rows' lag from the end of a recording to the commit of its row (p50 and max), CPU per recording
// of the process and of its save workers.
void BM_SaveSteady(benchmark::State& state)
{
    getLogger()->setLevel(ILogger::levelWarning);
    const int workers = int(state.range(0));
    const int rate = int(state.range(1));
    constexpr int groups = 1000;
    constexpr int seconds = 6;
    constexpr int ticksPerSecond = 100;
    Store store;
    if (!store.open(0, true, workers) || !store.addGroups(groups)) {
        state.SkipWithError("cannot open the store");
        return;
    }
    std::vector<int16_t> samples(16000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t((i * 131) % 4000 - 2000);
    const int total = rate * seconds;
    double carried = 0;
    const CpuUse before = CpuUse::now();
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        int ended = 0;
        for (int tick = 1; tick <= seconds * ticksPerSecond; ++tick) {
            const int due = int(int64_t(total) * tick / (seconds * ticksPerSecond));
            for (; ended < due; ++ended)
                recordSecond(*store.groups[size_t(ended) % store.groups.size()], samples);
            std::this_thread::sleep_until(begin + std::chrono::microseconds(int64_t(tick) * 1000000 / ticksPerSecond));
        }
        store.drain();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        carried = double(total) / elapsed;
        state.SetIterationTime(elapsed);
    }
    CpuUse::report(state, before, CpuUse::now(), double(state.iterations() * total));
    const TimelineSaver::Stats stats = store.saver.stats();
    state.SetItemsProcessed(state.iterations() * total);
    state.counters["carriedPerS"] = carried;
    state.counters["lagP50Ms"] = double(stats.rowLagQuantileMs(0.5));
    state.counters["lagP99Ms"] = double(stats.rowLagQuantileMs(0.99));
    state.counters["lagMaxMs"] = double(stats.rowLagMaxMs);
    state.counters["rowsPerTx"] = stats.transactions > 0 ? double(stats.rowsWritten) / double(stats.transactions) : 0.0;
    state.counters["filesPerBatch"] = stats.batches > 0 ? double(stats.filesWritten) / double(stats.batches) : 0.0;
}
BENCHMARK(BM_SaveSteady)
    ->ArgsProduct({{4, 8, 16, 32}, {1333, 1667, 2500, 4000}})
    ->ArgNames({"workers", "perS"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The floor on this disk: the same 200 files of two seconds written by a plain loop on as many
// threads, each write + fsync + rename + fsync of the directory, no signature and no row.
void BM_PlainWriteSyncRename(benchmark::State& state)
{
    const int threads = int(state.range(0));
    std::string pattern = benchDirectory() + "/ostrel-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("cannot make the directory");
        return;
    }
    const std::string root = pattern;
    const std::vector<char> body(44 + 32000 + 600, 'x');
    constexpr int burst = 200;
    std::atomic<int> name{0};
    for (auto _ : state) {
        std::atomic<int> next{0};
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) {
            running.emplace_back([&] {
                while (next.fetch_add(1) < burst) {
                    const std::string final = root + "/" + std::to_string(name.fetch_add(1)) + ".wav";
                    const std::string temporary = final + ".tmp";
                    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                    if (fd < 0)
                        continue;
                    benchmark::DoNotOptimize(::write(fd, body.data(), body.size()));
                    ::fsync(fd);
                    ::close(fd);
                    ::rename(temporary.c_str(), final.c_str());
                    const int directory = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    if (directory >= 0) {
                        ::fsync(directory);
                        ::close(directory);
                    }
                }
            });
        }
        for (std::thread& thread : running)
            thread.join();
    }
    state.SetItemsProcessed(state.iterations() * burst);
    Utils::removeDirectoryTree(root);
}
BENCHMARK(BM_PlainWriteSyncRename)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// Rows alone: an event still recording gets its row and no file.
void BM_RowWrites(benchmark::State& state)
{
    getLogger()->setLevel(ILogger::levelWarning);
    const int journal = int(state.range(0));
    Store store;
    if (!store.open(journal, false)) {
        state.SkipWithError("cannot open the store");
        return;
    }
    RefPtr<TimelineEvent> event(store.timeline->beginEvent(1, TimelineEvent::contentAudio, 1, 0));
    constexpr int batch = 200;
    uint16_t flags = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            event->setRxTxFlags(++flags);
            event->save();
        }
        store.drain();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    static const char* const labels[] = {"as the engine opens it", "rollback journal", "WAL synced per commit"};
    state.SetLabel(labels[journal]);
    event->end();
}
BENCHMARK(BM_RowWrites)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The index rebuilt from 1,000 and 20,000 stored recordings (1 s each, signed) by a started
// manager, as a start after an unclean stop rebuilds it: recordings a second. A manager that is
// not started stops its rebuild before the first batch.
void BM_Rebuild(benchmark::State& state)
{
    getLogger()->setLevel(ILogger::levelWarning);
    const int recordings = int(state.range(0));
    Store store;
    if (!store.open(0, true)) {
        state.SkipWithError("cannot open the store");
        return;
    }
    std::vector<int16_t> samples(8000, 5);
    for (int i = 0; i < recordings; ++i)
        recordSecond(*store.timeline, samples);
    store.drain();
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = store.root + "/timelines";
    TimelineManager manager;
    manager.configure(policy, store.database.handle(), false);
    manager.start();
    for (auto _ : state) {
        if (!manager.rebuild())
            state.SkipWithError("rebuild failed");
    }
    manager.stop();
    state.SetItemsProcessed(state.iterations() * recordings);
}
BENCHMARK(BM_Rebuild)
    ->Arg(1000)
    ->Arg(20000)
    ->ArgName("recordings")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace
