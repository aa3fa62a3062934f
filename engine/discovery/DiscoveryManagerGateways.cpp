// The device side of the discovery manager: Mirolan devices announced by SSDP NOTIFYs or reported
// by the host, Trellisware radios reported by the host, and Cistech gv1 gateway announcements.
// Mirolan devices and Trellisware radios are interrogated with UrlRetrievers; what they answer
// comes back through the listener and becomes assets, as every Cistech channel does directly.
#include "engine/discovery/DiscoveryManager.hpp"

#include <strings.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "engine/discovery/DiscoveryState.hpp"
#include "engine/discovery/UrlRetriever.hpp"
#include "shared/descriptors/TrelliswareConfiguration.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "DiscoveryManager";
constexpr const char* ssdpDeviceName = "SSDP Device";
constexpr const char* cistechGroupSource = "com.vellumar.ostrel.mirolan.cistech";
constexpr int32_t cistechEncoder = 1; // G.711 mu-law
constexpr int32_t cistechFramingMs = 20;
constexpr int trelliswarePort = 443;
constexpr unsigned maskMirolan = 1;
constexpr unsigned maskTrelliswareRadio = 2;
constexpr unsigned maskTrelliswareGateway = 4;
constexpr uint64_t neverExpires = std::numeric_limits<uint64_t>::max();

using Lock = std::lock_guard<std::recursive_mutex>;

// now + seconds, saturating: a device may announce any max-age.
int64_t deadlineAfterSecs(int64_t now, int64_t seconds)
{
    const int64_t room = (std::numeric_limits<int64_t>::max() - now) / 1000;
    return now + std::min(std::max<int64_t>(seconds, 0), room) * 1000;
}

bool beginsWithIgnoringCase(const std::string& text, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// SSDP NOTIFY

void DiscoveryManager::processSsdpPacket(ReferencedBuffer* buffer)
{
    if (buffer == nullptr)
        return;
    processSsdpPacket(buffer->data(), buffer->size(), buffer->attachment.data(), buffer->attachment.length());
}

void DiscoveryManager::processSsdpPacket(const unsigned char* bytes, std::size_t length, const unsigned char* sender,
                                         std::size_t senderLength)
{
    const DiscoveryDatagrams::SsdpNotify notify =
        DiscoveryDatagrams::readSsdpNotify(bytes, length, sender, senderLength);
    switch (notify.outcome) {
    case DiscoveryDatagrams::SsdpNotify::notNotify:
    case DiscoveryDatagrams::SsdpNotify::incomplete:
        return;
    case DiscoveryDatagrams::SsdpNotify::foreignLocation:
        logThrottled(noteSsdpForeignLocation, ILogger::levelDebug,
                     "{%p} ssdp mirolan device %.*s dropped: location '%.*s' is not on its own address",
                     static_cast<void*>(this), static_cast<int>(std::min<std::size_t>(notify.deviceId.size(), 128)),
                     notify.deviceId.data(), static_cast<int>(std::min<std::size_t>(notify.location.size(), 256)),
                     notify.location.data());
        return;
    case DiscoveryDatagrams::SsdpNotify::accepted:
        applySsdpNotify(notify);
        return;
    }
}

void DiscoveryManager::applySsdpNotify(const DiscoveryDatagrams::SsdpNotify& notify)
{
    const int64_t now = Utils::getMonotonicMs();
    const int64_t deadline = deadlineAfterSecs(now, notify.validitySecs);
    const std::string id(notify.deviceId);
    ConfigurationObjects::PlatformDiscoveredService service;
    {
        Lock lock(state.lock());
        auto known = services.find(id);
        if (known != services.end() && known->second.service.configurationVersion >= notify.configurationVersion) {
            known->second.deadline = deadline;
            return;
        }
        // Checked before anything changes, so that a later NOTIFY finds the device as it was and
        // tries again.
        if (started && state.busyCount() >= maxRetrievalsInFlight) {
            logThrottled(warnRetrievalBound, ILogger::levelWarning,
                         "{%p} ssdp mirolan device %s dropped: %zu retrievals in flight", static_cast<void*>(this),
                         Utils::logExcerpt(id).c_str(), maxRetrievalsInFlight);
            return;
        }
        if (known != services.end()) {
            removeAssetsOfService(id);
            services.erase(known);
        } else if (services.size() >= maxTableRows) {
            refuse(warnTableFull, "{%p} services table full: a new service is refused");
            return;
        }
        getLogger()->d(logTag, "{%p} ssdp mirolan device %s, cv=%ld, location=%s, validAgeSecs=%ld",
                       static_cast<void*>(this), Utils::logExcerpt(id).c_str(),
                       static_cast<long>(notify.configurationVersion), Utils::logExcerpt(notify.location).c_str(),
                       static_cast<long>(notify.validitySecs));
        service.id = id;
        service.type = mirolanServiceType;
        service.name = ssdpDeviceName;
        service.uri = std::string(notify.location);
        service.configurationVersion = notify.configurationVersion;
        ServiceRow& row = services[id];
        row.deadline = deadline;
        row.service = service;
    }
    if (!started)
        return;
    const std::string json = service.serialize(-1);
    getLogger()->d(logTag, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), id.c_str(), json.c_str());
    platformServiceRediscovered(id, json);
}

