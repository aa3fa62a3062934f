// Checks for texts from outside that become part of a file name on disk. Group ids that become
// directories have their own rule (ConfigurationObjects::isUsableGroupId).
#pragma once

#include <string>

namespace Utils {

// True when text can be put in front of a fixed file name inside a group's directory: no "/",
// "\" or ASCII control character (so it cannot leave the directory) and at most 200 bytes. Empty
// is fine.
bool isUsableFileNamePrefix(const std::string& text);

} // namespace Utils
