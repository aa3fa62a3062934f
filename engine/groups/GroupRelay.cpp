// The relay path of a group: one stream per relay link, registered while the group is joined,
// and the stream events that drive the connection state.
#include "engine/groups/Group.hpp"

#include <algorithm>

#include "engine/groups/IGroupHost.hpp"
#include "engine/relay/IRelayLink.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/Clock.hpp"

namespace {
constexpr const char* logTag = "Group";
}

void Group::addLeaf(IRelayLink* link, const std::string& identifier)
{
    relayLinks.push_back(RelayLinkEntry{link, identifier, 0});
}

void Group::getLeafs(std::vector<IRelayLink*>& links) const
{
    for (const RelayLinkEntry& entry : relayLinks)
        links.push_back(entry.link);
}

void Group::registerRelayStreams()
{
    for (RelayLinkEntry& entry : relayLinks) {
        // The first group to join through a link starts it.
        host->acquireLeaf(entry.link);
        entry.token = entry.link->registerStream(this, entry.identifier, id, config.rx.address, config.rx.port,
                                                 config.tx.address, config.tx.port, true, config.securityLevel);
        if (entry.token == 0) {
            // No stream, so no stream event will ever come: without this the host would see a
            // joined group that never connects and no failure. Posted, so that it follows the
            // join's own report.
            getLogger()->e(logTag, "{%p} relay link %p issued no stream for group '%s'", static_cast<void*>(this),
                           static_cast<void*>(entry.link), id.c_str());
            queue->submit("onStreamRefused",
                          [group = RefPtr<Group>(this), link = entry.link, peer = entry.link->serverAddressText()] {
                              group->onStreamRefusedTask(link, peer);
                          });
        }
    }
}

void Group::onStreamRefusedTask(IRelayLink* link, const std::string& peer)
{
    // Only while the join that was refused lasts (a later join registers again).
    const bool stillRefused = std::any_of(relayLinks.begin(), relayLinks.end(), [&](const RelayLinkEntry& entry) {
        return entry.link == link && entry.token == 0;
    });
    if (!joined || leaving || !stillRefused)
        return;
    connection.onStreamRefused(peer);
}

void Group::unregisterRelayStreams()
{
    for (RelayLinkEntry& entry : relayLinks) {
        if (entry.token != 0) {
            entry.link->unregisterStream(entry.token);
            entry.token = 0;
        }
        // Every link, registered or not: the join acquired each one.
        host->releaseLeaf(entry.link);
    }
}

bool Group::relayQueuesEmpty() const
{
    return std::all_of(relayLinks.begin(), relayLinks.end(), [](const RelayLinkEntry& entry) {
        return entry.token == 0 || entry.link->isOutboundQueueEmpty();
    });
}

bool Group::isCurrentStream(const IRelayLink* link, std::uint16_t token) const
{
    return std::any_of(relayLinks.begin(), relayLinks.end(), [&](const RelayLinkEntry& entry) {
        return entry.link == link && entry.token != 0 && entry.token == token;
    });
}

void Group::onStreamConnected(IRelayLink* link, std::uint16_t token)
{
    getLogger()->d(logTag, "{%p} onStreamConnected %u", static_cast<void*>(link), static_cast<unsigned>(token));
    if (dying.load())
        return;
    // Read here: the link's server may change again before the task runs.
    std::string peer = link->serverAddressText();
    queue->submit("onStreamConnected", [group = RefPtr<Group>(this), link, token, peer = std::move(peer)] {
        group->onStreamConnectedTask(link, token, peer);
    });
}

void Group::onStreamDisconnected(IRelayLink* link, std::uint16_t token, int reason)
{
    getLogger()->d(logTag, "{%p} onStreamDisconnected %u - reason %d", static_cast<void*>(link),
                   static_cast<unsigned>(token), reason);
    if (dying.load())
        return;
    std::string peer = link->serverAddressText();
    queue->submit("onStreamDisconnected", [group = RefPtr<Group>(this), link, token, peer = std::move(peer), reason] {
        group->onStreamDisconnectedTask(link, token, peer, reason);
    });
}

void Group::allocateStreamBuffer(IRelayLink*, std::uint16_t, const unsigned char* bytes, std::size_t length)
{
    if (ReferencedBuffer* buffer = host->allocatePacketBuffer(bytes, length))
        onPacketReceived(0, buffer);
}

void Group::allocateArrivedStreamBuffer(IRelayLink*, std::uint16_t, const unsigned char* bytes, std::size_t length,
                                        ReceiveBacklog::Waiting& arrival, ReferencedBuffer* reserved)
{
    // The datagram arrived when the link's reader read it, however long it then waited in the
    // link's queue: its task carries that reading and its place in the link's backlog. Its buffer
    // is the one the reader took before the read, when it took one: the room others took since
    // is theirs, not this datagram's.
    RefPtr<ReferencedBuffer> held;
    if (reserved != nullptr) {
        reserved->assign(bytes, length);
        held = RefPtr<ReferencedBuffer>::adopt(reserved);
    } else {
        held = RefPtr<ReferencedBuffer>::adopt(host->allocatePacketBuffer(bytes, length));
    }
    if (!admitInboundPacket(0, held))
        return;
    queue->submit("onPacketReceived",
                  [group = RefPtr<Group>(this), packet = std::move(held), waiting = std::move(arrival)]() mutable {
                      const int64_t earliest = waiting.earliest();
                      group->processInboundPacket(0, packet.get(), waiting.handled(), earliest);
                  });
}

// A leave unregisters the streams, which may make their links report them down after the leave
// reported the group's own disconnection: a group that is not joined has nothing left to report.
void Group::onStreamConnectedTask(IRelayLink* link, std::uint16_t token, const std::string& peer)
{
    if (!joined || !isCurrentStream(link, token))
        return;
    connection.onStreamConnected(peer);
}

void Group::onStreamDisconnectedTask(IRelayLink* link, std::uint16_t token, const std::string& peer, int reason)
{
    if (!joined || !isCurrentStream(link, token))
        return;
    connection.onStreamDisconnected(peer, reason, config.enableMulticastFailover,
                                    static_cast<uint32_t>(std::max(0, config.multicastFailoverSecs)), joined, leaving,
                                    static_cast<uint64_t>(Utils::getMonotonicMs()));
}
