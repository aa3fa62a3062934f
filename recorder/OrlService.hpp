#pragma once

// The recorder as a systemd service: install writes and enables a unit that starts this program
// with no arguments (so it uses the default configuration path) and restarts it on failure;
// remove disables and deletes it. OSTREL_SYSTEMD_UNIT_DIR and OSTREL_SYSTEMCTL redirect the unit
// directory and the systemctl program (tests).

#include <string>

namespace OrlService {

constexpr const char* serviceName = "VTQORL";

// The unit's text for the program at executablePath.
std::string unitText(const std::string& executablePath, const std::string& displayName, const std::string& description,
                     int restartDelaySecs);

bool installService(const char* name, const char* displayName, const char* description, int restartDelaySecs);
bool uninstallService(const char* name);

} // namespace OrlService
