// Saving timeline events into a file database opened as the engine opens it: whole recordings
// (1 s of 8000 Hz mono, signed or not, file and row), rows alone (as the engine opens the database,
// in SQLite's default rollback journal, and in WAL synced per commit), and the rebuild of the index
// from 1000 stored recordings.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <stdlib.h>

#include "engine/core/EngineDatabase.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineManager.hpp"
#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "tests/engine/timeline/RecordingTestSupport.hpp"

namespace {

class Unlimited : public IQuotaManager {
public:
    uint64_t allocateQuotaBytes(uint64_t bytes) override { return bytes; }
    void releaseQuotaBytes(uint64_t) override {}
};

struct Store {
    std::string root;
    EngineDatabase database;
    TaskExecutor worker;
    Unlimited quota;
    RefPtr<Timeline> timeline;

    // journal: 0 as the engine sets it (WAL, synced at checkpoints), 1 SQLite's default rollback
    // journal, 2 WAL synced at every commit.
    bool open(int journal, bool signing)
    {
        char pattern[] = "/tmp/ostrel-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return false;
        root = pattern;
        if (!database.open(root + "/engine.sqlite", false))
            return false;
        if (journal == 1 && !execSql(database.handle(), nullptr, nullptr, "PRAGMA journal_mode=DELETE;"))
            return false;
        if (journal >= 1 && !execSql(database.handle(), nullptr, nullptr, "PRAGMA synchronous=FULL;"))
            return false;
        worker.setName("slowIo");
        worker.start(0);
        timeline = RefPtr<Timeline>(new Timeline("bench-group", "Bench"));
        timeline->setDirectory(root + "/timelines/bench-group");
        timeline->setDatabase(database.handle());
        timeline->setWorkerQueue(&worker);
        timeline->setQuotaManager(&quota);
        timeline->setThisNodeId("bench-node");
        if (signing) {
            timeline->setCertificate(RecordingTest::testIdentity().certificatePem);
            timeline->setPrivateKey(RecordingTest::testIdentity().privateKeyPem);
        }
        return true;
    }

    void drain()
    {
        while (!worker.isIdle())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    ~Store()
    {
        drain();
        worker.stop();
        timeline.reset();
        database.close(true);
        if (!root.empty())
            Utils::removeDirectoryTree(root);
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

// The index rebuilt from 1000 stored recordings.
void BM_Rebuild(benchmark::State& state)
{
    getLogger()->setLevel(ILogger::levelWarning);
    Store store;
    if (!store.open(0, true)) {
        state.SkipWithError("cannot open the store");
        return;
    }
    std::vector<int16_t> samples(8000, 5);
    for (int i = 0; i < 1000; ++i)
        recordSecond(*store.timeline, samples);
    store.drain();
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = store.root + "/timelines";
    TimelineManager manager;
    manager.configure(policy, store.database.handle(), false);
    for (auto _ : state) {
        if (!manager.rebuild())
            state.SkipWithError("rebuild failed");
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
