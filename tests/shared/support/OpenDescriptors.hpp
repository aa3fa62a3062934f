// The descriptors this process has open, for tests that check nothing is leaked. Engine threads
// and the sanitizer's runtime open short-lived files of their own at any moment: a check that the
// engine holds no more than it should counts its sockets, or the sockets of one port, not every
// descriptor.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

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

// The inodes of the sockets this process has open.
inline std::set<unsigned long> openSocketInodes()
{
    std::set<unsigned long> inodes;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return inodes;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1)
            inodes.insert(inode);
    }
    closedir(dir);
    return inodes;
}

inline size_t openSocketCount()
{
    return openSocketInodes().size();
}

// This process's UDP sockets (both families) bound to the local port.
inline size_t udpSocketsOnPort(int port)
{
    const std::set<unsigned long> mine = openSocketInodes();
    size_t count = 0;
    for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
                  >> inode))
                continue;
            const size_t colon = local.rfind(':');
            if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port
                && mine.count(inode) != 0)
                ++count;
        }
    }
    return count;
}
