// The number of descriptors this process has open, for tests that check nothing is leaked.
#pragma once

#include <cstddef>
#include <dirent.h>

inline size_t openDescriptorCount()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count; // the listing's own descriptor is counted every time alike
}
