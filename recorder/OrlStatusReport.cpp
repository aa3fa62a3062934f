/*
 * Turns running counts into rates, builds the JSON report from them and replaces the report file
 * in one step. Building only reads the figures, so they must be updated first for the report to
 * show current rates. The text then goes through writeStatusReport, which picks the real file
 * write or a substitute. Leftover temporary files are recognised by the suffix pattern that the
 * write uses.
 */
#include "recorder/OrlStatusReport.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

void OrlStatusFigures::update(uint64_t nowMs, uint64_t healthChecks, uint64_t operations)
{
    // The first call has no interval to divide by, so it only stores the counts as a baseline.
    if (lastReportMs != 0) {
        uint64_t seconds = nowMs > lastReportMs ? (nowMs - lastReportMs) / 1000 : 0;
        // Returning before lastReportMs moves lets short gaps add up: after a report at 5000, one
        // at 5900 changes nothing and one at 6200 measures 1 second from 5000.
        if (seconds == 0)
            return;
        double t = static_cast<double>(seconds);
        double factor = 2.0 / (static_cast<double>(periods) + 1.0);
        // A fall from 500 to 20 gives 20 new checks, where unsigned subtraction would wrap to a
        // huge number.
        uint64_t newChecks = healthChecks >= previousHealthChecks ? healthChecks - previousHealthChecks : healthChecks;
        healthCheckRate = static_cast<double>(newChecks) / t;
        healthCheckRateEma += (healthCheckRate - healthCheckRateEma) * factor;
        previousHealthChecks = healthChecks;
        uint64_t newOperations = operations >= previousOperations ? operations - previousOperations : operations;
        operationRate = static_cast<double>(newOperations) / t;
        operationRateEma += (operationRate - operationRateEma) * factor;
        previousOperations = operations;
        periods += seconds;
        // Dropping back to 10000 keeps the factor from shrinking towards zero, so the averages
        // still react in a long run; there it is 2 / 10001, about 0.0002.
        if (periods > 30000)
            periods = 10000;
    } else {
        previousHealthChecks = healthChecks;
        previousOperations = operations;
    }
    lastReportMs = nowMs;
}

// For example 1.2341 is scaled to 1234.1, raised to 1235 and returned as 1.235.
double roundUpToThousandths(double value)
{
    // nlohmann writes NaN and infinity as null; 0 keeps the field a number.
    if (!std::isfinite(value))
        return 0;
    // The small allowance keeps a product like 0.3 * 1000 = 300.00000000000006 at 0.3. It also
    // takes 0 to ceil(-1e-7) = -0, which would be written "-0.0": adding 0 makes that +0.
    return std::ceil(value * 1000.0 - 1e-7) / 1000.0 + 0.0;
}

