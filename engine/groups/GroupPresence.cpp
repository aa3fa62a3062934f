// The node's own presence on a presence group: the descriptor it announces, the schedule of its
// announcements, the items that describe the node's audio groups, and the node's own entry among
// the nodes the group knows. "engineMainQ" only.
#include "engine/groups/Group.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "engine/groups/IGroupHost.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/packets/IPooledPacket.hpp"
#include "shared/text/Clock.hpp"

namespace {
constexpr const char* logTag = "Group";
// An early announcement is spread over this much time, so that the nodes that heard the same
// request do not all answer at once; every 50 known nodes add a second to it and to the period.
constexpr uint64_t earlySpreadMs = 5000;
constexpr size_t nodesPerSpreadSecond = 50;

bool equalIgnoringCase(const std::string& a, const std::string& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}
} // namespace

uint64_t Group::presenceRandom()
{
    return presenceRandomForTesting ? presenceRandomForTesting() : Crypto::randomUint64();
}

int64_t Group::presenceSpreadMs() const
{
    return static_cast<int64_t>(presenceNodes.size() / nodesPerSpreadSecond) * 1000;
}

void Group::announcePresence()
{
    if (!isPresenceGroup())
        return;
    if (config.presence.reduceImmediacy)
        scheduleEarlyAnnouncement(nowMs());
    else
        sendPresence();
}

void Group::sendPresence()
{
    if (!isPresenceGroup() || !isConnected() || config.presence.listenOnly)
        return;
    const int64_t now = nowMs();
    nextPresenceDueMs = now + int64_t(config.presence.intervalSecs) * 1000 + presenceSpreadMs()
                        + static_cast<int64_t>(static_cast<uint16_t>(presenceRandom()) % 1000);
    lastPresenceSentMs = now;

    presenceDescriptor.ts = static_cast<uint32_t>(Utils::getEpochMs() / 1000);
    if (leaving) {
        presenceDescriptor.nextUpdate = 0;
    } else {
        // About one and a half periods and a margin: receivers wait that long before they count
        // the node as gone.
        const int64_t d = nextPresenceDueMs - now + 1000;
        const int64_t e = d + d / 2;
        const int64_t f = e + e / 20;
        presenceDescriptor.nextUpdate = presenceDescriptor.ts + static_cast<uint32_t>(f / 1000);
    }
    presenceDescriptor.announceOnReceive = !firstAnnouncementSent;
    firstAnnouncementSent = true;

    const std::string text = presenceDescriptor.serialize();
    IPooledPacket* packet = host->allocatePacket(IPooledPacket::kBlob);
    if (packet == nullptr) {
        getLogger()->f(logTag, "cannot allocate outbound presence packet");
        return;
    }
    // The text and its terminating zero byte.
    packet->assign(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);
    // Every receiver of the path would drop a larger one (and the connection count it a failure).
    if (!encryptPacket(packet) || !checkSendable(packet->size(), "presence")) {
        releasePooledPacket(packet);
        return;
    }
    getLogger()->d(logTag, "sending presence descriptor on '%s' of %zu bytes", id.c_str(), packet->size());
    send(packet, false, false);
    recordOwnPresenceNode();
}

void Group::recordOwnPresenceNode()
{
    // The nodes of a group that is not joined are none, the own one included (leave reported them
    // gone).
    if (!joined)
        return;
    presenceDescriptor.self = true;
    const std::string text = presenceDescriptor.serialize();
    presenceDescriptor.self = false;
    const std::string& nodeId = presenceDescriptor.identity.nodeId;
    const bool known = presenceNodes.find(nodeId) != nullptr;
    // The own entry is never refused for a full table and never goes stale.
    presenceNodes.set(nodeId, PresenceNodeTable::Node{true, std::numeric_limits<int64_t>::max(), text});
    if (known)
        notifications.onGroupNodeRediscovered(id.c_str(), text.c_str(), nullptr);
    else
        notifications.onGroupNodeDiscovered(id.c_str(), text.c_str(), nullptr);
}

void Group::scheduleEarlyAnnouncement(int64_t now)
{
    if (!isPresenceGroup())
        return;
    int64_t candidate = now + static_cast<int64_t>(presenceRandom() % earlySpreadMs) + presenceSpreadMs();
    // Announcements keep their minimum distance; a request inside it is served at its end rather
    // than dropped, so a changed item still goes out within seconds.
    const int64_t minimumGapMs = int64_t(std::max(0, config.presence.minIntervalSecs)) * 1000;
    const bool sentRecently = lastPresenceSentMs != 0 && now - lastPresenceSentMs < minimumGapMs;
    if (sentRecently)
        candidate = std::max(candidate, lastPresenceSentMs + minimumGapMs);
    if (candidate >= nextPresenceDueMs)
        return;
    nextPresenceDueMs = candidate;
    if (!sentRecently && candidate < host->getNextHousekeepingTimeMs())
        sendPresence();
}

void Group::updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor& descriptor, bool announceNow)
{
    if (!isPresenceGroup()) {
        getLogger()->e(logTag, "failed to update presence descriptor - not a presence group");
        return;
    }
    if (config.presence.listenOnly)
        return;
    // The node id, the schedule's fields and the group items stay the group's own.
    presenceDescriptor.identity.userId = descriptor.identity.userId;
    presenceDescriptor.identity.displayName = descriptor.identity.displayName;
    presenceDescriptor.identity.avatar = descriptor.identity.avatar;
    presenceDescriptor.comment = descriptor.comment;
    presenceDescriptor.disposition = descriptor.disposition;
    presenceDescriptor.location = descriptor.location;
    presenceDescriptor.custom = descriptor.custom;
    presenceDescriptor.connectivity = descriptor.connectivity;
    presenceDescriptor.power = descriptor.power;
    if (announceNow)
        sendPresence();
}

bool Group::hasPresenceAffinity(const std::string& presenceGroupId) const
{
    const std::vector<std::string>& affinities = config.presenceGroupAffinities;
    return affinities.empty() || std::any_of(affinities.begin(), affinities.end(), [&](const std::string& entry) {
               return equalIgnoringCase(entry, presenceGroupId);
           });
}

void Group::updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem& item)
{
    std::vector<ConfigurationObjects::PresenceDescriptorGroupItem>& items = presenceDescriptor.groupAliases;
    const auto found =
        std::find_if(items.begin(), items.end(), [&](const auto& entry) { return entry.groupId == item.groupId; });
    if (found != items.end()) {
        found->groupId = item.groupId;
        found->alias = item.alias;
        found->status = item.status;
    } else {
        items.push_back(item);
    }
    if (!config.presence.reduceImmediacy)
        scheduleEarlyAnnouncement(nowMs());
    recordOwnPresenceNode();
}

void Group::removePresenceGroupItem(const std::string& groupId)
{
    std::vector<ConfigurationObjects::PresenceDescriptorGroupItem>& items = presenceDescriptor.groupAliases;
    const auto found =
        std::find_if(items.begin(), items.end(), [&](const auto& entry) { return entry.groupId == groupId; });
    if (found != items.end())
        items.erase(found);
    scheduleEarlyAnnouncement(nowMs());
    recordOwnPresenceNode();
}
