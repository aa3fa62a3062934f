// Core timers: one grid per period on the engine's one high-resolution timer thread, shared by
// every registrant of that period. The thread only posts a task; the registrants are always called
// on "engineMainQ". The thread lives from the start to the stop: a registration only adds a period.
#include "engine/core/Engine.hpp"

#include <algorithm>

#include "shared/logging/Logger.hpp"

namespace {

constexpr const char* logTag = "Engine";

// A registrant held for the length of one tick, so that one unregistered (and released) by another
// registrant's tick operation is not freed under the walk.
struct HeldRegistrant {
    IHighResTimerTicks* registrant;
    RefPtr<IHighResTimerNotification> held;
    uint64_t value;
};

} // namespace

void Engine::registerHighResTimerNotification(IHighResTimerNotification* registrant, uint64_t periodNs)
{
    addCoreTimerRegistrant(registrant, registrant, periodNs);
}

void Engine::registerHighResTimerTicks(IHighResTimerTicks* registrant, uint64_t periodNs)
{
    addCoreTimerRegistrant(registrant, nullptr, periodNs);
}

void Engine::addCoreTimerRegistrant(IHighResTimerTicks* registrant, IHighResTimerNotification* held, uint64_t periodNs)
{
    if (registrant == nullptr || periodNs == 0 || !started.load())
        return;
    std::lock_guard<std::recursive_mutex> lock(coreTimerLock);
    std::unique_ptr<CoreTimer>& slot = coreTimers[periodNs];
    if (!slot)
        slot = std::make_unique<CoreTimer>();
    CoreTimer& coreTimer = *slot;
    const auto listed =
        std::find_if(coreTimer.registrants.begin(), coreTimer.registrants.end(),
                     [registrant](const CoreTimer::Registrant& entry) { return entry.registrant == registrant; });
    if (listed != coreTimer.registrants.end())
        return;
    coreTimer.registrants.push_back({registrant, RefPtr<IHighResTimerNotification>(held), 0});
    if (coreTimer.registrants.size() != 1)
        return;
    if (started.load() && !coreTimer.running) {
        for (auto& entry : coreTimer.registrants)
            entry.value = 0;
        coreTimer.running = true;
        getLogger()->d(logTag, "starting core timer for %llu nanos", static_cast<unsigned long long>(periodNs));
        if (coreClock)
            coreClock->addPeriod(periodNs);
    } else if (!started.load()) {
        getLogger()->d(logTag, "not starting core timer for %llu nanos - engine is not started",
                       static_cast<unsigned long long>(periodNs));
    }
}

void Engine::unregisterHighResTimerNotification(IHighResTimerTicks* registrant, uint64_t periodNs)
{
    if (registrant == nullptr)
        return;
    std::unique_ptr<CoreTimer> emptied;
    // Released outside the lock, at the return: the last release may delete a registrant whose
    // destructor calls back in.
    RefPtr<IHighResTimerNotification> held;
    {
        std::lock_guard<std::recursive_mutex> lock(coreTimerLock);
        const auto found = coreTimers.find(periodNs);
        if (found == coreTimers.end())
            return;
        CoreTimer& coreTimer = *found->second;
        const auto listed =
            std::find_if(coreTimer.registrants.begin(), coreTimer.registrants.end(),
                         [registrant](const CoreTimer::Registrant& entry) { return entry.registrant == registrant; });
        if (listed == coreTimer.registrants.end())
            return;
        held = std::move(listed->held);
        coreTimer.registrants.erase(listed);
        if (coreTimer.registrants.empty()) {
            stopCoreTimer(periodNs, coreTimer);
            emptied = std::move(found->second);
            coreTimers.erase(found);
        }
    }
    // emptied goes here, outside the lock.
}

size_t Engine::coreTimerRegistrantCount(uint64_t periodNs)
{
    std::lock_guard<std::recursive_mutex> lock(coreTimerLock);
    const auto found = coreTimers.find(periodNs);
    return found == coreTimers.end() ? 0 : found->second->registrants.size();
}

