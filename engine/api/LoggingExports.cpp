// The logging and notification-switch exports: none passes the gate but ostrelLogMsg, none queues
// anything, and all cope with a process whose set-up has not run (or was released).
#include "engine/api/InterfaceFrame.hpp"
#include "ostrel.h"
#include "shared/logging/ConsoleLogger.hpp"
#include "shared/logging/Logger.hpp"

namespace {

// The logger is given this fixed function, not the host's hook; each line it receives goes on to
// internalLoggingHook with the same level, tag and text.
void forwardToInterfaceHook(unsigned level, const char* tag, const char* line)
{
    Interface::internalLoggingHook(level, tag, line);
}

} // namespace

extern "C" OSTREL_API void* ostrelGetLoggerNative(void)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return nullptr;
    // A deinit retires the logger without deleting it: it is the host's again only once set up.
    ConsoleLogger* logger = Interface::logger.load();
    // While globalsCreated is false, a logger that is still enabled is handed out; only a disabled
    // one gives null.
    if (logger == nullptr || (!Interface::globalsCreated.load() && !logger->isEnabled()))
        return nullptr;
    // The cast comes before the conversion to void*, so the pointer holds an ILogger address and
    // must be cast back to exactly that type.
    return static_cast<ILogger*>(logger);
}

extern "C" OSTREL_API int ostrelSetLogLevel(int level)
{
    // As unsigned, -1 becomes the largest value, so one comparison refuses negative levels and
    // those above levelDebug. It runs before the hold, so a bad level is refused even without
    // globals.
    if (static_cast<unsigned>(level) > static_cast<unsigned>(ILogger::levelDebug))
        return arInvalidArgument;
    const Interface::GlobalsHold hold;
    // arOk here does not mean the level was applied: with no hold or no logger it is dropped, not
    // kept for later.
    if (!hold)
        return arOk;
    if (ConsoleLogger* logger = Interface::logger.load())
        logger->setLevel(level);
    return arOk;
}

extern "C" OSTREL_API int ostrelEnableSyslog(int enable)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return arOk;
    // Only 1 switches syslog on; 2 or -1 passes false, while ostrelEnableNotifications takes any
    // nonzero value as on.
    if (ConsoleLogger* logger = Interface::logger.load())
        logger->setSyslog(enable == 1);
    return arOk;
}

extern "C" OSTREL_API int ostrelSetLogTagExtension(const char* extension)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return arOk;
    if (ConsoleLogger* logger = Interface::logger.load())
        logger->setTagExtension(extension);
    return arOk;
}

extern "C" OSTREL_API int ostrelSetLoggingOutputOverride(OstrelLogHook hook)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return arOk;
    ConsoleLogger* logger = Interface::logger.load();
    if (logger == nullptr)
        return arOk;
    if (hook != nullptr) {
        // Stored before the forwarder is installed, so hostLogHook is already set when the first
        // line is forwarded.
        Interface::hostLogHook = hook;
        logger->setOutputOverride(forwardToInterfaceHook);
    } else {
        // Only the logger's override is cleared; hostLogHook keeps its earlier value.
        logger->setOutputOverride(nullptr);
    }
    return arOk;
}

extern "C" OSTREL_API int ostrelEnableNotifications(int enable)
{
    Interface::notificationsEnabled = enable != 0;
    return arOk;
}

extern "C" OSTREL_API int ostrelLogMsg(int level, const char* tag, const char* message)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return arNotInitialized;
    const int gate = Interface::gateInitialized("ostrelLogMsg");
    if (gate != arOk)
        return gate;
    // Null becomes an empty string, because passing null to "%s" is undefined.
    const char* t = tag != nullptr ? tag : "";
    const char* m = message != nullptr ? message : "";
    ILogger* logger = getLogger();
    switch (level) {
    case ILogger::levelFatal:
        // The host's text is an argument, never the format, so a message such as "50% done" is
        // logged as it stands.
        logger->f(t, "%s", m);
        break;
    case ILogger::levelError:
        logger->e(t, "%s", m);
        break;
    case ILogger::levelWarning:
        logger->w(t, "%s", m);
        break;
    case ILogger::levelInformation:
        logger->i(t, "%s", m);
        break;
    case ILogger::levelDebug:
        logger->d(t, "%s", m);
        break;
    default:
        // An unknown level, say 99, is logged as fatal with its number and text, and the call
        // still returns arOk.
        logger->f(t, "*UNSUPPORTED LOG LEVEL %d FOR MESSAGE '%s'", level, m);
        break;
    }
    return arOk;
}
