// What one recording costs the index and the thread that ends it. Rows: transactions of rows of
// distinct events (the metadata of a real ended recording, 5,000 groups, a few hundred talkers)
// written into a file database opened and set up as the engine does it, already holding a number of rows;
// the CPU time per row is the row writer's. End: ending an inbound recording as a group's queue
// does (the save is handed to save workers, the end reported to a notifier); the CPU time is the
// ending thread's, the save's own work is not in it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "bench/support/TimelineBenchSupport.hpp"
#include "engine/core/EngineDatabase.hpp"
#include "engine/timeline/IGroupTimelineEventNotifier.hpp"
#include "engine/timeline/IQuotaManager.hpp"
#include "engine/timeline/Timeline.hpp"
#include "engine/timeline/TimelineDatabase.hpp"
#include "engine/timeline/TimelineEvent.hpp"
#include "engine/timeline/TimelineSaver.hpp"
#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"

namespace {

using TimelineBenchSupport::benchDirectory;
using TimelineBenchSupport::Unlimited;

class Reports : public IGroupTimelineEventNotifier {
public:
    void onGroupTimelineEventStarted(const char*, const char* text, const char*) override
    {
        bytes += std::strlen(text);
    }
    void onGroupTimelineEventUpdated(const char*, const char* text, const char*) override
    {
        bytes += std::strlen(text);
    }
    void onGroupTimelineEventEnded(const char*, const char* text, const char*) override { bytes += std::strlen(text); }
    void onGroupTimelineGroomed(const char*, const char*, const char*) override {}
    size_t bytes = 0;
};

struct Directory {
    std::string root;
    Directory()
    {
        std::string pattern = benchDirectory() + "/ostrel-rowbench-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            root = pattern;
    }
    ~Directory()
    {
        if (!root.empty())
            Utils::removeDirectoryTree(root);
    }
};

constexpr int groupCount = 5000;
constexpr int talkerCount = 300;

// An ended inbound recording of a group, filled as the receive path fills it.
RefPtr<TimelineEvent> recording(Timeline& timeline, int talker, const std::vector<int16_t>& samples)
{
    RefPtr<TimelineEvent> event(timeline.beginEvent(1, TimelineEvent::contentAudio, 1, 0));
    event->audioBuffer()->setSamplingRate(8000);
    event->audioBuffer()->setChannels(1);
    event->setRxTxFlags(0);
    event->setRxTxPriority(0);
    event->setAlias("talker-" + std::to_string(talker));
    event->setNodeId("{" + std::to_string(10000000 + talker) + "-0000-4000-8000-000000000000}");
    event->setTxId(uint32_t(Utils::getMonotonicNs()));
    event->writeAudio(samples.data(), samples.size());
    return event;
}

TimelineDatabase::RowValues rowOf(uint64_t n, const std::string& metadata)
{
    TimelineDatabase::RowValues row;
    row.eventId = Utils::generateUuid();
    row.groupId = "{group-" + std::to_string(n % groupCount) + "}";
    row.thisNodeId = "{bench-node}";
    row.uri = "file:///var/lib/orld/timelines/" + row.groupId + "/" + row.eventId + ".wav";
    row.nodeId = "{talker-" + std::to_string(n % talkerCount) + "}";
    row.alias = "talker-" + std::to_string(n % talkerCount);
    row.metadata = metadata;
    row.type = 1;
    row.direction = 1;
    row.started = int64_t(Utils::getEpochMs());
    row.ended = row.started + 2000;
    row.txId = uint32_t(n * 2654435761u);
    return row;
}

// Rows of distinct events, `rows per transaction` at a time, into a table that already holds
// `existing` rows.
void BM_Rows(benchmark::State& state)
{
    getLogger()->setLevel(ILogger::levelWarning);
    const size_t perTransaction = size_t(state.range(0));
    const uint64_t existing = uint64_t(state.range(1));
    Directory directory;
    EngineDatabase database;
    if (directory.root.empty() || !database.open(directory.root + "/engine.sqlite", false)) {
        state.SkipWithError("cannot open the database");
        return;
    }
    TimelineDatabase::prepareForRows(database.handle());
    // Statements of a trial setting, run on the connection before the rows (bench only).
    if (const char* trial = std::getenv("OSTREL_BENCH_ROW_SQL"); trial != nullptr && trial[0] != '\0') {
        if (!execSql(database.handle(), nullptr, nullptr, trial)) {
            state.SkipWithError("the trial statements failed");
            return;
        }
    }
    std::string metadata;
    {
        RefPtr<Timeline> timeline(new Timeline("{group-1}", "Group 1"));
        timeline->setDirectory(directory.root + "/timelines/group-1");
        timeline->setThisNodeId("{bench-node}");
        RefPtr<TimelineEvent> event = recording(*timeline, 1, std::vector<int16_t>(16000));
        metadata = event->serialize(true);
        event->end();
    }
    uint64_t n = 0;
    auto writeRows = [&](size_t count) {
        std::vector<std::unique_ptr<TimelineDatabase::RowWrite>> rows;
        std::vector<TimelineDatabase::RowWrite*> pointers;
        for (size_t i = 0; i < count; ++i) {
            rows.push_back(
                std::make_unique<TimelineDatabase::RowWrite>(database.handle(), rowOf(n++, metadata), nullptr));
            pointers.push_back(rows.back().get());
        }
        return std::make_pair(std::move(rows), std::move(pointers));
    };
    while (n < existing) {
        auto [rows, pointers] = writeRows(1000);
        TimelineDatabase::RowWrite::runAll(database.handle(), pointers);
    }
    size_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto [rows, pointers] = writeRows(perTransaction);
        state.ResumeTiming();
        written += TimelineDatabase::RowWrite::runAll(database.handle(), pointers);
    }
    if (written != state.iterations() * perTransaction)
        state.SkipWithError("rows not written");
    state.SetItemsProcessed(int64_t(written));
    state.counters["metadataBytes"] = double(metadata.size());
    database.close(true);
}
BENCHMARK(BM_Rows)
    ->ArgNames({"perTx", "existing"})
    ->Args({32, 100000})
    ->Args({128, 100000})
    ->Unit(benchmark::kMicrosecond);

