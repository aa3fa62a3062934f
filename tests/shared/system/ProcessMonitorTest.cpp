#include "shared/system/ProcessMonitor.hpp"

#include "shared/text/Clock.hpp"
#include "tests/shared/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ProcessMonitorTests {

namespace {

// Per-processor counters in clock ticks, as the kernel prints them.
struct Cpu {
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
};

std::string statText(const std::vector<Cpu>& cpus, const std::vector<int>& numbers = {})
{
    std::ostringstream text;
    text << "cpu  1 2 3 4 5 6 7 0 0 0\n"; // the machine-wide line is not a processor
    for (size_t i = 0; i < cpus.size(); ++i) {
        const Cpu& c = cpus[i];
        text << "cpu" << (numbers.empty() ? static_cast<int>(i) : numbers[i]) << ' ' << c.user << ' ' << c.nice << ' '
             << c.system << ' ' << c.idle << ' ' << c.iowait << ' ' << c.irq << ' ' << c.softirq << " 0 0 0\n";
    }
    text << "intr 12345 0 0\nctxt 999\nbtime 1700000000\nprocs_running 1\n";
    return text.str();
}

class Fixture {
public:
    Fixture()
    {
        char name[] = "/tmp/ostrel-stat-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
        }
        path = name;
    }
    ~Fixture() { std::remove(path.c_str()); }

    // Replaces the content at once (readers never see half a file).
    void write(const std::string& content) const
    {
        const std::string temporary = path + ".new";
        {
            std::ofstream file(temporary, std::ios::trunc);
            file << content;
        }
        std::rename(temporary.c_str(), path.c_str());
    }

    std::string path;
};

// One processor: `busy` of `total` ticks since the first sample were not idle.
double loadOf(uint64_t busy, uint64_t total)
{
    Fixture fixture;
    Cpu before{1000, 0, 1000, 1000};
    fixture.write(statText({before}));
    Sys::ProcessMonitor monitor(fixture.path);
    monitor.update();
    Cpu after = before;
    after.user += busy;
    after.idle += total - busy;
    fixture.write(statText({after}));
    monitor.update();
    return monitor.getCpuLoad();
}

} // namespace

TEST(CpuLoad, ComparesTwoSamples)
{
    struct Case {
        const char* what;
        std::vector<Cpu> before;
        std::vector<Cpu> after;
        double expected;
    };
    const Cpu base{100, 10, 50, 1000, 20, 5, 5};
    auto plus = [](Cpu c, uint64_t user, uint64_t nice, uint64_t system, uint64_t idle, uint64_t iowait, uint64_t irq,
                   uint64_t softirq) {
        c.user += user, c.nice += nice, c.system += system, c.idle += idle, c.iowait += iowait, c.irq += irq,
            c.softirq += softirq;
        return c;
    };
    const Case cases[] = {
        {"all idle", {base, base}, {plus(base, 0, 0, 0, 100, 0, 0, 0), plus(base, 0, 0, 0, 300, 0, 0, 0)}, 0.0},
        {"fully busy", {base}, {plus(base, 60, 10, 20, 0, 0, 5, 5)}, 100.0},
        {"waiting for i/o counts as idle", {base}, {plus(base, 0, 0, 0, 50, 50, 0, 0)}, 0.0},
        {"mean over processors",
         {base, base},
         {plus(base, 50, 0, 0, 50, 0, 0, 0), plus(base, 0, 0, 100, 0, 0, 0, 0)},
         75.0},
        {"a processor that did not run is left out", {base, base}, {base, plus(base, 25, 0, 0, 75, 0, 0, 0)}, 25.0},
        {"nothing ran anywhere", {base, base}, {base, base}, -1.0},
        {"counters that went backwards are left out",
         {plus(base, 50, 0, 0, 50, 0, 0, 0), base},
         {base, plus(base, 10, 0, 0, 30, 0, 0, 0)},
         25.0},
    };
    for (const Case& c : cases) {
        Fixture fixture;
        fixture.write(statText(c.before));
        Sys::CpuLoad load(fixture.path);
        EXPECT_EQ(static_cast<int>(c.before.size()), load.processorCount()) << c.what;
        EXPECT_EQ(-1.0, load.sample()) << "the first sample has nothing to compare: " << c.what;
        fixture.write(statText(c.after));
        EXPECT_DOUBLE_EQ(c.expected, load.sample()) << c.what;
    }
}

TEST(CpuLoad, CountsMoreThan127Processors)
{
    std::vector<Cpu> before(200, Cpu{10, 0, 10, 1000});
    std::vector<Cpu> after = before;
    after[150].user += 100; // one processor fully busy, the other 199 idle
    for (size_t i = 0; i < after.size(); ++i) {
        if (i != 150) {
            after[i].idle += 100;
        }
    }
    Fixture fixture;
    fixture.write(statText(before));
    Sys::CpuLoad load(fixture.path);
    EXPECT_EQ(200, load.processorCount());
    load.sample();
    fixture.write(statText(after));
    EXPECT_DOUBLE_EQ(0.5, load.sample());
}

TEST(CpuLoad, MatchesProcessorsByNumber)
{
    // cpu1 goes offline between the samples and disappears from the lines.
    Fixture fixture;
    fixture.write(statText({Cpu{0, 0, 0, 100}, Cpu{0, 0, 0, 100}, Cpu{0, 0, 0, 100}}));
    Sys::CpuLoad load(fixture.path);
    load.sample();
    fixture.write(statText({Cpu{0, 0, 0, 200}, Cpu{100, 0, 0, 100}}, {0, 2}));
    EXPECT_DOUBLE_EQ(50.0, load.sample());
}

