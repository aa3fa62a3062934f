// The one rule for group ids that become names in the file system (a group's timeline directory):
// an id that could name something outside its parent directory, or that the file system cannot
// hold, is refused.
#pragma once

#include <string>

namespace ConfigurationObjects {

// Longest usable group id, in bytes.
constexpr size_t maxGroupIdBytes = 255;

// Null when the id is usable; otherwise a short static text saying why not: empty, beginning with
// ".", holding "/", "\" or a control character, or longer than maxGroupIdBytes.
const char* groupIdProblem(const std::string& id);
inline bool isUsableGroupId(const std::string& id)
{
    return groupIdProblem(id) == nullptr;
}

} // namespace ConfigurationObjects
