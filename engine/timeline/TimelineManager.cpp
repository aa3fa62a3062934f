#include "engine/timeline/TimelineManager.hpp"

#include "shared/logging/Logger.hpp"

namespace {
constexpr const char* logTag = "TimelineManager";
}

TimelineManager::TimelineManager() = default;

TimelineManager::~TimelineManager()
{
    stop();
}

bool TimelineManager::configure(const ConfigurationObjects::EnginePolicyTimelines& settings, sqlite3* database,
                                bool maintenanceRequired)
{
    if (settings.storageRoot.empty()) {
        getLogger()->e(logTag, "{%p} no storage root configured", static_cast<void*>(this));
        return false;
    }
    policy = settings;
    db = database;
    maintenance = maintenanceRequired;
    return true;
}

bool TimelineManager::start()
{
    running = true;
    getLogger()->d(logTag, "{%p} started with storage root '%s'", static_cast<void*>(this), policy.storageRoot.c_str());
    return true;
}

void TimelineManager::stop()
{
    running = false;
}

Timeline* TimelineManager::getOrCreateTimeline(const std::string&, const std::string&)
{
    return nullptr;
}

void TimelineManager::removeTimeline(const std::string&) {}