// Ending a recording on the thread that ends it.
void BM_EndRecording(benchmark::State& state)
{
    getLogger()->setLevel(ILogger::levelWarning);
    Directory directory;
    EngineDatabase database;
    if (directory.root.empty() || !database.open(directory.root + "/engine.sqlite", false)) {
        state.SkipWithError("cannot open the database");
        return;
    }
    TimelineSaver saver;
    saver.start(2, TimelineSaver::defaultBatchLimit);
    Unlimited quota;
    Reports reports;
    RefPtr<Timeline> timeline(new Timeline("{group-1}", "Group 1"));
    timeline->setDirectory(directory.root + "/timelines/group-1");
    timeline->setDatabase(database.handle());
    timeline->setSaver(&saver);
    timeline->setQuotaManager(&quota);
    timeline->setNotifier(&reports);
    timeline->setThisNodeId("{bench-node}");
    const std::vector<int16_t> samples(1600);
    int talker = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RefPtr<TimelineEvent> event = recording(*timeline, ++talker % talkerCount, samples);
        // Keeps the saver's backlog from growing without bound.
        if (talker % 256 == 0) {
            while (!saver.isIdle())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.ResumeTiming();
        event->end();
    }
    while (!saver.isIdle())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    saver.stop();
    state.counters["reportBytes"] = benchmark::Counter(double(reports.bytes) / double(state.iterations()));
    timeline.reset();
    database.close(true);
}
BENCHMARK(BM_EndRecording)->Unit(benchmark::kMicrosecond)->Iterations(3000);

} // namespace
