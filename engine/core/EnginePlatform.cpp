// What the host reports of its platform: services its platform found (for the discovery manager)
// and changes of the platform's state (network up or down, audio devices to be taken back). All
// of it is queued and handled on "engineMainQ".
#include <string>

#include <nlohmann/json.hpp>

#include "engine/audio/AudioEntity.hpp"
#include "engine/core/Engine.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "Engine";
// These texts are compared whole and case-sensitively with the elements of the host's array. A
// change that matches none of them still reaches platformNotifyChange.
constexpr const char* networkOffline = "OSTREL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE";
constexpr const char* networkOnline = "OSTREL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE";
constexpr const char* audioSessionRecapture = "OSTREL_PLATFORM_CHANGE_APP_AUDIO_SESSION_RECAPTURE";

// A null text becomes an empty one, so a task owns what it captures and can run after the host's
// pointer is gone.
std::string copyText(const char* text)
{
    return text == nullptr ? std::string() : std::string(text);
}

} // namespace

bool Engine::platformServiceDiscovered(const char* id, const char* json)
{
    // The captures are copied before the task is queued, but discovery is looked at only when the
    // task runs. True therefore means queued: without a discovery manager the report is dropped
    // without a word.
    return postRequest("platformServiceDiscovered", [this, serviceId = copyText(id), text = copyText(json)] {
        if (discovery)
            discovery->platformServiceDiscovered(serviceId, text);
    });
}

bool Engine::platformServiceRediscovered(const char* id, const char* json)
{
    return postRequest("platformServiceRediscovered", [this, serviceId = copyText(id), text = copyText(json)] {
        if (discovery)
            discovery->platformServiceRediscovered(serviceId, text);
    });
}

bool Engine::platformServiceUndiscovered(const char* id)
{
    return postRequest("platformServiceUndiscovered", [this, serviceId = copyText(id)] {
        if (discovery)
            discovery->platformServiceUndiscovered(serviceId);
    });
}

bool Engine::platformNotifyChanges(const char* changesJson)
{
    return postRequest("platformNotifyChanges",
                       [this, text = copyText(changesJson)] { platformNotifyChangesNow(text); });
}

void Engine::platformNotifyChangesNow(const std::string& changesJson)
{
    nlohmann::json changes;
    try {
        changes = ConfigurationObjects::parseJsonText(changesJson);
    } catch (...) {
        // A text that cannot be parsed is dropped whole, before a single change has taken effect.
        getLogger()->e(logTag, "exception in platformNotifyChanges!");
        return;
    }
    if (!changes.is_array()) {
        getLogger()->e(logTag, "platformNotifyChanges was not passed an array '%s'",
                       Utils::logExcerpt(changesJson).c_str());
        return;
    }
    // Changes take effect one by one: an element that is not a text ends the walk there.
    for (const nlohmann::json& element : changes) {
        // With [offline, 5, online] the offline change is applied, the 5 is logged and ends the
        // walk, and online is not reached. What was applied before the bad element stays applied.
        if (!element.is_string()) {
            getLogger()->e(logTag, "exception in platformNotifyChanges!");
            return;
        }
        const std::string& change = element.get_ref<const std::string&>();
        getLogger()->d(logTag, "platformNotifyChanges '%s'", Utils::logExcerpt(change).c_str());
        if (change == networkOffline || change == networkOnline) {
            const bool online = change == networkOnline;
            // Stored before the links are told: the networkAvailable callback handed to the links
            // reads this flag, so a link that asks during networkConnected already sees the new
            // state.
            applicationNetworkOnline.store(online);
            unicastLinks.networkConnected(online);
        }
        platformNotifyChange(change.c_str());
        // Devices are taken back only after platformNotifyChange has returned for this change.
        if (change == audioSessionRecapture)
            recaptureAudioDevices();
    }
}

void Engine::recaptureAudioDevices()
{
    getLogger()->d(logTag, "{%p} recaptureAudioDevices", static_cast<void*>(this));
    for (const auto* devices : {&microphones, &speakers}) {
        for (const auto& entry : *devices) {
            // The cast gives null for an entry that is no AudioEntity, and such an entry is passed
            // over.
            if (AudioEntity* device = dynamic_cast<AudioEntity*>(entry.second.get()))
                device->recapture();
        }
    }
}
