// The Engine's periodic housekeeping pass and its status report.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/audio/AudioOutput.hpp"
#include "engine/core/Engine.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/groups/Group.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "engine/timeline/TimelineManager.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/platform/ProcessSpawn.hpp"
#include "shared/system/CommandRunner.hpp"
#include "shared/system/Environment.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "Engine";
// Periods like this one are lower limits: they are tested only when a pass runs. With passes at
// 9500 and 10500 ms after the last discovery step, it runs at 10500.
constexpr int64_t discoveryHousekeepingPeriodMs = 10000;
constexpr int64_t compactionCheckPeriodMs = 60000;
constexpr int64_t statusReportCommandTimeoutMs = 15000;

// The counters are passed on as they are, while the three percentages are rounded up to three
// decimals by roundPercentageUp.
nlohmann::json poolStatistics(IPoolBase& pool)
{
    PoolStats stats;
    pool.getStats(stats);
    return {{"maxPooledBytes", stats.maxPooledBytes},
            {"maxActiveObjects", stats.maxActiveObjects},
            {"allocations", stats.allocations},
            {"releases", stats.releases},
            {"cacheHits", stats.cacheHits},
            {"cacheMisses", stats.cacheMisses},
            {"allocationDenials", stats.allocationDenials},
            {"pooledObjects", stats.pooledObjects},
            {"pooledBytes", stats.pooledBytes},
            {"activeObjects", stats.activeObjects},
            {"hitPercentage", Engine::roundPercentageUp(stats.hitPercentage)},
            {"missPercentage", Engine::roundPercentageUp(stats.missPercentage)},
            {"denialPercentage", Engine::roundPercentageUp(stats.denialPercentage)}};
}

// Quotes one argument so that the command-line splitter gives it back unchanged.
std::string quoteArgument(const std::string& argument)
{
    // Backslashes are counted rather than copied at once, because how many must be written depends
    // on the character that follows them. An empty argument becomes a pair of quotes, so it is not
    // lost from the line.
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n + 1: each is doubled and one more escapes the
        // quote, so one backslash and a quote give three backslashes and a quote. Before any other
        // character they stay as they are, so C:\x is unchanged.
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // Backslashes before the closing quote must not escape it.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

} // namespace

int64_t Engine::monotonicNowMs() const
{
    return monotonicClock->nowMs();
}

// Only the pointer is stored, so a test clock must live as long as the engine may read it. Null
// brings back the system clock.
void Engine::setMonotonicClockForTesting(IClock* clock)
{
    monotonicClock = clock != nullptr ? clock : &SystemClock::instance();
}

// Waits for the pass to be done on the main queue, so a test can look at its effects afterwards.
// Without a main queue it returns false.
bool Engine::runHousekeepingPassForTesting()
{
    return mainQueue && mainQueue->submitAndWait("performHousekeeping", [this] { performHousekeeping(); });
}

// An interval of 0 or less counts as 1000 ms. A last time of 0 means that no pass has run yet, and
// the interval is then counted from now. With an interval of 0 and a last pass at 5000, the result
// is 6000.
int64_t Engine::getNextHousekeepingTimeMs() const
{
    const int64_t interval = policy.internals.housekeeperIntervalMs > 0 ? policy.internals.housekeeperIntervalMs : 1000;
    const int64_t last = lastHousekeepingMs.load();
    return (last == 0 ? monotonicNowMs() : last) + interval;
}

