// One address of one network interface, as a value record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NetworkInterfaceInfo {
    char name[256] = {}; // the interface's system name
    char friendlyName[256] = {}; // UTF-8, the name a user sees
    char description[256] = {}; // UTF-8
    int32_t family = 0; // 2 (IPv4) or 23 (IPv6), never the platform's own values
    char address[128] = {}; // numeric text of this record's address
    bool available = false; // operational status is "up"
    bool isLoopback = false;
    bool supportsMulticast = false;
    char hardwareAddress[128] = {}; // "%02X" bytes joined by ':', empty when the interface has none
    std::vector<std::string> addresses; // further addresses; the enumeration leaves it empty

    // Empties every field, so that nothing of an earlier record survives a reuse.
    void clear();
    // `addresses` joined with ", "; the empty text for an empty list.
    std::string addressesText() const;

    // Setters that cut a text to its fixed field on a UTF-8 character boundary.
    void setName(const char* text);
    void setFriendlyName(const char* text);
    void setDescription(const char* text);
    void setAddress(const char* text);
    void setHardwareAddress(const char* text);
};