TEST(CpuLoad, UnreadableOrMalformedTimes)
{
    Sys::CpuLoad missing("/nonexistent/ostrel/stat");
    EXPECT_EQ(0, missing.processorCount());
    EXPECT_EQ(-1.0, missing.sample());

    Fixture fixture;
    fixture.write("cpu  1 2 3 4\ncpuX 1 2 3 4\ncpu0 1 2\ncpu1 junk\n\ncpu2 18446744073709551616 1 1 1\n");
    Sys::CpuLoad malformed(fixture.path);
    EXPECT_EQ(0, malformed.processorCount()) << "no line parses";
    EXPECT_EQ(-1.0, malformed.sample());

    // Good lines among bad ones still count.
    fixture.write("garbage\ncpu0 1 0 1 10\ncpu1 ???\n");
    Sys::CpuLoad mixed(fixture.path);
    EXPECT_EQ(1, mixed.processorCount());
    mixed.sample();
    fixture.write("garbage\ncpu0 11 0 1 20\ncpu1 ???\n");
    EXPECT_DOUBLE_EQ(50.0, mixed.sample());

    // The file vanishing later gives -1 and keeps the previous sample.
    std::remove(fixture.path.c_str());
    EXPECT_EQ(-1.0, mixed.sample());
    fixture.write("cpu0 21 0 1 30\n");
    EXPECT_DOUBLE_EQ(50.0, mixed.sample());
}

TEST(CpuLoad, ReadsTheSystemsTimes)
{
    Sys::CpuLoad load;
    EXPECT_GT(load.processorCount(), 0);
    EXPECT_EQ(-1.0, load.sample());
    // The kernel's counters move every tick, so a reading comes once one has passed; polling a
    // sample at a time keeps that true on a loaded machine.
    double value = -1.0;
    EXPECT_TRUE(eventually([&] { return (value = load.sample()) != -1.0; })) << "no reading of /proc/stat";
    EXPECT_GE(value, 0.0);
    EXPECT_LE(value, 100.0);
}

TEST(ProcessMonitor, RoundsAndClamps)
{
    EXPECT_DOUBLE_EQ(37.46, loadOf(37456, 100000));
    EXPECT_DOUBLE_EQ(37.45, loadOf(37454, 100000));
    EXPECT_DOUBLE_EQ(0.01, loadOf(5, 100000)); // 0.005 rounds away from zero
    EXPECT_DOUBLE_EQ(100.0, loadOf(100, 100));

    // Idle time going backwards computes above 100; it is stored as 100.
    Fixture fixture;
    fixture.write(statText({Cpu{100, 0, 100, 1000}}));
    Sys::ProcessMonitor monitor(fixture.path);
    monitor.update();
    fixture.write(statText({Cpu{300, 0, 100, 900}}));
    monitor.update();
    EXPECT_DOUBLE_EQ(100.0, monitor.getCpuLoad());
}

TEST(ProcessMonitor, KeepsTheLastValueWhenASampleFails)
{
    Fixture fixture;
    fixture.write(statText({Cpu{0, 0, 0, 100}}));
    Sys::ProcessMonitor monitor(fixture.path);
    EXPECT_EQ(0.0, monitor.getCpuLoad());
    monitor.update();
    EXPECT_EQ(0.0, monitor.getCpuLoad()) << "0 before the second sample";
    fixture.write(statText({Cpu{25, 0, 0, 175}}));
    monitor.update();
    EXPECT_DOUBLE_EQ(25.0, monitor.getCpuLoad());
    monitor.update(); // nothing ran: -1, ignored
    EXPECT_DOUBLE_EQ(25.0, monitor.getCpuLoad());
    std::remove(fixture.path.c_str());
    monitor.update();
    EXPECT_DOUBLE_EQ(25.0, monitor.getCpuLoad());
}

TEST(ProcessMonitor, ThreadPublishesValues)
{
    // A writer advances the counters every 10 ms with half of each step busy.
    Fixture fixture;
    fixture.write(statText({Cpu{0, 0, 0, 0}}));
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        uint64_t step = 0;
        while (writing) {
            ++step;
            fixture.write(statText({Cpu{step * 50, 0, 0, step * 50}}));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    Sys::ProcessMonitor monitor(fixture.path);
    monitor.start();
    monitor.start(); // ignored while running
    EXPECT_TRUE(eventually([&] { return monitor.getCpuLoad() != 0.0; }));
    EXPECT_DOUBLE_EQ(50.0, monitor.getCpuLoad());
    monitor.stop();
    EXPECT_DOUBLE_EQ(50.0, monitor.getCpuLoad()) << "the value survives a stop";
    monitor.stop();
    writing = false;
    writer.join();
}

TEST(ProcessMonitor, StopWakesTheThread)
{
    // Every wait of the thread lasts ten minutes: a stop that did not wake it would wait that out,
    // far past the shared limit, whether it came before the thread began waiting or during the wait.
    Fixture fixture;
    fixture.write(statText({Cpu{0, 0, 0, 100}}));
    Sys::ProcessMonitorPace pace;
    pace.firstMs = 600000;
    pace.fastMs = 600000;
    pace.slowMs = 600000;
    Sys::ProcessMonitor monitor(fixture.path, pace);
    for (int run = 0; run < 2; ++run) { // it can be started again
        monitor.start();
        EXPECT_TRUE(returnsWithin([&] { monitor.stop(); })) << "run " << run;
    }
}

} // namespace ProcessMonitorTests
