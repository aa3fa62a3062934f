// orld recording many talk groups at once (root only: the process moves into a network namespace
// of its own, where loopback carries the multicast).
//
// BM_RecordManyGroups/N: orld runs on N audio groups, each on its own multicast address and port.
// Once all have joined, one talker per group sends G.711 transmissions of 2 s with trailers, with a
// pause of 1 s between them, the groups staggered over the first second and every 20 ms tick sent
// as sendmmsg batches, for a fixed time (OSTREL_BENCH_TALK_SECS, 10 s by default). Then it waits
// for the last row, starts every group talking at once and stops orld with SIGTERM.
//
// Counters: packets sent; drops (RcvbufErrors and InErrors of the namespace's /proc/net/snmp);
// recordings expected and made (rows and files) and the samples missing from them; CPU of the
// threads "engineMainQ", "slowIo" and the timeline's save threads (together) in % of one core
// while talking; last trailer to last row;
// SIGTERM to exit with all groups talking. The largest N recorded loss-free (no drop, every
// recording whole) is printed at the end, and the largest of those whose stop also ended with
// exit 0 (a stop that runs into the hung-stop guard ends by SIGABRT and loses what was unsaved).
// From the engine's own status report, read before the stop: datagrams refused a packet buffer,
// packets refused an RTP packet, sources refused a processor, and the longest task and deepest
// backlog of "engineMainQ" (joins included).
//
// OSTREL_BENCH_KEEP keeps the run's directory, with "incomplete.txt" listing every recording that
// came out short. OSTREL_BENCH_LOGLEVEL sets orld's log level (1 by default);
// OSTREL_BENCH_SLOW_TASK_MS the main-queue task time that is logged as slow (warning level).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/LoopbackSetup.hpp"
#include "tools/talker/Talker.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int framesPerTransmission = 100;  // 2 s
constexpr int pauseFrames = 50;             // 1 s between transmissions


std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// RcvbufErrors + InErrors of the Udp line of /proc/net/snmp (this namespace's).
uint64_t udpDrops()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string header, values, line;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) != 0)
            continue;
        if (header.empty())
            header = line;
        else
            values = line;
    }
    std::istringstream names(header), numbers(values);
    std::string name, number;
    uint64_t drops = 0;
    while (names >> name && numbers >> number) {
        if (name == "RcvbufErrors" || name == "InErrors")
            drops += std::stoull(number);
    }
    return drops;
}

// utime + stime (clock ticks) of the process's threads with this name.
// CPU ticks of the process's threads of that name (a name ending in '*': every name it begins).
uint64_t threadTicks(pid_t pid, const std::string& name)
{
    const bool prefix = !name.empty() && name.back() == '*';
    const std::string wanted = prefix ? name.substr(0, name.size() - 1) : name;
    uint64_t ticks = 0;
    const std::string taskDirectory = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(taskDirectory.c_str());
    if (dir == nullptr)
        return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string stat = readFile(taskDirectory + "/" + entry->d_name + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string threadName = stat.substr(open + 1, close - open - 1);
        if (prefix ? threadName.compare(0, wanted.size(), wanted) != 0 : threadName != wanted)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        uint64_t utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15) {
                stime = std::stoull(field);
                break;
            }
        }
        ticks += utime + stime;
    }
    closedir(dir);
    return ticks;
}

struct Recorded {
    size_t rows = 0;
    std::map<uint32_t, uint64_t> samplesByTxId;  // finished rows
    std::map<uint32_t, unsigned> rowsByTxId;
};

Recorded recorded(const std::string& databasePath)
{
    Recorded out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT tx_id, metadata FROM timeline_events WHERE in_progress = 0", -1, &statement,
                           nullptr)
        == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            ++out.rows;
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            const nlohmann::json metadata = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
            uint64_t samples = 0;
            if (metadata.contains("ostrelEvent") && metadata["ostrelEvent"].contains("audio"))
                samples = metadata["ostrelEvent"]["audio"].value("samples", uint64_t{0});
            const auto txId = static_cast<uint32_t>(sqlite3_column_int64(statement, 0));
            out.samplesByTxId[txId] += samples;
            ++out.rowsByTxId[txId];
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

