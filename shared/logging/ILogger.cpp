/*
 * Keeps the switches that threads read without a lock, and the tag extension, a heap string owned
 * here. Relaxed order is enough for the switches, as no other data is published through them.
 */
#include "shared/logging/ILogger.hpp"

#include <cstdlib>
#include <cstring>

ILogger::~ILogger()
{
    std::free(tagExtension);
}

bool ILogger::isLevelEnabled(int lvl)
{
    // With the level at 2, a warning (2) passes and an information line (3) does not.
    return isEnabled() && getLevel() >= lvl;
}

void ILogger::setLevel(int lvl)
{
    level.store(lvl, std::memory_order_relaxed);
}

int ILogger::getLevel()
{
    return level.load(std::memory_order_relaxed);
}

void ILogger::setSyslog(bool on)
{
    syslog.store(on, std::memory_order_relaxed);
}

bool ILogger::isSyslog()
{
    return syslog.load(std::memory_order_relaxed);
}

void ILogger::forceSyslogOff()
{
    syslog.store(false, std::memory_order_relaxed);
    // Nothing here clears this flag, and setSyslog(true) still works after it.
    syslogForcedOff.store(true, std::memory_order_relaxed);
}

bool ILogger::isSyslogForcedOff()
{
    return syslogForcedOff.load(std::memory_order_relaxed);
}

void ILogger::enable()
{
    enabled.store(true, std::memory_order_relaxed);
}

void ILogger::disable()
{
    enabled.store(false, std::memory_order_relaxed);
}

bool ILogger::isEnabled()
{
    return enabled.load(std::memory_order_relaxed);
}

void ILogger::setOutputFd(int fd)
{
    outputFd.store(fd, std::memory_order_relaxed);
}

int ILogger::getOutputFd()
{
    return outputFd.load(std::memory_order_relaxed);
}

void ILogger::flush(const void*, const char*, const char*) {}

void ILogger::setTagExtension(const char* text)
{
    replaceTagExtension(text);
}

void ILogger::replaceTagExtension(const char* text)
{
    // The old text is freed before the new is copied, so text must not point into the current
    // extension.
    std::free(tagExtension);
    tagExtension = nullptr;
    if (text != nullptr && text[0] != '\0')
        tagExtension = strdup(text);
}
