/*
 * Checks a group id against the naming rules in turn and returns the first one broken.
 */
#include "shared/config/GroupIdCheck.hpp"

namespace ConfigurationObjects {

const char* groupIdProblem(const std::string& id)
{
    if (id.empty())
        return "empty";
    if (id.size() > maxGroupIdBytes)
        return "longer than 255 bytes";
    if (id[0] == '.')
        return "begins with '.'";
    for (char c : id) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below
        // 0x20.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\')
            return "holds a path separator";
        if (u < 0x20 || u == 0x7F)
            return "holds a control character";
    }
    return nullptr;
}

} // namespace ConfigurationObjects
