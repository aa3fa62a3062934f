#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared/platform/Platform.hpp"

// Names the kernel shows for this process's threads (the first 15 characters of each). Plain
// reads: a thread that ends while it is read makes read() fail, which a stream would throw on.
inline std::vector<std::string> kernelThreadNames()
{
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = open((std::string("/proc/self/task/") + entry->d_name + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[64];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        close(fd);
        if (n <= 0)
            continue;
        std::string name(buffer, static_cast<size_t>(n));
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

inline int threadsNamed(const std::string& name)
{
    int count = 0;
    for (const std::string& n : kernelThreadNames())
        count += n == name ? 1 : 0;
    return count;
}

// For a test that waited out named threads through the listing above, which orders nothing: takes
// the lock that an engine thread's last step takes (its name leaving the registry), so that what
// those threads did before they ended (a line logged into the test's logger, say) comes before
// whatever the test does next, for the thread sanitizer as in fact.
inline void orderAfterEndedThreads()
{
    (void)platformThreadNameCount();
}
