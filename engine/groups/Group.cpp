#include "engine/groups/Group.hpp"

#include <utility>

#include "shared/logging/Logger.hpp"

namespace {
constexpr const char* logTag = "Group";
}

Group::Group(Engine* owner, TaskExecutor* mainQueue, std::string groupId, int32_t groupType)
    : engine(owner), queue(mainQueue), id(std::move(groupId)), type(groupType)
{
}

Group::~Group() = default;

bool Group::sendBlob(Bytes, size_t, const std::string&, bool)
{
    return false;
}

bool Group::sendRaw(Bytes, size_t, const std::string&)
{
    return false;
}

bool Group::sendRtp(Bytes, size_t, const std::string&)
{
    return false;
}

bool Group::addTimelineEvent(const std::string&, const uint8_t*, size_t)
{
    return false;
}

bool Group::updateTimelineEvent(const std::string&, const uint8_t*, size_t)
{
    getLogger()->w(logTag, "{%p} updateTimelineEvent is not supported", static_cast<void*>(this));
    return false;
}

bool Group::deleteTimelineEvent(const std::string&)
{
    getLogger()->w(logTag, "{%p} deleteTimelineEvent is not supported", static_cast<void*>(this));
    return false;
}

bool Group::reconfigure(const ConfigurationObjects::Group&, int32_t& status)
{
    status = 0;
    return false;
}
