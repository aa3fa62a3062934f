/*
 * Lifts the soft limit on open descriptors as far as the hard limit or the kernel's maximum
 * allows, reporting failure in the result's error field.
 */
#include "shared/platform/OpenFileLimit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

namespace {

// Without a hard bound the kernel still refuses more than its per-process maximum.
rlim_t kernelMaximum()
{
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long value = 0;
    if (in >> value && value > 0)
        return static_cast<rlim_t>(value);
    // Used when the file cannot be read or holds no positive number.
    return 1048576;
}

} // namespace

OpenFileLimit platformRaiseOpenFileLimit()
{
    OpenFileLimit out;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        out.error = errno;
        return out;
    }
    out.previous = limit.rlim_cur;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kernelMaximum() : limit.rlim_max;
    // With a hard limit of 4,096, a soft limit of 4,096 is left alone.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
        out.soft = limit.rlim_cur;
        out.hard = limit.rlim_max;
        return out;
    }
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        out.raised = true;
        limit = raised;
    } else {
        // The old limits still stand and are reported below.
        out.error = errno;
    }
    out.soft = limit.rlim_cur;
    out.hard = limit.rlim_max;
    return out;
}