bool Engine::onCoreTimerTick(void* user, uint64_t periodNs)
{
    auto* engine = static_cast<Engine*>(user);
    if (engine->started.load()) {
        engine->mainQueue->submit("notifyHighResTimerRegistrants",
                                  [engine, periodNs] { engine->notifyHighResTimerRegistrants(periodNs); });
    }
    return true;
}

void Engine::notifyHighResTimerRegistrants(uint64_t periodNs)
{
    // The walk goes over a snapshot with a reference on each registrant; before each call the
    // registrant must still be listed, so one unregistered by an earlier call is not called again.
    std::vector<HeldRegistrant> snapshot;
    {
        std::lock_guard<std::recursive_mutex> lock(coreTimerLock);
        const auto found = coreTimers.find(periodNs);
        if (found == coreTimers.end())
            return;
        snapshot.reserve(found->second->registrants.size());
        for (const auto& entry : found->second->registrants)
            snapshot.push_back({entry.registrant, entry.held, entry.value});
    }
    const auto stillListed = [this, periodNs](IHighResTimerTicks* registrant) {
        const auto found = coreTimers.find(periodNs);
        if (found == coreTimers.end())
            return false;
        const auto& registrants = found->second->registrants;
        return std::any_of(registrants.begin(), registrants.end(),
                           [registrant](const CoreTimer::Registrant& entry) { return entry.registrant == registrant; });
    };
    {
        std::lock_guard<std::recursive_mutex> lock(coreTimerLock);
        for (const auto& entry : snapshot) {
            if (stillListed(entry.registrant))
                entry.registrant->onTickPrepare(periodNs, entry.value + 1);
        }
        for (const auto& entry : snapshot) {
            if (stillListed(entry.registrant))
                entry.registrant->onTick(periodNs, entry.value);
        }
        for (const auto& entry : snapshot) {
            if (stillListed(entry.registrant))
                entry.registrant->onTickComplete(periodNs, entry.value + 1);
        }
    }
    // The snapshot's references go here, outside the lock.
}

void Engine::stopCoreTimer(uint64_t periodNs, CoreTimer& coreTimer)
{
    if (!coreTimer.running)
        return;
    coreTimer.running = false;
    getLogger()->d(logTag, "stopping core timer for %llu nanos", static_cast<unsigned long long>(periodNs));
    // A tick of the period already posted finds no core timer and calls no one.
    if (coreClock)
        coreClock->removePeriod(periodNs);
}

void Engine::startCoreClock()
{
    auto clock = std::make_unique<HighResolutionTimer>();
    clock->startThread(&Engine::onCoreTimerTick, this);
    std::unique_ptr<HighResolutionTimer> earlier;
    {
        std::lock_guard<std::recursive_mutex> lock(coreTimerLock);
        earlier = std::move(coreClock);
        coreClock = std::move(clock);
    }
    // Not left by a stop: joined here, where the start may wait.
    earlier.reset();
}

void Engine::stopAllCoreTimers()
{
    std::unordered_map<uint64_t, std::unique_ptr<CoreTimer>> taken;
    std::unique_ptr<HighResolutionTimer> clock;
    {
        std::lock_guard<std::recursive_mutex> lock(coreTimerLock);
        for (auto& entry : coreTimers)
            stopCoreTimer(entry.first, *entry.second);
        taken.swap(coreTimers);
        clock = std::move(coreClock);
    }
    // The listings' references go back as taken goes, outside the lock, as a last release may call
    // in.
    for (auto& entry : taken)
        entry.second->registrants.clear();
    taken.clear();
    if (!clock)
        return;
    // The thread ends by itself once it runs; a busy machine may not run it for a while, and the
    // main queue must not wait for that, nor join it: the join goes off this queue. It may still
    // post a tick to this engine until then, which the stop refuses.
    clock->requestStop();
    finishClose("retireCoreClock", [retired = std::move(clock)]() mutable { retired.reset(); });
}
