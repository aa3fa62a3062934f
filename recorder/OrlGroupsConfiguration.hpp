#pragma once

// The list of groups the recorder is asked to record, read from a file or a command's output.
// Reading is all-or-nothing: a text whose "groups" array is missing, not an array or holds one
// unreadable group is refused as a whole, so a half-written file never deletes running groups.
// Only an explicit empty array ("groups": []) asks for no groups at all. A group that reads but
// that the engine would refuse (an id that cannot name a folder) is kept in the list with the
// reason: it alone fails, and it is caught here because a changed group is deleted before it is
// created again, so a refusal found only by the engine would cost the group that was running.

#include <string>
#include <vector>

#include "shared/config/Group.hpp"

class OrlGroupsConfiguration {
public:
    std::vector<ConfigurationObjects::Group> groups;
    // Beside each group: empty when the engine will take it, else why it would not
    // ("group 3 ('../x') would be refused by the engine: ...").
    std::vector<std::string> refusals;

    // False, with the reason, for an empty text, a text that is not JSON or is nested more than
    // kMaxJsonDepth levels deep, or a "groups" that does not read whole; the lists are left empty
    // then.
    bool deserialize(const std::string& text, std::string* reason = nullptr);
};