// The clock is read once and that time decides which of the periodic steps here are due. Each of
// them keeps its own time stamp and sets it when it runs. While housekeeping is disabled nothing
// is touched, not even lastHousekeepingMs.
void Engine::performHousekeeping()
{
    if (!housekeepingEnabled)
        return;
    const int64_t now = monotonicNowMs();
    lastHousekeepingMs = now;
    ++housekeepingCounters.passes;

    const int32_t statsInterval = policy.internals.logTaskQueueStatsIntervalMs;
    // An interval of 0 or less turns this line off. The two priorities are added together, so
    // maxDepth is an upper bound: their peaks need not have happened at the same moment. Times are
    // turned from nanoseconds into milliseconds, 2500000 becoming 2.5.
    if (statsInterval > 0 && now - lastQueueStatsLogMs > statsInterval) {
        lastQueueStatsLogMs = now;
        const TaskExecutor::Statistics stats = mainQueue->getStatistics();
        getLogger()->i(
            logTag,
            "task queue depth=%llu, maxDepth=%llu, opsExecuted=%llu, wakeups=%llu, spuriousWakeups=%llu, "
            "minExecMs=%.6f, maxExecMs=%.6f, avgExecMs=%.6f",
            static_cast<unsigned long long>(stats.lowPriorityQueueDepth + stats.normalPriorityQueueDepth),
            static_cast<unsigned long long>(stats.lowPriorityQueueMaxDepth + stats.normalPriorityQueueMaxDepth),
            static_cast<unsigned long long>(stats.opsExecuted), static_cast<unsigned long long>(stats.wakeUps),
            static_cast<unsigned long long>(stats.spuriousWakeups), stats.minExecNanos / 1000000.0,
            stats.maxExecNanos / 1000000.0, stats.avgExecNanos / 1000000.0);
    }

    {
        // A shared speaker without sources for a while closes its device.
        OSTREL_TRACK_OPERATION();
        for (const auto& entry : speakers) {
            if (auto* speaker = dynamic_cast<AudioOutput*>(entry.second.get()))
                speaker->checkInactivity();
        }
    }
    {
        OSTREL_TRACK_OPERATION();
        if (timelines && now - lastGroomingOfferMs >= groomingOfferPeriodMs) {
            lastGroomingOfferMs = now;
            // The timeline manager paces the grooming itself (at most once per its own interval).
            ++housekeepingCounters.groomingOffers;
            timelines->groomEvents();
        }
    }
    {
        OSTREL_TRACK_OPERATION();
        if (discovery && now - lastDiscoveryHousekeepingMs >= discoveryHousekeepingPeriodMs) {
            lastDiscoveryHousekeepingMs = now;
            ++housekeepingCounters.discoveryPasses;
            discovery->performHousekeeping();
        }
    }
    {
        OSTREL_TRACK_OPERATION();
        // Nothing a group's step does changes the registry (its reports go through the event
        // relay's tasks), so the registry is walked in place; each group is held while it runs.
        for (const auto& entry : groups) {
            const RefPtr<Group> group = entry.second;
            group->performHousekeeping();
        }
    }
    // Declared outside the block because the relay links' step below needs it: the decision is
    // made once per pass and holds for all links.
    bool roundtripTestDue = false;
    {
        OSTREL_TRACK_OPERATION();
        if (now - lastRoundtripTestMs >= policy.networking.quaystoneRtTestIntervalMs) {
            roundtripTestDue = true;
            lastRoundtripTestMs = now;
            ++housekeepingCounters.roundtripTests;
        }
    }
    {
        // Shared relay links are kept alive (round-trip requests when due) or stopped once idle
        // for long enough.
        OSTREL_TRACK_OPERATION();
        unicastLinks.performHousekeeping(static_cast<uint64_t>(now), roundtripTestDue);
    }
    {
        OSTREL_TRACK_OPERATION();
        checkOnDelayedAudioInputs(now);
    }
    {
        OSTREL_TRACK_OPERATION();
        if (now - lastDatabaseCleanCheckMs >= compactionCheckPeriodMs) {
            lastDatabaseCleanCheckMs = now;
            ++housekeepingCounters.compactionChecks;
            requestDatabaseCleanup();
        }
    }
    {
        OSTREL_TRACK_OPERATION();
        packets.rtpPool().housekeeping();
        packets.blobPool().housekeeping();
        inputAudioBufferPool.housekeeping();
        inboundPacketBufferPool.housekeeping();
        reportPacketBufferDenial(false);
        reportPacketReadDeferred(false);
        reportDatagramsLostUnread(nullptr, 0);
        reportProbationDrops();
    }

    // Comes last, so the pool figures in a report are read after the pools' own housekeeping in
    // this pass.
    produceStatusReportIfNeeded();
}

void Engine::reportProbationDrops()
{
    // Said here, once for every group, when the groups' passes have counted theirs: a line per
    // group would let a sender multiply it.
    uint64_t since = 0;
    uint64_t all = 0;
    // Fills both counts and says whether a line is due; when it is not, nothing is logged.
    if (!groupLines.probationDropsDue(monotonicNowMs(), since, all))
        return;
    getLogger()->w(logTag,
                   "%llu datagram(s) kept on probation dropped since the last report (the last for '%s'), %llu in "
                   "all - talkers' first datagrams outran the room kept for them, or a talker refused a processor "
                   "waited past its lifetime",
                   static_cast<unsigned long long>(since), groupLines.lastProbationDropGroup(),
                   static_cast<unsigned long long>(all));
}

