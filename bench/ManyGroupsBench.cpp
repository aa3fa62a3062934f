// orld recording many talk groups at once (root only: the process moves into a network namespace
// of its own, where loopback carries the multicast).
//
// BM_RecordManyGroups/groups:N/rsa:R/oneTick:T: orld runs on N audio groups, each on its own
// multicast address and port (30000 + i: the groups' ports are reserved in the namespace, so that
// no socket's ephemeral port takes one from 2,769 groups on). Both recorders sign with the same
// kind of key: EC P-256 (rsa:0, as a new identity gets) or RSA-2048 (rsa:1).
// Once all have joined, one talker per group sends three G.711 transmissions of 2 s in a row
// (OSTREL_BENCH_TALKS sets how many), with trailers and a pause of 1 s between them, every 20 ms
// tick sent as sendmmsg batches over the many-groups talker's sending threads
// (tools/talker/ManyGroupsTalker.hpp): the groups staggered over the first second (oneTick:0), or
// every group's talker starting in the same tick (oneTick:1), so that every round asks for N new
// sources at once while the last round's are still live. Then it waits for the last row, starts
// every group talking at once and stops orld with SIGTERM.
//
// orld runs with the settings an operator gets by default (its memory for recordings, "maxMemMb"
// 1024, sets its bound on live sources; its watchdogs), but for two that would spoil the
// measurement itself: "maxEvents" (1,000 by default) and "maxDiskMb" (1024) are raised, as
// grooming by count or quota could remove recordings the bench then checks (10,000 groups make
// 30,000 recordings, about a gigabyte); neither bounds what is admitted or recorded.
// OSTREL_BENCH_MAX_MEM_MB sets "maxMemMb" (4096 gives the figures of earlier runs, which used it);
// OSTREL_BENCH_WATCHDOG=0 turns the watchdogs off, as earlier runs did.
//
// Counters: packets sent; drops (RcvbufErrors and InErrors of the namespace's /proc/net/snmp);
// recordings expected and made (rows and files) and the samples missing from them; recordings
// whole (every sample there) and byte-exact (whole, and the files' samples are what the talker's
// frames decode to, in order); CPU of the
// threads "engineMainQ", "slowIo" and the timeline's save threads (together) in % of one core
// while talking; last trailer to last row (orld's, and the baseline's);
// SIGTERM to exit with all groups talking. The largest N recorded loss-free (no drop, every
// recording whole and byte-exact) is printed at the end, and the largest of those whose stop also
// ended with exit 0 (a stop that runs into the hung-stop guard ends by SIGABRT and loses what was
// unsaved).
// From the engine's own status report, read before the stop: datagrams refused a packet buffer,
// packets refused an RTP packet, sources refused a processor, and the longest task and deepest
// backlog of "engineMainQ" (joins included).
//
// Beside orld, on the same traffic and in the same run, a minimal recorder written here (one epoll
// thread, recvmmsg, G.711 decode, a signed WAV per transmission synced and renamed, one SQLite row
// in WAL mode, two writer threads: bench/support/MinimalRecorder.hpp) serves as the baseline. For
// both while talking: whole-process CPU per received packet (every process gets every packet) and
// context switches per packet (all threads, from /proc/<pid>/task/*/status), and orld's over the
// baseline's; and the same CPU from the talk's start to each one's last row of the talk
// (*_to_rows, cpu_ratio_to_rows), which counts what a recorder left behind when the talk ended and
// so compares the same durable work (the baseline's two writers fall far behind at 5,000 groups).
// The talker's achieved rate is reported beside the nominal one, with its threads' CPU together
// (talker_cpu_pct, in % of one core); below 95 % of the nominal rate the run is marked not
// measured (measured = 0): the machine, not the recorder, set the pace. Before
// talking: the time to join every group (join_secs: from orld's start to its first status report
// that shows every group joined, so up to the report's one-second interval late;
// join_membership_secs: to the moment the kernel lists all of the groups' multicast memberships),
// and orld's idle CPU, threads and resident memory.
//
// OSTREL_BENCH_KEEP keeps the run's directory, with "incomplete.txt" listing every recording that
// came out short or not byte-exact. OSTREL_BENCH_LOGLEVEL sets orld's log level (1 by default);
// OSTREL_BENCH_SLOW_TASK_MS the main-queue task time that is logged as slow (warning level);
// OSTREL_BENCH_POLLERS orld's number of receive pollers (0, the default: as many as the groups need);
// OSTREL_BENCH_SAVE_WORKERS its number of save workers (0, the default: by the cores).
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
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "bench/support/MinimalRecorder.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/LoopbackSetup.hpp"
#include "tests/shared/support/NetStatistics.hpp"
#include "tools/talker/ManyGroupsTalker.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Talker::ManyGroupsTalker;
using namespace std::chrono_literals;

