// What the system dropped of the datagrams to a local UDP port before they were read (its sockets'
// receive buffers full), by the drops column of /proc/net/udp and /proc/net/udp6 of the calling
// thread's network namespace: what a test compares the engine's own count with.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

inline std::uint64_t systemUdpDropsOnPort(int port)
{
    std::uint64_t drops = 0;
    for (const char* tableName : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream table(tableName);
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot;
            std::string local;
            fields >> slot >> local;
            const std::size_t colon = local.rfind(':');
            if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            std::string field;
            std::string last;
            while (fields >> field)
                last = field;
            drops += std::stoull(last);
        }
    }
    return drops;
}
