/*
 * Turns the flat list from getifaddrs into one record per IP address, in two passes. The first
 * collects the index, flags and hardware address of each interface; the second takes the
 * interfaces sorted by index and picks out their IPv4 and then their IPv6 entries. The name
 * without its label suffix joins the passes, so an address labelled eth0:1 is reported under eth0.
 * The list must stay allocated until the second pass has read it again.
 */
#include "shared/platform/NetworkInterfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// An address label ("eth0:1") names its interface before the colon.
std::string interfaceNameOf(const char* label)
{
    std::string name = label != nullptr ? label : "";
    const size_t colon = name.find(':');
    if (colon != std::string::npos) {
        name.resize(colon);
    }
    return name;
}

// What the first pass learns about one interface; flagsKnown tells flags that were read from the
// initial 0.
struct Adapter {
    std::string name;
    unsigned index = 0;
    unsigned flags = 0;
    bool flagsKnown = false;
    std::string hardwareAddress;
};

// Upper-case "%02X" bytes joined by ':'; empty for no bytes or all zero bytes (the loop-back
// interface reports six zero bytes, which is no physical address).
std::string formatHardwareAddress(const unsigned char* bytes, size_t count)
{
    bool allZero = true;
    for (size_t i = 0; i < count; ++i) {
        allZero = allZero && bytes[i] == 0;
    }
    if (count == 0 || allZero) {
        return {};
    }
    std::string text;
    // Room for the longest piece: a colon, two digits and the terminating zero.
    char part[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(part, sizeof(part), i == 0 ? "%02X" : ":%02X", bytes[i]);
        text += part;
    }
    return text;
}

// Finds the interface by name or appends it. The reference points into the vector, so it holds
// only until a later call appends another one.
Adapter& adapterFor(std::vector<Adapter>& adapters, const std::string& name)
{
    for (Adapter& adapter : adapters) {
        if (adapter.name == name) {
            return adapter;
        }
    }
    Adapter adapter;
    adapter.name = name;
    // Gives 0 when the system does not know the name, which sorts the interface first.
    adapter.index = if_nametoindex(name.c_str());
    adapters.push_back(adapter);
    return adapters.back();
}

} // namespace

bool platformGetInterfaceAddresses(std::vector<NetworkInterfaceInfo>& records)
{
    records.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }

    // Gather the interfaces first: the packet entries carry the hardware address and the flags of
    // the interface itself, the address entries only refer to it by name.
    std::vector<Adapter> adapters;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        Adapter& adapter = adapterFor(adapters, interfaceNameOf(entry->ifa_name));
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            // A longer address, such as InfiniBand's 20 bytes, counts as none, so that formatting
            // never reads past the field.
            const size_t length = link->sll_halen <= sizeof(link->sll_addr) ? link->sll_halen : 0;
            adapter.hardwareAddress = formatHardwareAddress(link->sll_addr, length);
            adapter.flags = entry->ifa_flags;
            adapter.flagsKnown = true;
        } else if (!adapter.flagsKnown) {
            // Flags from an address entry are a stopgap: a packet entry replaces them if it comes
            // later and is never overwritten by them.
            adapter.flags = entry->ifa_flags;
            adapter.flagsKnown = true;
        }
    }
    // Stable, so that interfaces with equal indexes keep the order of the system's list.
    std::stable_sort(adapters.begin(), adapters.end(),
                     [](const Adapter& a, const Adapter& b) { return a.index < b.index; });

    for (const Adapter& adapter : adapters) {
        for (const int nativeFamily : {AF_INET, AF_INET6}) {
            for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
                if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr
                    || entry->ifa_addr->sa_family != nativeFamily || interfaceNameOf(entry->ifa_name) != adapter.name) {
                    continue;
                }
                char text[INET6_ADDRSTRLEN] = {};
                const void* bytes =
                    nativeFamily == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
                if (inet_ntop(nativeFamily, bytes, text, sizeof(text)) == nullptr) {
                    continue;
                }
                NetworkInterfaceInfo record;
                record.setName(adapter.name.c_str());
                record.setFriendlyName(adapter.name.c_str());
                record.setDescription(adapter.name.c_str());
                // IPv6 is recorded as 23, while AF_INET6 is 10 on Linux, so this field cannot go
                // into a socket call here unconverted.
                record.family = nativeFamily == AF_INET ? 2 : 23;
                record.setAddress(text);
                // Up means switched on, running means the link works: an enabled port without a
                // cable is not available.
                record.available = (adapter.flags & IFF_UP) != 0 && (adapter.flags & IFF_RUNNING) != 0;
                record.isLoopback = (adapter.flags & IFF_LOOPBACK) != 0;
                record.supportsMulticast = (adapter.flags & IFF_MULTICAST) != 0;
                record.setHardwareAddress(adapter.hardwareAddress.c_str());
                records.push_back(record);
            }
        }
    }
    freeifaddrs(list);
    return true;
}
