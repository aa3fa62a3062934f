/*
 * Reads per-processor tick counters and converts them to 100-ns units. platformReadProcessorTimes
 * takes in the whole file first, then gives each line to parseLine, which draws the numbers out
 * one after another with parseUnsigned and scales them by ticksTo100ns.
 */
#include "shared/platform/CpuTimes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace {

// The kernel counts in clock ticks; the rest of the system thinks in 100-ns units.
uint64_t ticksTo100ns()
{
    // Worked out once, on first use. At 100 ticks a second a tick is 10000000 / 100 = 100000
    // units, which is also the fallback for an unusable rate; a rate above 10000000 would divide
    // down to 0.
    static const uint64_t factor = [] {
        const long ticksPerSecond = sysconf(_SC_CLK_TCK);
        return ticksPerSecond > 0 && ticksPerSecond <= 10000000 ? 10000000ULL / static_cast<uint64_t>(ticksPerSecond)
                                                                : 100000ULL;
    }();
    return factor;
}

bool parseUnsigned(const char*& cursor, uint64_t& value)
{
    while (*cursor == ' ' || *cursor == '\t') {
        ++cursor;
    }
    // strtoull alone would accept a sign, turning "-1" into a huge value, and would skip more
    // kinds of white space than the loop above.
    if (!std::isdigit(static_cast<unsigned char>(*cursor))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(cursor, &end, 10);
    if (errno != 0 || end == cursor) {
        return false;
    }
    cursor = end;
    return true;
}

bool parseLine(const std::string& line, ProcessorTimes& times)
{
    // Requiring a digit right after "cpu" passes over the summary line for all processors, which
    // has a space there.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(static_cast<unsigned char>(line[3]))) {
        return false;
    }
    const char* cursor = line.c_str() + 3;
    uint64_t number = 0;
    if (!parseUnsigned(cursor, number) || number > 1000000) {
        return false;
    }
    // user nice system idle, then optionally iowait irq softirq (later fields are not needed).
    uint64_t fields[7] = {};
    int count = 0;
    // Stops at the first field that does not parse; the ones not reached stay 0 and add nothing to
    // the sums below.
    while (count < 7 && parseUnsigned(cursor, fields[count])) {
        ++count;
    }
    if (count < 4) {
        return false;
    }
    const uint64_t factor = ticksTo100ns();
    times.processor = static_cast<int>(number);
    times.idle = (fields[3] + fields[4]) * factor;
    // Since idle time is counted in, busy time is kernel + user - idle.
    times.kernel = (fields[2] + fields[5] + fields[6]) * factor + times.idle;
    times.user = (fields[0] + fields[1]) * factor;
    return true;
}

} // namespace

std::string platformDefaultCpuTimesSource()
{
    return "/proc/stat";
}

bool platformReadProcessorTimes(const std::string& source, std::vector<ProcessorTimes>& times)
{
    times.clear();
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string content;
    char chunk[8192];
    for (;;) {
        const ssize_t count = read(fd, chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        content.append(chunk, static_cast<size_t>(count));
    }
    close(fd);

    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        ProcessorTimes processor;
        if (parseLine(line, processor)) {
            times.push_back(processor);
        }
    }
    return !times.empty();
}
