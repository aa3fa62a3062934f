// The kernel's network statistics of the calling process's namespace, as /proc/net/snmp gives
// them: a test in a namespace of its own (IsolatedNetwork) counts what its traffic alone did.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace NetStatistics {

// One counter of a protocol's lines ("Udp", "Icmp", ...), e.g. ("Icmp", "InDestUnreachs"): the
// destination-unreachable errors received (on loopback, one for each datagram a closed port
// refused); -1 when there is no such counter.
inline long long snmpCounter(const std::string& protocol, const std::string& name)
{
    const std::string prefix = protocol + ": ";
    std::ifstream snmp("/proc/net/snmp");
    std::string line, header, values;
    while (std::getline(snmp, line)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        if (header.empty())
            header = line;
        else
            values = line;
    }
    std::istringstream names(header), numbers(values);
    std::string key, number;
    while (names >> key && numbers >> number) {
        if (key == name)
            return std::stoll(number);
    }
    return -1;
}

} // namespace NetStatistics