size_t wavFiles(const std::string& root)
{
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->path().extension() == ".wav")
            ++count;
    return count;
}

std::string groupAddress(size_t i)
{
    return "239.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}
uint16_t groupPort(size_t i)
{
    return static_cast<uint16_t>(30000 + i);
}

int environmentNumber(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? std::atoi(text) : fallback;
}

void writeConfiguration(const std::string& dir, size_t count, const CryptoTestSupport::Identity& identity)
{
    // A task on "engineMainQ" running this long is logged (with OSTREL_BENCH_LOGLEVEL 2 or more).
    const int slowTaskMs = environmentNumber("OSTREL_BENCH_SLOW_TASK_MS", 100);
    nlohmann::json groups = nlohmann::json::array();
    for (size_t i = 0; i < count; ++i) {
        const nlohmann::json address = {{"address", groupAddress(i)}, {"port", groupPort(i)}};
        // Appended rather than "g" + text, which GCC 12 misreads as an overlapping copy.
        std::string id = "g", name = "group ";
        id += std::to_string(i);
        name += std::to_string(i);
        groups.push_back({{"id", id},
                          {"type", 1},
                          {"name", name},
                          {"rx", address},
                          {"tx", address},
                          {"txAudio", {{"encoder", 1}}}});
    }
    const nlohmann::json service = {
        {"id", "bench"},
        {"groupsConfigurationFileName", dir + "/groups.json"},
        {"statusReport",
         {{"enabled", true},
          {"fileName", dir + "/status.json"},
          {"intervalSecs", 1},
          {"includeGroupDetail", true}}},
        {"configurationCheckSignalName", ""},
        {"internals", {{"watchdog", {{"enabled", false}}}}},
        {"enginePolicy",
         {{"dataDirectory", dir + "/data"},
          {"statusReport",
           {{"enabled", true},
            {"fileName", dir + "/engine-status.json"},
            {"intervalSecs", 1},
            {"includeMemoryDetail", true},
            {"includeTaskQueueDetail", true}}},
          {"database", {{"type", 2}}},
          {"timelines", {{"storageRoot", dir + "/data/timelines"}, {"maxMemMb", 4096}, {"maxDiskMb", 8192},
                         {"maxEvents", 100000}}},
          {"networking", {{"defaultNic", "lo"}}},
          {"security", {{"certificate", {{"certificate", identity.certificatePem}, {"key", identity.keyPem}}}}},
          {"internals", {{"watchdog", {{"enabled", false}, {"slowExecutionThresholdMs", slowTaskMs}}}}}}},
    };
    std::filesystem::create_directories(dir + "/data");
    std::ofstream(dir + "/groups.json") << nlohmann::json{{"groups", groups}}.dump();
    std::ofstream(dir + "/orld_conf.json") << service.dump();
}

pid_t startOrld(const std::string& dir)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open((dir + "/orld.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        const std::string configuration = "-cfg:" + dir + "/orld_conf.json";
        const std::string logLevel = "-loglevel:" + std::to_string(environmentNumber("OSTREL_BENCH_LOGLEVEL", 1));
        execl(ORLD_BINARY, ORLD_BINARY, configuration.c_str(), logLevel.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Exit status, or -1 when it did not end in time.
int waitExit(pid_t pid, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

bool allJoined(const std::string& dir, size_t count)
{
    const nlohmann::json report = nlohmann::json::parse(readFile(dir + "/status.json"), nullptr, false);
    const nlohmann::json::json_pointer detail("/groups/detail");
    if (report.is_discarded() || !report.contains(detail) || report.at(detail).size() != count)
        return false;
    // 1: connected, which the engine reports after the join.
    for (const nlohmann::json& group : report.at(detail))
        if (group.value("state", -1) != 1)
            return false;
    return true;
}

// What the engine's own status report says of its pools and its main queue.
struct EngineFigures {
    double bufferDenials = -1;     // inbound datagrams refused a buffer on the reader thread
    double rtpPacketDenials = -1;  // packets refused an RTP packet on the main queue
    double processorDenials = -1;
    double mainMaxExecMs = -1;
    double mainMaxDepth = -1;
};

EngineFigures engineFigures(const std::string& dir)
{
    EngineFigures out;
    const nlohmann::json report = nlohmann::json::parse(readFile(dir + "/engine-status.json"), nullptr, false);
    if (report.is_discarded())
        return out;
    const auto number = [&](const char* pointer) {
        const nlohmann::json::json_pointer at(pointer);
        return report.contains(at) && report.at(at).is_number() ? report.at(at).get<double>() : -1.0;
    };
    out.bufferDenials = number("/memory/inboundPacketBufferPool/allocationDenials");
    out.rtpPacketDenials = number("/memory/rtpPacketPool/allocationDenials");
    out.processorDenials = number("/memory/rtpProcessors/allocationsDenied");
    out.mainMaxExecMs = number("/taskQueues/main/maxExecNanos") / 1e6;
    out.mainMaxDepth = number("/taskQueues/main/normalPriorityQueueMaxDepth");
    return out;
}

// One talker per group: transmissions back to back with a pause, started on the group's own tick.
struct GroupTalker {
    sockaddr_in destination{};
    std::vector<std::vector<uint8_t>> datagrams;  // the current transmission, trailers included
    Talker::Transmission transmission;
    long startTick = 0;  // tick of the current transmission's first frame
};

struct TalkFigures {
    uint64_t packets = 0;
    std::vector<std::pair<uint32_t, uint64_t>> finished;  // transmission id, samples sent
    Clock::time_point lastTrailer{};
};

// Talks until `until`; with stopAtEnd false, transmissions still running at the end are left as
// they are (not counted as finished).
TalkFigures talk(const Talker::Sender& sender, size_t count, bool staggered, Clock::time_point until,
                 std::mt19937& random, const std::function<bool(long)>& onTick = {})
{
    TalkFigures figures;
    std::vector<GroupTalker> talkers(count);
    auto next = [&](GroupTalker& g, long tick) {
        g.transmission = Talker::randomTransmission(random);
        g.transmission.frames = framesPerTransmission;
        g.datagrams = Talker::datagrams(g.transmission);
        g.startTick = tick;
    };
    for (size_t i = 0; i < count; ++i) {
        talkers[i].destination = Talker::Sender::destination(groupAddress(i).c_str(), groupPort(i));
        next(talkers[i], staggered ? static_cast<long>(i % 50) : 0);
    }
    const auto start = Clock::now();
    std::vector<const std::vector<uint8_t>*> batch;
    std::vector<sockaddr_in> destinations;
    std::vector<GroupTalker*> finishing;
    for (long tick = 0;; ++tick) {
        const auto at = start + tick * Talker::framePeriod;
        if (at >= until)
            break;
        std::this_thread::sleep_until(at);
        batch.clear();
        destinations.clear();
        finishing.clear();
        for (GroupTalker& g : talkers) {
            const long frame = tick - g.startTick;
            if (frame < 0)
                continue;
            if (frame < framesPerTransmission) {
                batch.push_back(&g.datagrams[static_cast<size_t>(frame)]);
                destinations.push_back(g.destination);
            } else if (frame == framesPerTransmission) {
                for (size_t k = static_cast<size_t>(framesPerTransmission); k < g.datagrams.size(); ++k) {
                    batch.push_back(&g.datagrams[k]);
                    destinations.push_back(g.destination);
                }
                finishing.push_back(&g);
            }
        }
        figures.packets += sender.sendBatch(batch, destinations);
        for (GroupTalker* g : finishing) {
            figures.finished.emplace_back(g->transmission.txId,
                                          static_cast<uint64_t>(framesPerTransmission) * 160u);
            figures.lastTrailer = Clock::now();
            next(*g, tick + 1 + pauseFrames);
        }
        if (onTick && !onTick(tick))
            break;
    }
    return figures;
}

struct Summary {
    long largestLossFree = 0;
    long largestLossFreeStoppedCleanly = 0;  // and exit 0 after SIGTERM with every group talking
    ~Summary()
    {
        std::printf("largest loss-free group count: %ld, of those also stopped cleanly: %ld (cores: %u)\n",
                    largestLossFree, largestLossFreeStoppedCleanly, std::thread::hardware_concurrency());
    }
};
Summary summary;

void BM_RecordManyGroups(benchmark::State& state)
{
    const auto count = static_cast<size_t>(state.range(0));
    if (!LoopbackSetup::enterOwnNamespace(true)) {
        state.SkipWithError("needs root to make a network namespace");
        return;
    }
    const char* configuredSecs = std::getenv("OSTREL_BENCH_TALK_SECS");
    const int talkSecs = configuredSecs != nullptr ? std::max(3, std::atoi(configuredSecs)) : 10;
    CryptoTestSupport::initializeCrypto();
    const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
    std::mt19937 random(static_cast<unsigned>(count));

    for (auto _ : state) {
        char pattern[] = "/tmp/ostrel-manygroups-XXXXXX";
        const std::string dir = mkdtemp(pattern);
        writeConfiguration(dir, count, identity);
        const pid_t orld = startOrld(dir);
        bool joined = false;
        for (auto end = Clock::now() + 300s; Clock::now() < end && waitpid(orld, nullptr, WNOHANG) == 0;) {
            if ((joined = allJoined(dir, count)))
                break;
            std::this_thread::sleep_for(200ms);
        }
        if (!joined) {
            kill(orld, SIGKILL);
            waitpid(orld, nullptr, 0);
            state.SkipWithError("the groups did not all join");
            break;
        }

        Talker::Sender sender("127.0.0.1");
        const uint64_t dropsBefore = udpDrops();
        const uint64_t mainBefore = threadTicks(orld, "engineMainQ");
        const uint64_t slowBefore = threadTicks(orld, "slowIo");
        const uint64_t saveBefore = threadTicks(orld, "timeline*");
        const auto talkStart = Clock::now();
        TalkFigures figures = talk(sender, count, true, talkStart + std::chrono::seconds(talkSecs), random);
        const double talked = std::chrono::duration<double>(Clock::now() - talkStart).count();
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        const double mainCpu = static_cast<double>(threadTicks(orld, "engineMainQ") - mainBefore) / tick / talked * 100;
        const double slowCpu = static_cast<double>(threadTicks(orld, "slowIo") - slowBefore) / tick / talked * 100;
        const double saveCpu = static_cast<double>(threadTicks(orld, "timeline*") - saveBefore) / tick / talked * 100;

        // Every finished transmission's row; those cut off at the end may add rows of their own.
        const std::string database = dir + "/data/ostrel-engine.sqlite";
        Recorded made;
        const auto rowsBy = Clock::now() + 60s;
        do {
            made = recorded(database);
            size_t found = 0;
            for (const auto& [txId, samples] : figures.finished)
                found += made.samplesByTxId.count(txId);
            if (found == figures.finished.size())
                break;
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < rowsBy);
        const double lastRowMs = std::chrono::duration<double, std::milli>(Clock::now() - figures.lastTrailer).count();
        std::this_thread::sleep_for(500ms);
        const uint64_t drops = udpDrops() - dropsBefore;
        made = recorded(database);
        std::this_thread::sleep_for(1100ms);  // one more status report
        const EngineFigures engine = engineFigures(dir);

        uint64_t missingSamples = 0;
        size_t whole = 0;
        std::ostringstream incomplete;  // kept with the run's directory
        for (const auto& [txId, samples] : figures.finished) {
            const auto it = made.samplesByTxId.find(txId);
            const uint64_t got = it == made.samplesByTxId.end() ? 0 : it->second;
            missingSamples += got < samples ? samples - got : 0;
            whole += it != made.samplesByTxId.end() && got >= samples ? 1 : 0;
            if (got < samples)
                incomplete << "tx_id " << txId << " samples " << got << " of " << samples << " rows "
                           << made.rowsByTxId[txId] << "\n";
        }

        // All groups talking at once, then SIGTERM one second in; the talker goes on meanwhile.
        double stopMs = -1;
        int stopStatus = -1;
        {
            Clock::time_point signalled{};
            talk(sender, count, false, Clock::now() + 30s, random, [&](long t) {
                if (t == 50) {
                    kill(orld, SIGTERM);
                    signalled = Clock::now();
                }
                if (t > 50) {
                    int status = 0;
                    if (waitpid(orld, &status, WNOHANG) == orld) {
                        stopStatus = status;
                        stopMs = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
                        return false;
                    }
                }
                return true;
            });
            if (stopStatus == -1) {
                stopStatus = waitExit(orld, 30s);
                if (stopStatus == -1) {
                    kill(orld, SIGKILL);
                    waitpid(orld, nullptr, 0);
                } else {
                    stopMs = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
                }
            }
        }

        const bool lossFree = drops == 0 && whole == figures.finished.size() && missingSamples == 0;
        if (lossFree && static_cast<long>(count) > summary.largestLossFree)
            summary.largestLossFree = static_cast<long>(count);
        const bool stoppedCleanly = stopStatus != -1 && WIFEXITED(stopStatus) && WEXITSTATUS(stopStatus) == 0;
        if (lossFree && stoppedCleanly && static_cast<long>(count) > summary.largestLossFreeStoppedCleanly)
            summary.largestLossFreeStoppedCleanly = static_cast<long>(count);
        state.counters["packets_sent"] = static_cast<double>(figures.packets);
        state.counters["drops"] = static_cast<double>(drops);
        state.counters["recordings_expected"] = static_cast<double>(figures.finished.size());
        state.counters["recordings_whole"] = static_cast<double>(whole);
        state.counters["rows"] = static_cast<double>(made.rows);
        state.counters["files"] = static_cast<double>(wavFiles(dir + "/data/timelines"));
        state.counters["missing_samples"] = static_cast<double>(missingSamples);
        state.counters["buffer_denials"] = engine.bufferDenials;
        state.counters["rtp_packet_denials"] = engine.rtpPacketDenials;
        state.counters["processor_denials"] = engine.processorDenials;
        state.counters["engineMainQ_max_task_ms"] = engine.mainMaxExecMs;
        state.counters["engineMainQ_max_depth"] = engine.mainMaxDepth;
        state.counters["engineMainQ_cpu_pct"] = mainCpu;
        state.counters["slowIo_cpu_pct"] = slowCpu;
        state.counters["save_cpu_pct"] = saveCpu;
        state.counters["last_trailer_to_last_row_ms"] = lastRowMs;
        state.counters["sigterm_to_exit_ms"] = stopMs;
        // A negative value is the signal that ended orld (-6: the hung-stop guard), -1000 when it
        // had to be killed after 30 s.
        int exitCode = -1000;
        if (stopStatus != -1)
            exitCode = WIFEXITED(stopStatus) ? WEXITSTATUS(stopStatus) : -WTERMSIG(stopStatus);
        state.counters["exit_code"] = exitCode;
        state.counters["loss_free"] = lossFree ? 1 : 0;

        std::error_code ignored;
        if (std::getenv("OSTREL_BENCH_KEEP") == nullptr)
            std::filesystem::remove_all(dir, ignored);
        else {
            std::ofstream(dir + "/incomplete.txt") << incomplete.str();
            std::printf("kept %s\n", dir.c_str());
        }
    }
}
BENCHMARK(BM_RecordManyGroups)
    ->ArgName("groups")
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(1500)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
