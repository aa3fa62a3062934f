// Feeds arbitrary text to the readers of talk-group configurations: a group as a host passes it to
// create a group, and the recorder's groups configuration that lists them. Besides crashes it checks
// the promises the recorder and the engine rely on: whatever reads, writes and reads back to the same
// text; a groups list is read whole or not at all.
#include "shared/config/Group.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using ConfigurationObjects::Group;
using ConfigurationObjects::OrlGroupsConfiguration;

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// A group that was read writes a text that reads again, and from then on the text no longer changes.
// The first write may differ from the second only where a number was not finite: it is written as
// null and comes back at the reader's default.
std::string checkRoundTrip(const Group& first)
{
    const std::string once = first.serialize(-1);
    check(once != "{}"); // every text member came from parsed JSON, so it is valid UTF-8

    Group second;
    check(second.deserialize(once));
    const std::string twice = second.serialize(-1);
    if (std::isfinite(first.gateIn.coefficient)) {
        check(twice == once);
    }

    Group third;
    check(third.deserialize(twice));
    check(third.serialize(-1) == twice);
    check(third.rtpProfilePresent == first.rtpProfilePresent);
    check(third.attached.is_null() == first.attached.is_null());

    const Group copy(first);
    check(copy == first && copy.serialize(-1) == once);
    return twice;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    Group group;
    if (group.deserialize(text)) {
        checkRoundTrip(group);
    }

    OrlGroupsConfiguration configuration;
    std::string error;
    if (configuration.deserialize(text, &error)) {
        check(error.empty());
        // The list written back group by group reads as the same list.
        std::string rewritten = "{\"groups\":[";
        for (size_t i = 0; i < configuration.groups.size(); ++i) {
            rewritten += (i == 0 ? "" : ",") + checkRoundTrip(configuration.groups[i]);
        }
        rewritten += "]}";
        OrlGroupsConfiguration again;
        check(again.deserialize(rewritten));
        check(again.groups.size() == configuration.groups.size());
    } else {
        // A failed read names its reason and leaves the list as it was.
        check(!error.empty());
        check(configuration.groups.empty());
    }
    return 0;
}
