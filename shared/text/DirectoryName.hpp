// Checks for texts from outside (group ids, capture file prefixes) that become one component of a
// path on disk. A group id names the group's capture folder and its timeline storage folder; the
// storage scan skips names that begin with "." and the groomer reads the id back from the path by
// splitting at both "/" and "\", so such ids would escape the data directory, collide with another
// group or never be groomed.
#pragma once

#include <string>

namespace Utils {

// True when text can be used as a single directory name: not empty, no leading ".", no "/",
// "\" or ASCII control character, and at most 255 bytes.
bool isUsableDirectoryName(const std::string& text);

// True when text can be put in front of a file name inside such a directory: no "/", "\" or ASCII
// control character and at most 200 bytes (room for the fixed file name that follows). Empty is
// fine.
bool isUsableFileNamePrefix(const std::string& text);

}  // namespace Utils
