// The machine's network interfaces as the operating system lists them.
#pragma once

#include "shared/net/NetworkInterfaceInfo.hpp"

#include <vector>

// One record per IPv4 or IPv6 address of every interface: interfaces in the system's order (by
// interface index), within one interface its IPv4 addresses, then its IPv6 ones, each in the
// system's order. False, with an empty list, when the system's list cannot be read.
bool platformGetInterfaceAddresses(std::vector<NetworkInterfaceInfo>& records);
