#include "shared/system/SystemInfo.hpp"

#include <cerrno>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shared/platform/Debugger.hpp"

namespace Utils {

void getOsVersion(int& majorVersion, int& minorVersion, int& patchVersion)
{
    majorVersion = 0;
    minorVersion = 0;
    patchVersion = 0;
}

int getMaxFileDescriptors()
{
    return 1024;
}

int hardwareConcurrency()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? -1 : static_cast<int>(n);
}

bool setThreadTimeCritical()
{
    // On Linux a nice value set for a thread id applies to that thread alone. Try the strongest
    // value first and settle for the best one our privileges (or RLIMIT_NICE) allow.
    const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0)
        return false;
    // Already at the top (a thread raised before, or one that inherited it): nothing left to do.
    if (current <= -20)
        return true;
    for (int nice = -20; nice < current; ++nice) {
        if (setpriority(PRIO_PROCESS, tid, nice) == 0)
            return true;
    }
    return false;
}

bool setThreadBackground()
{
    constexpr int backgroundNice = 10;
    const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0)
        return false;
    return current >= backgroundNice || setpriority(PRIO_PROCESS, tid, backgroundNice) == 0;
}

bool isBeingDebugged()
{
    return platformIsDebuggerAttached();
}

bool isProcessElevated()
{
    return geteuid() == 0;
}

int getProcessId()
{
    return static_cast<int>(getpid());
}

} // namespace Utils