void Engine::checkOnDelayedAudioInputs(int64_t now)
{
    // One due entry at a time: releasing an input may run code that touches the list.
    for (;;) {
        // An entry's second value is the time at which it falls due. The search starts from the
        // beginning after each release, since no iterator may be kept across stop().
        auto due = delayedInputs.end();
        for (auto it = delayedInputs.begin(); it != delayedInputs.end(); ++it) {
            if (it->second <= now) {
                due = it;
                break;
            }
        }
        if (due == delayedInputs.end())
            return;
        // The reference is taken out and the entry erased before stop() is called, so code run by
        // stop() no longer finds this input in the list. The local reference keeps the object
        // alive until the end of the round.
        const RefPtr<ReferenceCountedObject> input = std::move(due->first);
        delayedInputs.erase(due);
        getLogger()->d(logTag, "checkOnDelayedAudioInputs stopping %p", static_cast<void*>(input.get()));
        if (auto* microphone = dynamic_cast<AudioEntity*>(input.get()))
            microphone->stop();
    }
}

double Engine::roundPercentageUp(float percentage)
{
    // The single-precision value carries an error of a few thousandths of a unit at this scale
    // (33.3333 is stored as 33.33330154); without the allowance 0.1 would be reported as 0.101.
    const double scaled = static_cast<double>(percentage) * 1000.0;
    // 33.3333 scales to about 33333.3015, becomes 33333.2965 after the allowance and is rounded up
    // to 33.334. The stored 0.1 scales to just over 100, falls to about 99.995 and comes out as
    // 0.1 again.
    return std::ceil(scaled - 0.005) / 1000.0;
}

// Builds the report as JSON text. The task queue and memory sections are absent, not empty, when
// the policy does not ask for them.
std::string Engine::buildStatusReportText()
{
    const ConfigurationObjects::EngineStatusReportConfiguration& settings = policy.statusReport;
    const int64_t epochMs = Utils::getEpochMs();
    const uint64_t ts = static_cast<uint64_t>(epochMs / 1000);
    const int64_t startedMs = engineStartEpochMs.load();
    // Times in the report are wall-clock seconds, cut off rather than rounded. If the clock was
    // set back to before the engine's start, uptime is 0 instead of a negative difference turned
    // into a huge unsigned number. An interval of 0 or less makes tsNext equal to ts.
    nlohmann::json report = {
        {"nodeId", identity.nodeId},
        {"version", OSTREL_VERSION_TEXT},
        {"ts", ts},
        {"tsNext", ts + static_cast<uint64_t>(settings.intervalSecs > 0 ? settings.intervalSecs : 0)},
        {"uptime", static_cast<uint64_t>(epochMs > startedMs ? (epochMs - startedMs) / 1000 : 0)},
        {"systemCpuLoad", processMonitor.getCpuLoad()},
    };
    if (settings.includeTaskQueueDetail) {
        const TaskExecutor::Statistics stats = mainQueue->getStatistics();
        report["taskQueues"]["main"] = {{"lowPriorityQueueDepth", stats.lowPriorityQueueDepth},
                                        {"lowPriorityQueueMaxDepth", stats.lowPriorityQueueMaxDepth},
                                        {"lowPriorityQueueFailures", stats.lowPriorityQueueFailures},
                                        {"normalPriorityQueueDepth", stats.normalPriorityQueueDepth},
                                        {"normalPriorityQueueMaxDepth", stats.normalPriorityQueueMaxDepth},
                                        {"normalPriorityQueueFailures", stats.normalPriorityQueueFailures},
                                        {"wakeUps", stats.wakeUps},
                                        {"spuriousWakeups", stats.spuriousWakeups},
                                        {"minExecNanos", stats.minExecNanos},
                                        {"maxExecNanos", stats.maxExecNanos},
                                        {"avgExecNanos", stats.avgExecNanos}};
    }
    if (settings.includeMemoryDetail) {
        // Clamped at 0 below, because a negative count would become an enormous number in the
        // unsigned field.
        const int32_t live = InboundRtpProcessor::liveProcessors.load();
        nlohmann::json& memory = report["memory"];
        memory["rtpProcessors"] = {{"maxActiveObjects", static_cast<uint64_t>(rtpProcessorLimit.load())},
                                   {"activeObjects", static_cast<uint64_t>(live > 0 ? live : 0)},
                                   {"allocationsAllowed", rtpProcessorsAllowed.load()},
                                   {"allocationsDenied", rtpProcessorsDenied.load()}};
        memory["rtpPacketPool"] = poolStatistics(packets.rtpPool());
        memory["inboundPacketBufferPool"] = poolStatistics(inboundPacketBufferPool);
        memory["blobPacketPool"] = poolStatistics(packets.blobPool());
        memory["inputAudioBufferPool"] = poolStatistics(inputAudioBufferPool);
    }
    return report.dump();
}

