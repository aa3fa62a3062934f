// PCM power tracking: groups with meters are reported every 100 ms, from the engine's own
// registrant on the 100 ms core timer.
#include "engine/core/Engine.hpp"

#include <nlohmann/json.hpp>

#include "engine/groups/Group.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "Engine";

} // namespace

bool Engine::beginGroupPcmPowerTracking(const char* groupId)
{
    if (groupId == nullptr || !mainQueue)
        return false;
    return mainQueue->submit("beginGroupPcmPowerTracking",
                             [this, id = std::string(groupId)] { beginGroupPcmPowerTrackingNow(id); });
}

bool Engine::endGroupPcmPowerTracking(const char* groupId)
{
    if (groupId == nullptr || !mainQueue)
        return false;
    return mainQueue->submit("endGroupPcmPowerTracking",
                             [this, id = std::string(groupId)] { endGroupPcmPowerTrackingNow(id); });
}

bool Engine::anyGroupTracksPcmPower() const
{
    for (const auto& entry : groups) {
        if (entry.second->isTrackingPcmPower())
            return true;
    }
    return false;
}

void Engine::beginGroupPcmPowerTrackingNow(const std::string& id)
{
    Group* group = getGroup(id);
    if (group == nullptr) {
        getLogger()->w(logTag, "beginGroupPcmPowerTracking/group '%s' not found", Utils::logExcerpt(id).c_str());
        return;
    }
    getLogger()->d(logTag, "beginGroupPcmPowerTracking/starting pcm power tracking on group '%s'", id.c_str());
    const bool trackedBefore = anyGroupTracksPcmPower();
    group->setRxPcmPowerTracking(true);
    group->setTxPcmPowerTracking(true);
    if (!trackedBefore) {
        getLogger()->d(logTag, "beginGroupPcmPowerTracking/no existing pcm power tracking, starting timer");
    }
    // Registering is idempotent: a timer given up by a tick that found no tracking group (its
    // last tracking group was deleted) is taken up again here.
    registerHighResTimerTicks(&pcmPowerReporter, pcmPowerPeriodNs);
}

void Engine::endGroupPcmPowerTrackingNow(const std::string& id)
{
    Group* group = getGroup(id);
    if (group == nullptr) {
        getLogger()->w(logTag, "endGroupPcmPowerTracking/group '%s' not found", Utils::logExcerpt(id).c_str());
        return;
    }
    getLogger()->d(logTag, "endGroupPcmPowerTracking/ending pcm power tracking on group '%s'", id.c_str());
    group->setRxPcmPowerTracking(false);
    group->setTxPcmPowerTracking(false);
    if (anyGroupTracksPcmPower())
        return;
    getLogger()->d(logTag, "endGroupPcmPowerTracking/no more pcm power tracking, stopping timer");
    unregisterHighResTimerNotification(&pcmPowerReporter, pcmPowerPeriodNs);
}

void Engine::PcmPowerReporter::onTick(uint64_t periodNs, uint64_t value)
{
    (void)periodNs, (void)value;
    engine.reportPcmPowerLevels();
}

void Engine::reportPcmPowerLevels()
{
    nlohmann::json levels = nlohmann::json::array();
    for (const RefPtr<Group>& group : registeredGroups()) {
        if (!group->isTrackingPcmPower())
            continue;
        levels.push_back(
            {{"id", group->getId()}, {"in", group->getRxPcmPowerLevel()}, {"out", group->getTxPcmPowerLevel()}});
    }
    if (levels.empty()) {
        // The last tracking group was deleted without ending its tracking: nothing is left to
        // report, so the timer is given up instead of sending "[]" ten times a second.
        unregisterHighResTimerNotification(&pcmPowerReporter, pcmPowerPeriodNs);
        return;
    }
    const std::string text = levels.dump();
    onEngineGroupByGroupPcmPowerLevels(text.c_str());
}