// ---------------------------------------------------------------------------------------------
// Platform services and their interrogation

void DiscoveryManager::platformServiceDiscovered(const std::string& id, const std::string& json)
{
    if (!started)
        return;
    getLogger()->d(logTag, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), id.c_str(), json.c_str());
    platformServiceRediscovered(id, json);
}

void DiscoveryManager::platformServiceRediscovered(const std::string& id, const std::string& json)
{
    if (!started)
        return;
    getLogger()->d(logTag, "{%p} platformServiceRediscovered %s, %s", static_cast<void*>(this), id.c_str(),
                   json.c_str());
    ConfigurationObjects::PlatformDiscoveredService service;
    if (!service.deserialize(json)) {
        getLogger()->e(logTag, "{%p} platformServiceRediscovered failed to parse notification information",
                       static_cast<void*>(this));
        return;
    }
    const bool mirolan = service.type == mirolanServiceType;
    if (!mirolan && service.type != trelliswareServiceType) {
        getLogger()->w(logTag, "{%p} platformServiceRediscovered does not support '%s'", static_cast<void*>(this),
                       service.type.c_str());
        return;
    }
    const std::size_t needed = mirolan ? 1 : 2;
    const std::size_t inFlight = state.busyCount();
    if (inFlight + needed > maxRetrievalsInFlight) {
        logThrottled(warnRetrievalBound, ILogger::levelWarning,
                     "{%p} platformServiceRediscovered %s ignored: %zu retrievals in flight", static_cast<void*>(this),
                     id.c_str(), inFlight);
        return;
    }
    auto* context = new InterrogationContext();
    context->state = &state;
    context->device = id;
    {
        Lock lock(state.lock());
        context->listener = listener;
    }
    if (mirolan)
        interrogateMirolan(context, service);
    else
        interrogateTrellisware(context, service);
}

void DiscoveryManager::platformServiceUndiscovered(const std::string& id)
{
    if (!started)
        return;
    getLogger()->e(logTag, "{%p} TODO platformServiceUndiscovered %s", static_cast<void*>(this), id.c_str());
    Lock lock(state.lock());
    removeAssetsOfService(id);
}

void DiscoveryManager::interrogateMirolan(InterrogationContext* context,
                                          const ConfigurationObjects::PlatformDiscoveredService& service)
{
    auto* retriever = new UrlRetriever();
    retriever->setHost(service.address.address);
    retriever->setPort(service.address.port);
    retriever->setUrl(service.uri);
    if (beginsWithIgnoringCase(service.uri, "https://")) {
        retriever->setUseTls(true);
        retriever->setCertificate(configuration.mirolan.security.certificate, configuration.mirolan.security.key);
        retriever->setTls(&configuration.mirolan.tls);
    }
    startRetrieval(context, retriever, maskMirolan);
}

void DiscoveryManager::interrogateTrellisware(InterrogationContext* context,
                                              const ConfigurationObjects::PlatformDiscoveredService& service)
{
    const struct {
        const char* path;
        unsigned mask;
    } fetches[] = {{"/raw/tww/configuration", maskTrelliswareRadio},
                   {"/raw/voice_gateway/configuration", maskTrelliswareGateway}};
    for (const auto& fetch : fetches) {
        auto* retriever = new UrlRetriever();
        retriever->setHost(service.address.address);
        retriever->setPort(trelliswarePort);
        retriever->setUrl(fetch.path);
        retriever->setUseTls(true);
        retriever->setCertificate(configuration.trellisware.security.certificate,
                                  configuration.trellisware.security.key);
        startRetrieval(context, retriever, fetch.mask);
    }
}

void DiscoveryManager::startRetrieval(InterrogationContext* context, UrlRetriever* retriever, unsigned maskValue)
{
    retriever->setUserValue(context);
    retriever->setCompletion([maskValue](UrlRetriever* done) { onRetrievalComplete(done, maskValue); });
    // Held across the start: a fetch that completes at once finds itself in flight, and a
    // shutdown on another thread never takes a retriever that is still being started.
    Lock lock(state.lock());
    state.addInFlight(retriever);
    if (retriever->start())
        return;
    // A retriever that did not start never calls back: it counts as a failed fetch here, or its
    // interrogation would never end.
    state.withdraw(retriever);
    delete retriever;
    finishRetrieval(context, maskValue, false, nullptr, 0);
}

