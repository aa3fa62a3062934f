// Saving of a timeline event. This file holds what ending an event needs of it: the checks that
// decide whether the event can be saved at all. Writing its file and its row belongs here too.
#include "engine/timeline/TimelineEvent.hpp"

#include "shared/logging/Logger.hpp"

namespace {

constexpr const char* TAG = "TimelineEvent";
constexpr const char filePrefix[] = "file://";

} // namespace

bool TimelineEvent::save()
{
    if (saved_)
        return true;
    const std::string metadata = serialize(true);
    if (metadata.empty())
        return false;
    if (uri_.compare(0, sizeof(filePrefix) - 1, filePrefix) != 0) {
        getLogger()->f(TAG, "unsupported event uri '%s'", uri_.c_str());
        return false;
    }
    return true;
}
