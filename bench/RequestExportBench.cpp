// Cost of a request export into an engine that does nothing: gate, copies, the task on "apiCallQ"
// and its run. Items per second are whole requests (a batch is queued, then waited for), with the
// debug lines off as a host runs them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/LibraryBenchPolicy.hpp"
#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/RequestEngine.hpp"
#include "ostrel.h"
#include "shared/logging/Logger.hpp"

namespace {

// Requests made between two drains. The same constant bounds the inner loop and scales the item
// count, so the rate stays per request, and the one wait that ends a batch is spread over 1,000 of
// them.
constexpr int batch = 1000;

// The empty bodies leave their arguments unread, so a request's measured cost ends at the virtual
// call.
class NothingEngine final : public IRequestEngine {
public:
    void createGroup(const char*) override {}
    void deleteGroup(const char*) override {}
    void joinGroup(const char*) override {}
    void leaveGroup(const char*) override {}
    void reconfigureGroup(const char*, const char*) override {}
    void setGroupRules(const char*, const char*) override {}
    void muteGroupRx(const char*) override {}
    void unmuteGroupRx(const char*) override {}
    void muteGroupTx(const char*) override {}
    void unmuteGroupTx(const char*) override {}
    void setGroupRxTag(const char*, uint16_t) override {}
    void setGroupRxVolume(const char*, int, int) override {}
    void beginGroupTx(const char*, int, unsigned) override {}
    void beginGroupTxAdvanced(const char*, const char*, bool) override {}
    void endGroupTx(const char*) override {}
    void updatePresenceDescriptor(const char*, const char*, bool) override {}
    void setMissionId(const char*) override {}
    void enableWatchdog(bool) override {}
    void sendGroupBlob(const char*, Bytes, size_t, const char*) override {}
    void sendGroupRaw(const char*, Bytes, size_t, const char*) override {}
    void sendGroupRtp(const char*, Bytes, size_t, const char*) override {}
    void registerGroupRtpHandler(const char*, uint16_t) override {}
    void unregisterGroupRtpHandler(const char*, uint16_t) override {}
    void addGroupTimelineEvent(const char*, const char*, Bytes, size_t) override {}
    void updateGroupTimelineEvent(const char*, const char*, Bytes, size_t) override {}
    void deleteGroupTimelineEvent(const char*, const char*) override {}
    void requestGroupTimelineReport(const char*, const char*) override {}
    void requestGroupHealthReport(const char*) override {}
    void requestGroupStatsReport(const char*) override {}
    void createBridge(const char*) override {}
    void deleteBridge(const char*) override {}
    void beginFileRecording(const char*) override {}
    void endFileRecording(const char*) override {}
    void beginGroupPcmPowerTracking(const char*) override {}
    void endGroupPcmPowerTracking(const char*) override {}
};

// At namespace scope because its address is handed over once and has to stay valid for every later
// benchmark in the process.
NothingEngine nothing;

// A started library whose requests end in the fake; made once for the process.
bool startLibrary()
{
    // The static initializer runs once however often the benchmarks are re-entered, and a failed
    // start is remembered too: later calls return false without another attempt.
    static const bool started = [] {
        // A writable array, since mkdtemp replaces the six X characters in place.
        char directory[] = "/tmp/ostrel-request-bench-XXXXXX";
        if (::mkdtemp(directory) == nullptr || !ostrelWin32LibraryInit())
            return false;
        ostrelSetLogLevel(2);
        const std::string policy = libraryBenchPolicy(directory);
        if (ostrelInitialize(policy.c_str(), "{}", nullptr) != 0)
            return false;
        // Set before the start, so the fake is in place before the first benchmark request.
        Interface::setRequestEngineOverride(&nothing);
        return ostrelStart() == 0;
    }();
    return started;
}

// call makes one request and returns 0 when it was accepted; any other value ends the benchmark
// with an error.
template <class Call> void runBatches(benchmark::State& state, Call call)
{
    if (!startLibrary()) {
        state.SkipWithError("library did not start");
        return;
    }
    TaskExecutor* queue = Interface::apiCallQueue.load();
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            if (call() != 0) {
                state.SkipWithError("request refused");
                return;
            }
        }
        // The empty task runs behind the batch on the same queue, so its return means the requests
        // have run. Without it only the submissions would be timed, and the backlog would grow
        // from one iteration to the next.
        queue->submitAndWait("benchDrain", [] {});
    }
    // 50 iterations count as 50,000 requests.
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_SendGroupRtp172Bytes(benchmark::State& state)
{
    // Built outside the timed loop, so its allocation is not measured.
    const std::vector<uint8_t> payload(172, 0x55);
    runBatches(state, [&] {
        return ostrelSendGroupRtp("{5a1c7e52-3b0f-4c4e-9d1e-6f1f0d2a9b11}", payload.data(), payload.size(),
                                  R"({"pt":100,"marker":false})");
    });
}
// Wall time, because the tasks run on the queue's thread and this thread's CPU time would miss
// them. The time shown is per batch: 500 us means 0.5 us per request.
BENCHMARK(BM_SendGroupRtp172Bytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_JoinGroup(benchmark::State& state)
{
    // Passes only a group id, so the gap to the RTP benchmark shows what the payload and JSON add.
    runBatches(state, [] { return ostrelJoinGroup("{5a1c7e52-3b0f-4c4e-9d1e-6f1f0d2a9b11}"); });
}
BENCHMARK(BM_JoinGroup)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