void DiscoveryManager::onRetrievalComplete(UrlRetriever* retriever, unsigned maskValue)
{
    auto* context = static_cast<InterrogationContext*>(retriever->getUserValue());
    if (context == nullptr || context->state == nullptr)
        return;
    DiscoveryState& discoveryState = *context->state;
    Lock lock(discoveryState.lock());
    const bool succeeded = retriever->getStatusCode() == 200 && retriever->getBodyLength() > 0;
    finishRetrieval(context, maskValue, succeeded, retriever->getBodyText(), retriever->getBodyLength());
    // After the body was handed on: retiring frees it. A retriever that a shutdown took out of
    // flight is that shutdown's to delete.
    discoveryState.retire(retriever);
}

void DiscoveryManager::finishRetrieval(InterrogationContext* context, unsigned maskValue, bool succeeded,
                                       const char* text, std::size_t length)
{
    // Discovery lock held.
    context->completionMask |= maskValue;
    if (!succeeded) {
        context->failed = true;
    } else if (maskValue != maskMirolan) {
        // Kept until the pair is complete; a Mirolan text is handed on at once from the fetch's
        // own buffer, without another copy of a body that may be megabytes.
        std::string& slot = maskValue == maskTrelliswareGateway ? context->secondBody : context->firstBody;
        slot.assign(text, length);
    }
    if (context->completionMask == maskMirolan) {
        if (!context->failed) {
            getLogger()->d(logTag, "mirolan interrogation succeeded");
            if (context->listener != nullptr)
                context->listener->onForwardMirolanQueryToActiveDiscoveryManager(text, context->device.c_str());
        } else if (const char* note =
                       context->state->failedInterrogationLines().admit(context->device, Utils::getMonotonicMs())) {
            getLogger()->e(logTag, "mirolan interrogation failed%s", note);
        }
        delete context;
        return;
    }
    const unsigned both = maskTrelliswareRadio | maskTrelliswareGateway;
    if ((context->completionMask & both) == both) {
        if (!context->failed) {
            getLogger()->d(logTag, "trellisware interrogation succeeded");
            if (context->listener != nullptr)
                context->listener->onForwardTrelliswareQueryToActiveDiscoveryManager(context->firstBody.c_str(),
                                                                                     context->secondBody.c_str());
        } else if (const char* note =
                       context->state->failedInterrogationLines().admit(context->device, Utils::getMonotonicMs())) {
            getLogger()->e(logTag, "trellisware interrogation failed%s", note);
        }
        delete context;
    }
}

// ---------------------------------------------------------------------------------------------
// Fetched configurations

void DiscoveryManager::processMirolanConfiguration(const std::string& text, const std::string& device)
{
    std::vector<ConfigurationObjects::TalkgroupAsset> list;
    const char* why = "no talk group elements found";
    if (!ConfigurationObjects::buildGroupsFromTalkgroupAssets(list, text.c_str(), &why) || list.empty()) {
        // Any host on the segment can announce device after device whose location serves junk:
        // one line a fetch, throttled per device, says what the parser found wrong.
        Lock lock(state.lock());
        logForDevice(lineMirolanUnparsed, ILogger::levelError, device,
                     "failed to parse mirolan configuration of device %s: %s", Utils::logExcerpt(device).c_str(), why);
        return;
    }
    acceptAssets(list, true);
}

void DiscoveryManager::processTrelliswareConfiguration(const std::string& radioConfiguration,
                                                       const std::string& gatewayConfiguration)
{
    std::vector<ConfigurationObjects::TalkgroupAsset> list;
    // A radio without one usable channel gives an empty list: as useless as one that does not parse.
    if (!ConfigurationObjects::buildGroupsFromTrelliswareConfiguration(list, radioConfiguration.c_str(),
                                                                       gatewayConfiguration.c_str())
        || list.empty()) {
        getLogger()->e(logTag, "failed to parse trellisware configuration");
        return;
    }
    acceptAssets(list, false);
}

