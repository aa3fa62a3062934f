// orld's main over a stand-in engine: every export succeeds and the started and stopped events
// come at once, unless ORLD_TEST_HANG_STOP is set, when the stopped event never comes. With
// ORLD_TEST_SAVE_MS=n the stop saves recordings for n ms: a save is in progress and a new one
// begins every 500 ms, and the stopped event (unless hung) comes when they are done. With
// ORLD_TEST_GROUPS_MS=n the stop leaves and deletes groups for n ms instead, one every 100 ms.
// With ORLD_TEST_CLOSE_MS=n the stop then closes the index for n ms (unless hung, when the close
// never ends) before the stopped event.
// With ORLD_TEST_START_MS=n the start takes n ms, or less once orld cuts it short for a stop
// (ostrelCutStartShort), unless ORLD_TEST_HANG_START is set, when it takes them whatever is asked.
// As the engine does, a cut asked for before the start has begun is refused (-5) and cuts nothing.
// With ORLD_TEST_INITIALIZE_MS=n the initialise before the start takes n ms.
// Unless hung, the stop goes on reporting that activity until the process ends: what orld does
// after the stopped event is not what these tests time, and on a busy machine it (or a late
// stopped event) could otherwise outlast the guard's quiet time and be taken for a hang.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "recorder/OrlMain.hpp"
#include "recorder/OstrelApi.hpp"

namespace {

OrlEventCallbacks callbacks;
std::atomic<int64_t> stopCalledMs{-1};
std::atomic<bool> startCutShort{false};
std::atomic<bool> startBegun{false};

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t saveMs()
{
    const char* text = std::getenv("ORLD_TEST_SAVE_MS");
    return text != nullptr ? std::atoll(text) : 0;
}

int64_t groupsMs()
{
    const char* text = std::getenv("ORLD_TEST_GROUPS_MS");
    return text != nullptr ? std::atoll(text) : 0;
}

int64_t closeMs()
{
    const char* text = std::getenv("ORLD_TEST_CLOSE_MS");
    return text != nullptr ? std::atoll(text) : 0;
}

// A rebuild of the index the stop waits for, on a machine that gives it no CPU for 3 s at a time:
// a step every 3 s until this long after the stop.
int64_t rebuildMs()
{
    const char* text = std::getenv("ORLD_TEST_REBUILD_MS");
    return text != nullptr ? std::atoll(text) : 0;
}

bool hangs()
{
    return std::getenv("ORLD_TEST_HANG_STOP") != nullptr;
}

int64_t initializeMs()
{
    const char* text = std::getenv("ORLD_TEST_INITIALIZE_MS");
    return text != nullptr ? std::atoll(text) : 0;
}

int64_t startMs()
{
    const char* text = std::getenv("ORLD_TEST_START_MS");
    return text != nullptr ? std::atoll(text) : 0;
}

bool startHangs()
{
    return std::getenv("ORLD_TEST_HANG_START") != nullptr;
}

int64_t sinceStopMs()
{
    return stopCalledMs.load() < 0 ? -1 : nowMs() - stopCalledMs.load();
}

void raise(size_t slot)
{
    if (auto* cb = reinterpret_cast<OstrelPayloadCallback>(callbacks.slots[slot]))
        cb("");
}

} // namespace

int main(int argc, char** argv)
{
    OstrelApi& api = ostrelApi();
    api.getVersion = [] { return "9.9.9-test"; };
    api.initialize = [](const char*, const char*, const char*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(initializeMs()));
        return 0;
    };
    api.start = [] {
        startBegun = true;
        const int64_t until = nowMs() + startMs();
        while (nowMs() < until && (!startCutShort.load() || startHangs()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        raise(OrlEventCallbacks::onEngineStarted);
        return 0;
    };
    api.cutStartShort = [] {
        if (!startBegun.load())
            return -5;
        startCutShort = true;
        return 0;
    };
    api.stop = [] {
        stopCalledMs = nowMs();
        const bool hang = hangs();
        if (saveMs() > 0 || groupsMs() > 0 || closeMs() > 0 || rebuildMs() > 0) {
            if (!hang)
                std::thread([] {
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(std::max({saveMs(), groupsMs(), rebuildMs()}) + closeMs()));
                    raise(OrlEventCallbacks::onEngineStopped);
                }).detach();
        } else if (!hang) {
            raise(OrlEventCallbacks::onEngineStopped);
        }
        return 0;
    };
    api.getTimelineSaveActivity = [](uint64_t* inProgress, uint64_t* begun) {
        const int64_t since = stopCalledMs.load() < 0 ? -1 : nowMs() - stopCalledMs.load();
        const bool saving = since >= 0 && saveMs() > 0 && (since < saveMs() || !hangs());
        *inProgress = saving ? 1 : 0;
        *begun = since < 0 ? 0 : uint64_t((saving ? since : saveMs()) / 500) + 1;
        return 0;
    };
    api.getGroupActivity = [](uint64_t* ended) {
        const int64_t since = sinceStopMs();
        const int64_t endingMs = groupsMs() > 0 && !hangs() ? since : std::min(since, groupsMs());
        *ended = since < 0 ? 0 : uint64_t(endingMs / 100);
        return 0;
    };
    api.getIndexRebuildActivity = [](uint64_t* running, uint64_t* steps) {
        const int64_t since = sinceStopMs();
        // Resumed before the stop; standing still once its time is up when the stop hangs.
        const bool rebuilding = rebuildMs() > 0 && (since < rebuildMs() || hangs());
        *running = rebuilding ? 1 : 0;
        *steps = since < 0 ? 0 : uint64_t(std::min(since, rebuildMs()) / 3000);
        return 0;
    };
    api.getIndexCloseActivity = [](uint64_t* closing) {
        const int64_t since = sinceStopMs();
        const int64_t from = std::max(saveMs(), groupsMs());
        *closing = closeMs() > 0 && since >= from && (since < from + closeMs() || hangs()) ? 1 : 0;
        return 0;
    };
    api.shutdown = [] { return 0; };
    api.registerEventCallbacks = [](const void* table) {
        callbacks = *static_cast<const OrlEventCallbacks*>(table);
        return 0;
    };
    api.createGroup = [](const char*) { return 0; };
    api.deleteGroup = [](const char*) { return 0; };
    api.joinGroup = [](const char*) { return 0; };
    api.openCertStore = [](const char*, const char*) { return -4; };
    api.setFipsCrypto = [](const char*) { return 0; };
    api.setLogLevel = [](int) { return 0; };
    return orlMain(argc, argv);
}
