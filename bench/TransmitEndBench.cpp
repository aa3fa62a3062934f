// How long after ostrelEndGroupTx the host hears onGroupTxEnded: a transmission of a file on a
// multicast group on the loopback interface of a real library, through the exported functions.
// The end waits until the transmission's last datagrams (its trailers) have left the process, so
// the time is the path's flush, the looks at its marks (1, 2, 4 ... ms apart) and the event's way
// to the host. Each iteration is one transmission of about 100 ms; the counters give the median,
// the 90th percentile and the longest end in milliseconds, and the ends whose datagrams had not all
// left (status other than 2; none is expected).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/LibraryBenchPolicy.hpp"
#include "ostrel.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex lock;
std::condition_variable changed;
int started = 0;
int ended = 0;
bool connected = false;
std::string lastEnd;

void note(int& count)
{
    std::lock_guard<std::mutex> hold(lock);
    ++count;
    changed.notify_all();
}

template <class Condition> bool waitFor(Condition condition)
{
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), condition);
}

std::string speechFile(const std::string& directory)
{
    const std::string path = directory + "/speech.raw";
    std::vector<int16_t> samples(8000);
    for (size_t n = 0; n < samples.size(); ++n)
        samples[n] = static_cast<int16_t>((n % 80) * 400 - 16000);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    return path;
}

// A started library with one connected group "talker"; made once for the process. The file to
// transmit, or empty when the library did not start.
const std::string& startLibrary()
{
    static const std::string file = [] {
        char directory[] = "/tmp/ostrel-tx-end-bench-XXXXXX";
        if (::mkdtemp(directory) == nullptr || !ostrelWin32LibraryInit())
            return std::string();
        ostrelSetLogLevel(2);
        OstrelEventCallbacks callbacks{};
        callbacks.onGroupConnected = [](const char*, const char*) {
            std::lock_guard<std::mutex> hold(lock);
            connected = true;
            changed.notify_all();
        };
        callbacks.onGroupTxStarted = [](const char*, const char*) { note(started); };
        callbacks.onGroupTxEnded = [](const char*, const char* extra) {
            std::lock_guard<std::mutex> hold(lock);
            lastEnd = extra != nullptr ? extra : "";
            ++ended;
            changed.notify_all();
        };
        ostrelRegisterEventCallbacks(&callbacks);
        nlohmann::json policy = nlohmann::json::parse(libraryBenchPolicy(directory));
        policy["audio"] = {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}};
        policy["timelines"]["enabled"] = false;
        if (ostrelInitialize(policy.dump().c_str(), "{}", nullptr) != 0 || ostrelStart() != 0)
            return std::string();
        const std::string group = R"({"id":"talker","type":1,"interfaceName":"lo","alias":"BOB",
            "timeline":{"enabled":false},"audio":{"enabled":false},"txAudio":{"encoder":1,"framingMs":20},
            "rx":{"address":"239.254.79.1","port":45795},"tx":{"address":"239.254.79.1","port":45795}})";
        if (ostrelCreateGroup(group.c_str()) != 0 || ostrelJoinGroup("talker") != 0
            || !waitFor([] { return connected; }))
            return std::string();
        return speechFile(directory);
    }();
    return file;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

void BM_EndReachesTheHost(benchmark::State& state)
{
    const std::string& file = startLibrary();
    if (file.empty()) {
        state.SkipWithError("library did not start");
        return;
    }
    const std::string params = R"({"priority":3,"audioUri":{"uri":")" + file + R"(","repeatCount":-1}})";
    std::vector<double> endsMs;
    int notWhole = 0;
    for (auto _ : state) {
        int startedBefore = 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            startedBefore = started;
        }
        ostrelBeginGroupTxAdvanced("talker", params.c_str());
        if (!waitFor([&] { return started > startedBefore; })) {
            state.SkipWithError("no start");
            return;
        }
        // Some frames on the wire, as a talk has.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int endedBefore = 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            endedBefore = ended;
        }
        const Clock::time_point at = Clock::now();
        ostrelEndGroupTx("talker");
        if (!waitFor([&] { return ended > endedBefore; })) {
            state.SkipWithError("no end");
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - at).count();
        state.SetIterationTime(ms / 1000);
        endsMs.push_back(ms);
        std::lock_guard<std::mutex> hold(lock);
        notWhole += lastEnd.find("\"status\":2") == std::string::npos;
    }
    state.counters["medianMs"] = percentile(endsMs, 0.5);
    state.counters["p90Ms"] = percentile(endsMs, 0.9);
    state.counters["longestMs"] = percentile(endsMs, 1.0);
    state.counters["notWhole"] = notWhole;
}
BENCHMARK(BM_EndReachesTheHost)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

} // namespace
