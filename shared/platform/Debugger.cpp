/*
 * Looks for a tracer in the TracerPid line of /proc/self/status, where 0 means none; if the file
 * cannot be opened, the answer is false.
 */
#include "shared/platform/Debugger.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool platformIsDebuggerAttached()
{
    FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr)
        return false;
    char line[256];
    bool attached = false;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            attached = std::strtol(line + 10, nullptr, 10) != 0;
            break;
        }
    }
    std::fclose(f);
    return attached;
}