constexpr int framesPerTransmission = 100; // 2 s
constexpr int pauseFrames = 50; // 1 s between transmissions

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
    return static_cast<uint64_t>(std::max(0LL, NetStatistics::snmpCounter("Udp", "RcvbufErrors"))
                                 + std::max(0LL, NetStatistics::snmpCounter("Udp", "InErrors")));
}

// utime + stime (clock ticks) of the process's threads of that name (a name ending in '*': every
// name it begins); -1 when the process is gone.
int64_t threadTicks(pid_t pid, const std::string& name)
{
    const bool prefix = !name.empty() && name.back() == '*';
    const std::string wanted = prefix ? name.substr(0, name.size() - 1) : name;
    int64_t ticks = 0;
    const std::string taskDirectory = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(taskDirectory.c_str());
    if (dir == nullptr)
        return -1;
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
        ticks += static_cast<int64_t>(utime + stime);
    }
    closedir(dir);
    return ticks;
}

// utime + stime (clock ticks) of the whole process, ended threads included; -1 when it is gone.
int64_t processTicks(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    int64_t utime = -1, stime = -1;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Voluntary and involuntary context switches of the process's live threads; -1 when it is gone.
int64_t contextSwitches(pid_t pid)
{
    const std::string taskDirectory = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(taskDirectory.c_str());
    if (dir == nullptr)
        return -1;
    int64_t switches = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::istringstream status(readFile(taskDirectory + "/" + entry->d_name + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                switches += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    closedir(dir);
    return switches;
}

// A line of /proc/<pid>/status as a number ("Threads", "VmRSS" in kB); -1 when absent.
int64_t statusNumber(pid_t pid, const std::string& key)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0)
            return std::stoll(line.substr(key.size() + 1));
    }
    return -1;
}

// A difference of two readings, or -1 when either could not be taken (a process that died must
// not read as a huge number).
double delta(int64_t before, int64_t after)
{
    return before < 0 || after < before ? -1.0 : static_cast<double>(after - before);
}

// Process CPU and context switches across a time window.
struct ProcessSample {
    int64_t ticks = -1;
    int64_t switches = -1;
    static ProcessSample of(pid_t pid) { return {processTicks(pid), contextSwitches(pid)}; }
};