void Engine::produceStatusReportIfNeeded()
{
    const ConfigurationObjects::EngineStatusReportConfiguration& settings = policy.statusReport;
    if (!settings.enabled)
        return;
    // The schedule uses the monotonic clock, so setting the wall clock neither delays a report nor
    // brings it forward.
    const int64_t now = monotonicNowMs();
    if (now < nextStatusReportMs)
        return;
    // The next time is counted from this pass and not from the missed deadline, so a late pass
    // causes no burst of reports. With 30 seconds and a pass at 30400, the next is due from 60400.
    // The value is widened before the multiplication so that the product is computed in 64 bits.
    nextStatusReportMs = now + static_cast<int64_t>(settings.intervalSecs) * 1000;
    ++housekeepingCounters.statusReports;

    std::string text = buildStatusReportText();
    // The task owns copies of the text, file name and command and does not capture the engine, so
    // a later policy change cannot affect a report already queued.
    slowQueue->submit("produceStatusReportIfNeeded",
                      [text = std::move(text), fileName = settings.fileName, runCmd = settings.runCmd] {
                          writeStatusReport(text, fileName, runCmd);
                      });
}

bool Engine::writeStatusReport(const std::string& text, const std::string& fileName, const std::string& runCmd)
{
    // A monitor reading the file must never see it empty or half written: the report goes to a
    // temporary file beside it, which then replaces it in one step.
    bool written = false;
    // The temporary name is in the same directory because rename replaces a file in one step only
    // within one file system. mkstemp overwrites the six X characters in place, so this string
    // then holds the real name for rename and unlink.
    std::string temporary = fileName + ".XXXXXX";
    // An empty file name creates nothing and ends in the error below.
    if (!fileName.empty()) {
        const int descriptor = mkstemp(temporary.data());
        if (descriptor >= 0) {
            // mkstemp makes the file private; a report is meant to be read by monitors. (Asking the
            // umask would briefly change it for every thread.)
            fchmod(descriptor, 0644);
            // On success the FILE owns the descriptor and fclose closes it; only when fdopen fails
            // must it be closed by hand.
            FILE* file = fdopen(descriptor, "w");
            if (file == nullptr) {
                close(descriptor);
            } else {
                // Both results are needed: fwrite may only fill a buffer, and a full disk can then
                // show up first in fclose. They are computed separately so that the file is closed
                // even after a short write, and the old report is replaced only if both succeeded.
                const bool complete = std::fwrite(text.data(), 1, text.size(), file) == text.size();
                const bool closed = std::fclose(file) == 0;
                written = complete && closed && std::rename(temporary.c_str(), fileName.c_str()) == 0;
            }
            if (!written)
                unlink(temporary.c_str());
        }
    }
    // Returning here also keeps the command from being run on an earlier report or a missing file.
    if (!written) {
        getLogger()->e(logTag, "failed to write status report to '%s'", fileName.c_str());
        return false;
    }

    if (!runCmd.empty()) {
        const std::string command = statusReportCommandLine(runCmd, fileName);
        getLogger()->d(logTag, "launching '%s'", command.c_str());
        // The command's outcome does not change the return value, which speaks only of the file.
        Utils::runCommand(nullptr, logTag, command, statusReportCommandTimeoutMs);
    }
    return true;
}

// With the command send -f ${fn} and the file /tmp/my report.json, the line becomes "send" "-f"
// "/tmp/my report.json", and the blank stays inside one argument.
std::string Engine::statusReportCommandLine(const std::string& runCmd, const std::string& fileName)
{
    // The file name goes into the arguments after the line is split: spliced into the text, a
    // name with a blank would become two arguments. Environment references belong to the
    // configured command and are expanded before.
    const std::vector<std::string> arguments = platformSplitCommandLine(Utils::expandEnvironmentReferences(runCmd));
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty())
            line += ' ';
        // The name is put in before quoting, so quotes and backslashes in it are escaped as well.
        line += quoteArgument(Utils::replaceAll(argument, "${fn}", fileName));
    }
    return line;
}

// Brings out counts that the periodic reports are still holding back. The probation interval must
// be ended before reportProbationDrops, which logs only when probationDropsDue agrees.
void Engine::sayHeldBackCounts()
{
    reportPacketBufferDenial(false, true);
    reportPacketReadDeferred(false, true);
    reportDatagramsLostUnread(nullptr, 0, true);
    groupLines.endProbationDropInterval();
    reportProbationDrops();
}
