// What the host sets on a group's reception (rules per talker, mute, volume, the sub-channel tag)
// and the reports it asks for. Everything runs on "engineMainQ" but findRxRule, which a speaker's
// thread calls, and the database work of a timeline report, which the host runs on a worker.
#include "engine/groups/Group.hpp"

#include "engine/groups/IGroupHost.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "engine/timeline/Timeline.hpp"
#include "shared/logging/Logger.hpp"

namespace {
constexpr const char* logTag = "Group";
} // namespace

bool Group::setRules(const std::string& rulesJson)
{
    // Built apart and swapped in whole: a speaker's thread may be looking a talker up meanwhile.
    std::shared_ptr<const RxRuleSet> rules = RxRuleSet::fromJson(rulesJson, logTag);
    const bool any = !rules->empty();
    {
        std::lock_guard<std::mutex> lock(rxRulesLock);
        rules.swap(rxRules);
        hasRxRules.store(any);
    }
    // The previous set is freed here, outside the lock.
    return true;
}

std::optional<IInboundRtpProcessorHost::RxRule>
Group::findRxRule(const char alias[HeaderExtensions::aliasLength],
                  const unsigned char nodeId[HeaderExtensions::nodeIdLength], std::uint32_t ssrc)
{
    if (!hasRxRules.load())
        return std::nullopt;
    std::optional<RxRule> rule;
    {
        std::lock_guard<std::mutex> lock(rxRulesLock);
        if (rxRules)
            rule = rxRules->find(alias, nodeId, ssrc);
    }
    if (rule
        && (rxOutputMuted.load(std::memory_order_relaxed) || transmittingHalfDuplex.load(std::memory_order_relaxed)))
        rule->muted = true;
    return rule;
}

bool Group::setRxTag(uint16_t tag)
{
    if (!isAudioGroup()) {
        getLogger()->w(logTag, "failed to set rx tag - not an audio group");
        return false;
    }
    rxTag = tag;
    for (auto& entry : inboundProcessors)
        entry.second->setExpectedTag(tag);
    return true;
}

bool Group::setRxVolume(int32_t left, int32_t right)
{
    if (!isAudioGroup()) {
        getLogger()->w(logTag, "failed to set rx volume - not an audio group");
        return false;
    }
    config.audio.outputLevelLeft = left;
    config.audio.outputLevelRight = right;
    rxOutputLeft.store(left);
    rxOutputRight.store(right);
    notifications.onGroupRxVolumeChanged(id.c_str(), left, right, nullptr);
    return true;
}

bool Group::muteRx()
{
    if (!isAudioGroup()) {
        getLogger()->w(logTag, "failed to mute rx - not an audio group");
        return false;
    }
    config.audio.outputMuted = true;
    rxOutputMuted.store(true);
    host->updatePresenceForGroup(id.c_str());
    notifications.onGroupRxMuted(id.c_str(), nullptr);
    return true;
}

bool Group::unmuteRx()
{
    if (!isAudioGroup()) {
        getLogger()->w(logTag, "failed to unmute rx - not an audio group");
        return false;
    }
    config.audio.outputMuted = false;
    rxOutputMuted.store(false);
    host->updatePresenceForGroup(id.c_str());
    notifications.onGroupRxUnmuted(id.c_str(), nullptr);
    return true;
}

void Group::requestHealthReport()
{
    healthReport.id = id;
    notifications.onGroupHealthReport(id.c_str(),
                                      ConfigurationObjects::buildGroupHealthReportJson(healthReport).c_str(), nullptr);
}

void Group::requestStatsReport()
{
    ConfigurationObjects::GroupStats stats;
    stats.id = id;
    stats.rxTraffic = rxTraffic;
    stats.txTraffic = txTraffic;
    notifications.onGroupStatsReport(id.c_str(), ConfigurationObjects::buildGroupStatsJson(stats).c_str(), nullptr);
}

void Group::requestTimelineReport(const std::string& queryJson)
{
    if (!timeline) {
        notifications.onGroupTimelineReportFailed(id.c_str(), nullptr);
        return;
    }
    // The report goes up from the query's thread; the relay outlives it.
    IGroupNotifications* sink = &notifications;
    if (!host->runTimelineQuery(*timeline, queryJson, [sink, groupId = id](const std::string& report) {
            sink->onGroupTimelineReport(groupId.c_str(), report.c_str(), nullptr);
        }))
        notifications.onGroupTimelineReportFailed(id.c_str(), nullptr);
}