struct Recorded {
    size_t rows = 0;
    std::map<uint32_t, uint64_t> samplesByTxId; // finished rows
    std::map<uint32_t, unsigned> rowsByTxId;
    std::map<uint32_t, std::vector<std::string>> filesByTxId; // in the order of their rows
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
    if (sqlite3_prepare_v2(db,
                           "SELECT tx_id, metadata, file_uri FROM timeline_events WHERE in_progress = 0 ORDER BY rowid",
                           -1, &statement, nullptr)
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
            const auto* uri = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
            std::string file = uri != nullptr ? uri : "";
            if (file.rfind("file://", 0) == 0)
                file.erase(0, 7);
            out.filesByTxId[txId].push_back(file);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

// Whether the files hold, in order, exactly the samples the talker's frames decode to (each
// transmission's the same: Talker::decodedAt), `samples` of them: the 16-bit samples of each
// RIFF/WAVE file's "data" chunk.
bool byteExact(const std::vector<std::string>& files, uint64_t samples)
{
    uint64_t at = 0;
    for (const std::string& file : files) {
        const std::string bytes = readFile(file);
        if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
            return false;
        size_t chunk = 12;
        bool found = false;
        while (!found && chunk + 8 <= bytes.size()) {
            uint32_t size = 0;
            std::memcpy(&size, bytes.data() + chunk + 4, 4); // little-endian, as the machine
            if (bytes.compare(chunk, 4, "data") == 0) {
                if (chunk + 8 + size > bytes.size() || size % 2 != 0)
                    return false;
                for (size_t i = 0; i < size / 2; ++i, ++at) {
                    int16_t sample = 0;
                    std::memcpy(&sample, bytes.data() + chunk + 8 + 2 * i, 2);
                    if (at >= samples || sample != Talker::decodedAt(at))
                        return false;
                }
                found = true;
            }
            chunk += 8 + size + size % 2;
        }
        if (!found)
            return false;
    }
    return at == samples;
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

int environmentNumber(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? std::atoi(text) : fallback;
}

void writeConfiguration(const std::string& dir, size_t count, const CryptoTestSupport::Identity& identity)
{
    nlohmann::json groups = nlohmann::json::array();
    for (size_t i = 0; i < count; ++i) {
        const nlohmann::json address = {{"address", ManyGroupsTalker::groupAddress(i)},
                                        {"port", ManyGroupsTalker::groupPort(i)}};
        // Appended rather than "g" + text, which GCC 12 misreads as an overlapping copy.
        std::string id = "g", name = "group ";
        id += std::to_string(i);
        name += std::to_string(i);
        groups.push_back(
            {{"id", id}, {"type", 1}, {"name", name}, {"rx", address}, {"tx", address}, {"txAudio", {{"encoder", 1}}}});
    }
    // Grooming by count or quota could remove what the bench checks; neither bounds admission.
    nlohmann::json timelines = {{"storageRoot", dir + "/data/timelines"}, {"maxDiskMb", 8192}, {"maxEvents", 100000}};
    if (const int memoryMb = environmentNumber("OSTREL_BENCH_MAX_MEM_MB", 0); memoryMb > 0)
        timelines["maxMemMb"] = memoryMb;
    nlohmann::json engineInternals = {{"receivePollerThreads", environmentNumber("OSTREL_BENCH_POLLERS", 0)},
                                      {"timelineSaveWorkers", environmentNumber("OSTREL_BENCH_SAVE_WORKERS", 0)}};
    nlohmann::json serviceInternals = nlohmann::json::object();
    if (environmentNumber("OSTREL_BENCH_WATCHDOG", 1) == 0) {
        engineInternals["watchdog"]["enabled"] = false;
        serviceInternals["watchdog"]["enabled"] = false;
    }
    // A task on "engineMainQ" running this long is logged (with OSTREL_BENCH_LOGLEVEL 2 or more).
    if (const int slowTaskMs = environmentNumber("OSTREL_BENCH_SLOW_TASK_MS", 0); slowTaskMs > 0)
        engineInternals["watchdog"]["slowExecutionThresholdMs"] = slowTaskMs;
    const nlohmann::json service = {
        {"id", "bench"},
        {"groupsConfigurationFileName", dir + "/groups.json"},
        {"statusReport",
         {{"enabled", true}, {"fileName", dir + "/status.json"}, {"intervalSecs", 1}, {"includeGroupDetail", true}}},
        {"configurationCheckSignalName", ""},
        {"internals", serviceInternals},
        {"enginePolicy",
         {{"dataDirectory", dir + "/data"},
          {"statusReport",
           {{"enabled", true},
            {"fileName", dir + "/engine-status.json"},
            {"intervalSecs", 1},
            {"includeMemoryDetail", true},
            {"includeTaskQueueDetail", true}}},
          {"database", {{"type", 2}}},
          {"timelines", timelines},
          {"networking", {{"defaultNic", "lo"}}},
          {"security", {{"certificate", {{"certificate", identity.certificatePem}, {"key", identity.keyPem}}}}},
          {"internals", engineInternals}}},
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

// Multicast memberships of the bench's groups (239.20.x.y) on any interface, as the kernel lists
// them: the moment orld holds them all is when its groups have joined, whatever the report's
// interval.
size_t benchMemberships()
{
    std::istringstream table(readFile("/proc/net/igmp"));
    std::string line;
    size_t count = 0;
    while (std::getline(table, line)) {
        // Group lines start with tabs; the address is in the kernel's byte order, the last byte first.
        if (line.empty() || line[0] != '\t')
            continue;
        const size_t start = line.find_first_not_of('\t');
        if (start != std::string::npos && line.compare(start + 4, 4, "14EF") == 0)
            ++count;
    }
    return count;
}

// What the engine's own status report says of its pools and its main queue.
struct EngineFigures {
    double bufferDenials = -1; // inbound datagrams refused a buffer on the reader thread
    double rtpPacketDenials = -1; // packets refused an RTP packet on the main queue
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

struct Summary {
    long largestLossFree = 0;
    long largestLossFreeStoppedCleanly = 0; // and exit 0 after SIGTERM with every group talking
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
    const bool oneTick = state.range(2) != 0;
    if (!LoopbackSetup::enterOwnNamespace(true)) {
        state.SkipWithError("needs root to make a network namespace");
        return;
    }
    // The groups' ports reach into the ephemeral range: a socket bound to one of them by chance (a
    // sender's, orld's own) would take a group's port or its datagrams.
    if (!(std::ofstream("/proc/sys/net/ipv4/ip_local_reserved_ports")
          << ManyGroupsTalker::groupPort(0) << "-" << ManyGroupsTalker::groupPort(count - 1))) {
        state.SkipWithError("cannot reserve the groups' ports");
        return;
    }
    const int talks = std::max(1, environmentNumber("OSTREL_BENCH_TALKS", 3));
    CryptoTestSupport::initializeCrypto();
    // One identity for both, so that both pay the same for a signature.
    CryptoTestSupport::IdentityOptions keyType;
    keyType.rsa = state.range(1) != 0;
    const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity(keyType);
    std::vector<MinimalRecorder::Group> baselineGroups;
    for (size_t i = 0; i < count; ++i)
        baselineGroups.push_back({ManyGroupsTalker::groupAddress(i), ManyGroupsTalker::groupPort(i)});

    for (auto _ : state) {
        char pattern[] = "/tmp/ostrel-manygroups-XXXXXX";
        const std::string dir = mkdtemp(pattern);
        writeConfiguration(dir, count, identity);
        const auto joinStart = Clock::now();
        const pid_t orld = startOrld(dir);
        bool joined = false;
        double membershipSecs = -1;
        for (auto end = Clock::now() + 300s, nextReport = Clock::now();
             Clock::now() < end && waitpid(orld, nullptr, WNOHANG) == 0;) {
            if (membershipSecs < 0 && benchMemberships() >= count)
                membershipSecs = std::chrono::duration<double>(Clock::now() - joinStart).count();
            if (Clock::now() >= nextReport) {
                if ((joined = allJoined(dir, count)))
                    break;
                nextReport = Clock::now() + 200ms;
            }
            std::this_thread::sleep_for(membershipSecs < 0 ? 10ms : 200ms);
        }
        if (!joined) {
            kill(orld, SIGKILL);
            waitpid(orld, nullptr, 0);
            state.SkipWithError("the groups did not all join");
            break;
        }
        // Up to the status report that saw them all: within its one-second interval.
        const double joinSecs = std::chrono::duration<double>(Clock::now() - joinStart).count();
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));

        // Idle, joined: CPU over two seconds, threads and memory.
        const ProcessSample idleBefore = ProcessSample::of(orld);
        const auto idleStart = Clock::now();
        std::this_thread::sleep_for(2s);
        const ProcessSample idleAfter = ProcessSample::of(orld);
        const double idleSecs = std::chrono::duration<double>(Clock::now() - idleStart).count();
        const double idleTicks = delta(idleBefore.ticks, idleAfter.ticks);
        const double idleCpu = idleTicks < 0 ? -1 : idleTicks / tick / idleSecs * 100;
        const double idleThreads = static_cast<double>(statusNumber(orld, "Threads"));
        const double idleRssMb = static_cast<double>(statusNumber(orld, "VmRSS")) / 1024;

        // The baseline joins the same groups in a process of its own.
        std::filesystem::create_directories(dir + "/minimal/wav");
        const pid_t baseline = fork();
        if (baseline == 0) {
            const int out = open((dir + "/minimal.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            _exit(MinimalRecorder::run(baselineGroups, dir + "/minimal", identity.key, dir + "/minimal/ready"));
        }
        for (auto end = Clock::now() + 60s; Clock::now() < end && !std::filesystem::exists(dir + "/minimal/ready");)
            std::this_thread::sleep_for(20ms);

        ManyGroupsTalker::Options talking;
        talking.frames = framesPerTransmission;
        talking.pauseFrames = pauseFrames;
        // Exactly `talks` transmissions a group: the last one begins before the tick the next would.
        talking.ticks = static_cast<long>(talks) * (framesPerTransmission + pauseFrames);
        talking.finishUnderway = true;
        talking.staggered = !oneTick;
        talking.seed = static_cast<uint32_t>(count);
        ManyGroupsTalker talker(ManyGroupsTalker::groupDestinations(count), talking);
        const uint64_t dropsBefore = udpDrops();
        const int64_t mainBefore = threadTicks(orld, "engineMainQ");
        const int64_t slowBefore = threadTicks(orld, "slowIo");
        const int64_t pollersBefore = threadTicks(orld, "udpPoller");
        const int64_t saveBefore = threadTicks(orld, "timeline*");
        const ProcessSample orldBefore = ProcessSample::of(orld);
        const ProcessSample baselineBefore = ProcessSample::of(baseline);
        const auto talkStart = Clock::now();
        talker.start();
        const ManyGroupsTalker::Figures figures = talker.wait();
        const double talked = std::chrono::duration<double>(Clock::now() - talkStart).count();
        const ProcessSample orldAfter = ProcessSample::of(orld);
        const ProcessSample baselineAfter = ProcessSample::of(baseline);
        const auto percentOfCore = [&](double ticks) { return ticks < 0 ? -1 : ticks / tick / talked * 100; };
        const double mainCpu = percentOfCore(delta(mainBefore, threadTicks(orld, "engineMainQ")));
        const double slowCpu = percentOfCore(delta(slowBefore, threadTicks(orld, "slowIo")));
        const double pollerCpu = percentOfCore(delta(pollersBefore, threadTicks(orld, "udpPoller")));
        const double saveCpu = percentOfCore(delta(saveBefore, threadTicks(orld, "timeline*")));
        const double packets = static_cast<double>(figures.sent);
        // Microseconds of CPU, and context switches, per received packet; -1 when not known.
        const auto perPacketUs = [&](double ticks) {
            return ticks < 0 || packets == 0 ? -1 : ticks / tick * 1e6 / packets;
        };
        const auto perPacket = [&](double n) { return n < 0 || packets == 0 ? -1 : n / packets; };
        const double orldUs = perPacketUs(delta(orldBefore.ticks, orldAfter.ticks));
        const double baselineUs = perPacketUs(delta(baselineBefore.ticks, baselineAfter.ticks));
        const double orldSwitches = perPacket(delta(orldBefore.switches, orldAfter.switches));
        const double baselineSwitches = perPacket(delta(baselineBefore.switches, baselineAfter.switches));
        const double nominalRate = figures.nominalRate();
        const double achievedRate = figures.achievedRate();
        double talkerCpuSecs = 0;
        for (const ManyGroupsTalker::ThreadFigures& t : figures.threads)
            talkerCpuSecs += t.cpuSecs;
        const bool measured = nominalRate > 0 && achievedRate >= 0.95 * nominalRate && orldUs >= 0 && baselineUs > 0;

        // Every finished transmission's row; those cut off at the end may add rows of their own.
        // A recorder that is behind when the talk ends does the rest of the work afterwards: its
        // CPU up to its last row is the figure that compares like with like.
        const std::string database = dir + "/data/ostrel-engine.sqlite";
        const std::string baselineDatabase = dir + "/minimal/index.sqlite";
        Recorded made;
        const auto rowsBy = Clock::now() + 60s;
        const auto baselineRowsBy = Clock::now() + 300s;
        double lastRowMs = -1;
        ProcessSample orldDone;
        ProcessSample baselineDone;
        double baselineLastRowMs = -1;
        do {
            if (lastRowMs < 0) {
                made = recorded(database);
                size_t found = 0;
                for (const ManyGroupsTalker::Finished& f : figures.finished)
                    found += made.samplesByTxId.count(f.txId);
                if (found == figures.finished.size()) {
                    orldDone = ProcessSample::of(orld);
                    lastRowMs = std::chrono::duration<double, std::milli>(Clock::now() - figures.lastTrailer).count();
                }
            }
            if (baselineDone.ticks < 0 && MinimalRecorder::rows(baselineDatabase) >= figures.finished.size()) {
                baselineDone = ProcessSample::of(baseline);
                baselineLastRowMs =
                    std::chrono::duration<double, std::milli>(Clock::now() - figures.lastTrailer).count();
            }
            if (lastRowMs >= 0 && baselineDone.ticks >= 0)
                break;
            std::this_thread::sleep_for(20ms);
        } while ((lastRowMs < 0 && Clock::now() < rowsBy) || (baselineDone.ticks < 0 && Clock::now() < baselineRowsBy));
        if (lastRowMs < 0)
            lastRowMs = std::chrono::duration<double, std::milli>(Clock::now() - figures.lastTrailer).count();
        const double orldDrainedUs = orldDone.ticks < 0 ? -1 : perPacketUs(delta(orldBefore.ticks, orldDone.ticks));
        const double baselineDrainedUs =
            baselineDone.ticks < 0 ? -1 : perPacketUs(delta(baselineBefore.ticks, baselineDone.ticks));
        std::this_thread::sleep_for(500ms);
        const uint64_t drops = udpDrops() - dropsBefore;
        made = recorded(database);
        std::this_thread::sleep_for(1100ms); // one more status report
        const EngineFigures engine = engineFigures(dir);

        uint64_t missingSamples = 0;
        size_t whole = 0, exact = 0;
        std::ostringstream incomplete; // kept with the run's directory
        for (const auto& [txId, samples] : figures.finished) {
            const auto it = made.samplesByTxId.find(txId);
            const uint64_t got = it == made.samplesByTxId.end() ? 0 : it->second;
            missingSamples += got < samples ? samples - got : 0;
            const bool isWhole = it != made.samplesByTxId.end() && got >= samples;
            const bool isExact = isWhole && byteExact(made.filesByTxId[txId], samples);
            whole += isWhole ? 1 : 0;
            exact += isExact ? 1 : 0;
            if (!isExact)
                incomplete << "tx_id " << txId << " samples " << got << " of " << samples << " rows "
                           << made.rowsByTxId[txId] << (isWhole ? " not byte-exact" : "") << "\n";
        }

        // All groups talking at once, then SIGTERM one second in; the talker goes on meanwhile.
        double stopMs = -1;
        int stopStatus = -1;
        {
            ManyGroupsTalker::Options allAtOnce = talking;
            allAtOnce.staggered = false;
            allAtOnce.finishUnderway = false;
            allAtOnce.ticks = 30 * 50;
            allAtOnce.seed = static_cast<uint32_t>(count) + 1;
            ManyGroupsTalker everyone(ManyGroupsTalker::groupDestinations(count), allAtOnce);
            std::this_thread::sleep_until(everyone.start() + 50 * Talker::framePeriod);
            kill(orld, SIGTERM);
            const auto signalled = Clock::now();
            stopStatus = waitExit(orld, 30s);
            if (stopStatus == -1) {
                kill(orld, SIGKILL);
                waitpid(orld, nullptr, 0);
            } else {
                stopMs = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
            }
            everyone.stop();
            everyone.wait();
        }

        kill(baseline, SIGTERM);
        const int baselineStatus = waitExit(baseline, 60s);
        if (baselineStatus == -1) {
            kill(baseline, SIGKILL);
            waitpid(baseline, nullptr, 0);
        }
        const double baselineRows = static_cast<double>(MinimalRecorder::rows(baselineDatabase));

        const bool lossFree = drops == 0 && exact == figures.finished.size() && missingSamples == 0;
        if (lossFree && static_cast<long>(count) > summary.largestLossFree)
            summary.largestLossFree = static_cast<long>(count);
        const bool stoppedCleanly = stopStatus != -1 && WIFEXITED(stopStatus) && WEXITSTATUS(stopStatus) == 0;
        if (lossFree && stoppedCleanly && static_cast<long>(count) > summary.largestLossFreeStoppedCleanly)
            summary.largestLossFreeStoppedCleanly = static_cast<long>(count);
        state.counters["packets_sent"] = packets;
        state.counters["talker_nominal_pps"] = nominalRate;
        state.counters["talker_senders"] = static_cast<double>(talker.threadCount());
        state.counters["talker_cpu_pct"] = talkerCpuSecs / talked * 100;
        state.counters["talker_achieved_pps"] = achievedRate;
        state.counters["measured"] = measured ? 1 : 0;
        state.counters["join_secs"] = joinSecs;
        state.counters["join_membership_secs"] = membershipSecs;
        state.counters["idle_cpu_pct"] = idleCpu;
        state.counters["idle_threads"] = idleThreads;
        state.counters["idle_rss_mb"] = idleRssMb;
        state.counters["orld_cpu_us_per_pkt"] = orldUs;
        state.counters["baseline_cpu_us_per_pkt"] = baselineUs;
        state.counters["cpu_ratio"] = orldUs >= 0 && baselineUs > 0 ? orldUs / baselineUs : -1;
        state.counters["orld_cpu_us_per_pkt_to_rows"] = orldDrainedUs;
        state.counters["baseline_cpu_us_per_pkt_to_rows"] = baselineDrainedUs;
        state.counters["cpu_ratio_to_rows"] =
            orldDrainedUs >= 0 && baselineDrainedUs > 0 ? orldDrainedUs / baselineDrainedUs : -1;
        state.counters["orld_cs_per_pkt"] = orldSwitches;
        state.counters["baseline_cs_per_pkt"] = baselineSwitches;
        state.counters["udpPoller_cpu_pct"] = pollerCpu;
        state.counters["baseline_rows"] = baselineRows;
        state.counters["drops"] = static_cast<double>(drops);
        state.counters["recordings_expected"] = static_cast<double>(figures.finished.size());
        state.counters["recordings_whole"] = static_cast<double>(whole);
        state.counters["recordings_exact"] = static_cast<double>(exact);
        state.counters["talks_per_group"] = talks;
        state.counters["max_mem_mb"] = environmentNumber("OSTREL_BENCH_MAX_MEM_MB", 0); // 0: orld's default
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
        state.counters["baseline_last_trailer_to_last_row_ms"] = baselineLastRowMs;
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
    ->ArgNames({"groups", "rsa", "oneTick"})
    ->ArgsProduct({{100, 250, 500, 1000, 1500, 2000, 3000, 4000, 5000, 10000}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