void DiscoveryManager::acceptAssets(const std::vector<ConfigurationObjects::TalkgroupAsset>& list, bool hostedByDevice)
{
    Lock lock(state.lock());
    for (const ConfigurationObjects::TalkgroupAsset& asset : list) {
        // Mirolan rows are keyed by their group's id, Trellisware rows by the asset id (the same).
        const std::string& key = hostedByDevice ? asset.group.id : asset.assetId;
        auto found = assets.find(key);
        const bool known = found != assets.end();
        if (!known && assets.size() >= maxTableRows) {
            refuse(warnTableFull, "{%p} assets table full: a new asset is refused");
            continue;
        }
        AssetRow& row = known ? found->second : assets[key];
        // A Mirolan asset's id is its device's; a Trellisware configuration names no radio.
        const std::string device = hostedByDevice ? asset.assetId : std::string(trelliswareDevice);
        if (!known) {
            if (hostedByDevice)
                row.serviceId = asset.assetId;
            row.device = device;
        }
        row.asset.assetId = asset.assetId;
        row.asset.group = asset.group;
        row.json = asset.group.serialize(-1);
        row.deadline = neverExpires;
        getLogger()->d(logTag, known ? "{%p} rediscovered asset [%s]" : "{%p} discovered asset [%s]",
                       static_cast<void*>(this), Utils::logExcerpt(key).c_str());
        reportAsset(row, known, device);
    }
}

void DiscoveryManager::reportAsset(const AssetRow& row, bool known, const std::string& device)
{
    // Discovery lock held.
    if (listener == nullptr)
        return;
    if (known)
        listener->onAssetRediscovered(row.asset.group.id.c_str(), row.json.c_str(), device.c_str());
    else
        listener->onAssetDiscovered(row.asset.group.id.c_str(), row.json.c_str(), device.c_str());
}

// ---------------------------------------------------------------------------------------------
// Cistech gv1

void DiscoveryManager::processCistechPacket(ReferencedBuffer* buffer)
{
    if (buffer == nullptr)
        return;
    processCistechPacket(buffer->data(), buffer->size(), buffer->attachment.data(), buffer->attachment.length());
}

void DiscoveryManager::processCistechPacket(const unsigned char* bytes, std::size_t length, const unsigned char* sender,
                                            std::size_t senderLength)
{
    using DiscoveryDatagrams::CistechAnnouncement;
    const CistechAnnouncement announcement =
        DiscoveryDatagrams::readCistechAnnouncement(bytes, length, sender, senderLength);
    void* self = static_cast<void*>(this);
    switch (announcement.outcome) {
    case CistechAnnouncement::noSignature:
        logThrottled(noteCistechSignature, ILogger::levelDebug, "{%p} packet does not contain cistech gv1 signature",
                     self);
        return;
    case CistechAnnouncement::fieldTooLong:
        logThrottled(noteCistechFieldTooLong, ILogger::levelDebug,
                     "{%p} cistech packet dropped: a field is longer than %zu characters", self,
                     CistechAnnouncement::maxFieldLength);
        return;
    case CistechAnnouncement::noSender:
        logThrottled(errorCistechNoSender, ILogger::levelError, "{%p} no source ip address information", self);
        return;
    case CistechAnnouncement::senderNotIpv4:
        logThrottled(errorCistechSender, ILogger::levelError, "{%p} source ip address could not be determined", self);
        return;
    case CistechAnnouncement::accepted:
        break;
    }

    const int64_t now = Utils::getMonotonicMs();
    Lock lock(state.lock());
    auto found = assets.find(announcement.assetId);
    const bool known = found != assets.end();
    if (!known && assets.size() >= maxTableRows) {
        refuse(warnTableFull, "{%p} assets table full: a new asset is refused");
        return;
    }
    AssetRow& row = known ? found->second : assets[announcement.assetId];
    if (!known) {
        ConfigurationObjects::Group& group = row.asset.group;
        row.asset.assetId = announcement.assetId;
        group.type = 1;
        group.id = announcement.assetId;
        group.name = std::string(announcement.name);
        group.source = cistechGroupSource;
        group.rx.address = std::string(announcement.address);
        group.rx.port = announcement.port;
        group.tx.address = group.rx.address;
        group.tx.port = announcement.port;
        group.txAudio.encoder = cistechEncoder;
        group.txAudio.framingMs = cistechFramingMs;
        group.rtcpPresenceRx.address = group.rx.address;
        group.rtcpPresenceRx.port = announcement.port > 0 && announcement.port < 65535 ? announcement.port + 1 : 0;
        row.json = group.serialize(-1);
        row.device = announcement.sender;
    }
    const int64_t ageMs = std::max<int64_t>(configuration.cistech.ageTimeoutMs, 0);
    row.deadline = static_cast<uint64_t>(now) + static_cast<uint64_t>(ageMs);
    // A gateway repeats its channels all the time: the repeats' line is throttled.
    if (known)
        logThrottled(noteCistechRediscovered, ILogger::levelDebug, "{%p} rediscovered asset [%s]", self,
                     announcement.assetId.c_str());
    else
        getLogger()->d(logTag, "{%p} discovered asset [%s]", self, announcement.assetId.c_str());
    reportAsset(row, known, announcement.sender);
}
