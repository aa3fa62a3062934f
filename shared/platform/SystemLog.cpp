#include "shared/platform/SystemLog.hpp"

#include <mutex>
#include <string>

#include <syslog.h>

namespace {

struct SystemLogState {
    std::mutex mutex;
    int registrations = 0;
    // openlog keeps the pointer: the text must stay put while the log is open.
    std::string ident;
};

SystemLogState& state()
{
    // Never destroyed: a logger may report while static destructors run.
    static auto* s = new SystemLogState;
    return *s;
}

} // namespace

bool platformSystemLogRegister(const char* sourceName)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.registrations++ == 0) {
        s.ident = sourceName != nullptr ? sourceName : "";
        openlog(s.ident.c_str(), LOG_PID, LOG_USER);
    }
    return true;
}

void platformSystemLogDeregister()
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.registrations <= 0)
        return;
    if (--s.registrations == 0)
        closelog();
}

void platformSystemLogReport(int level, const char* line)
{
    int priority;
    switch (level) {
    case 0:
        priority = LOG_CRIT;
        break;
    case 1:
        priority = LOG_ERR;
        break;
    case 2:
        priority = LOG_WARNING;
        break;
    case 3:
        priority = LOG_INFO;
        break;
    default:
        return;
    }
    ::syslog(priority, "%s", line != nullptr ? line : "");
}