std::string buildStatusReport(const OrlStatusReportInputs& in, const OrlStatusFigures& figures)
{
    nlohmann::json groups = nlohmann::json::object();
    groups["count"] = static_cast<uint64_t>(in.groups.size());
    if (in.includeGroupDetail) {
        nlohmann::json detail = nlohmann::json::array();
        for (const OrlStatusGroup& g : in.groups)
            detail.push_back({{"id", g.id}, {"name", g.name}, {"state", g.state}});
        groups["detail"] = std::move(detail);
    }
    const TaskExecutor::Statistics& q = in.queue;
    nlohmann::json queue = {
        {"avgExecNanos", q.avgExecNanos},
        {"lowPriorityQueueDepth", q.lowPriorityQueueDepth},
        {"lowPriorityQueueFailures", q.lowPriorityQueueFailures},
        {"lowPriorityQueueMaxDepth", q.lowPriorityQueueMaxDepth},
        {"maxExecNanos", q.maxExecNanos},
        {"minExecNanos", q.minExecNanos},
        {"normalPriorityQueueDepth", q.normalPriorityQueueDepth},
        {"normalPriorityQueueFailures", q.normalPriorityQueueFailures},
        {"normalPriorityQueueMaxDepth", q.normalPriorityQueueMaxDepth},
        {"ops",
         {{"count", q.opsExecuted},
          {"rate", roundUpToThousandths(figures.operationRate)},
          {"rateEma", roundUpToThousandths(figures.operationRateEma)}}},
        {"spuriousWakeups", q.spuriousWakeups},
        {"wakeUps", q.wakeUps},
    };
    nlohmann::json report = {
        {"groups", std::move(groups)},
        {"healthChecks",
         {{"count", in.healthChecks},
          {"rate", roundUpToThousandths(figures.healthCheckRate)},
          {"rateEma", roundUpToThousandths(figures.healthCheckRateEma)}}},
        {"failedSaves", in.failedSaves},
        {"groomedRowsWaiting", in.groomedRowsWaiting},
        {"hostName", in.hostName},
        {"id", in.id},
        {"queue", std::move(queue)},
        {"rebuildWaiting", in.rebuildWaiting},
        {"systemCpuLoad", std::isfinite(in.systemCpuLoad) ? in.systemCpuLoad : 0.0},
        {"ts", in.ts},
        {"unwrittenRows", in.unwrittenRows},
        {"uptime", in.uptime},
        {"version", in.version},
    };
    // Text that is not valid UTF-8 gets replacement characters; the default handler would throw
    // and no report would be built.
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

const char* const temporarySuffix = ".XXXXXX";

// The name mkostemp makes of prefix + temporarySuffix.
bool isTemporaryName(const char* name, const std::string& prefix)
{
    const size_t length = std::char_traits<char>::length(name);
    // The suffix has 7 characters with its dot, so 6 random ones.
    const size_t random = std::char_traits<char>::length(temporarySuffix) - 1;
    // The length test comes first, so the later tests stay inside the name. For the prefix
    // "status.json" it wants 11 + 1 + 6 = 18 characters, as in "status.json.aB3xY9".
    if (length != prefix.size() + 1 + random || prefix.compare(0, prefix.size(), name, prefix.size()) != 0
        || name[prefix.size()] != '.')
        return false;
    for (size_t i = prefix.size() + 1; i < length; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

} // namespace

// The temporary file of a write still under way matches too, so this must not run alongside a
// write of the same report.
int removeStatusReportLeftovers(const std::string& fileName)
{
    const size_t slash = fileName.rfind('/');
    const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    std::string directory = slash == std::string::npos ? "." : fileName.substr(0, slash);
    if (directory.empty())
        directory = "/";
    if (base.empty())
        return 0;
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0)
        return 0;
    // On success the listing owns the descriptor and closedir closes it, so only the failure path
    // closes it by hand.
    DIR* listing = ::fdopendir(directoryFd);
    if (listing == nullptr) {
        ::close(directoryFd);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (!isTemporaryName(entry->d_name, base))
            continue;
        struct stat status;
        if (::fstatat(directoryFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)
            || status.st_uid != ::geteuid())
            continue;
        if (::unlinkat(directoryFd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    return removed;
}

bool writeStatusReportFile(const std::string& fileName, const std::string& text)
{
    if (fileName.empty())
        return false;
    // Staying in the target's directory keeps the rename on one file system, where it is atomic.
    std::string temporary = fileName + temporarySuffix;
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // mkostemp creates the file with mode 0600, which other users could not read.
    bool ok = ::fchmod(fd, 0644) == 0;
    size_t written = 0;
    while (ok && written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<size_t>(n);
    }
    // close can report a late write error, so its result is taken before the rename replaces the
    // old report.
    if (::close(fd) != 0)
        ok = false;
    if (ok && ::rename(temporary.c_str(), fileName.c_str()) != 0)
        ok = false;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

namespace {

std::atomic<StatusReportWriter> reportWriter{nullptr};

} // namespace

void setStatusReportWriterForTesting(StatusReportWriter writer)
{
    reportWriter = writer;
}

bool writeStatusReport(const std::string& fileName, const std::string& text)
{
    // Loaded once, so the pointer tested is the pointer called even if another thread changes it
    // in between.
    const StatusReportWriter writer = reportWriter.load();
    return writer != nullptr ? writer(fileName, text) : writeStatusReportFile(fileName, text);
}
