#include "engine/relay/Leaf.hpp"

#include <utility>

Leaf::Leaf(ILeafNotifications* owner, void* ownerContext, std::string deviceId, std::string nodeId)
    : notifications(owner), context(ownerContext), device(std::move(deviceId)), node(std::move(nodeId))
{
}

Leaf::~Leaf() = default;

void Leaf::setServerHost(const std::string& value)
{
    std::lock_guard<std::mutex> lock(mutex);
    host = value;
}
