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
// One bit per fetch, so that completionMask can collect them: a Mirolan interrogation ends at 1,
// and a Trellisware one ends at 2 | 4 = 6 whichever of its two answers comes first. The values
// must stay distinct single bits.
constexpr unsigned maskMirolan = 1;
constexpr unsigned maskTrelliswareRadio = 2;
constexpr unsigned maskTrelliswareGateway = 4;

using Lock = std::lock_guard<std::recursive_mutex>;

// now + seconds, saturating: a device may announce any max-age.
int64_t deadlineAfterSecs(int64_t now, int64_t seconds)
{
    // The whole seconds that still fit between now and the largest int64_t, so the product and the
    // sum below cannot overflow. With now = 5000, 1800 seconds give 1805000. A negative max-age
    // counts as 0 and gives a deadline of now.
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
    // The buffer's attachment carries the sender's address bytes. The reader needs them to tell
    // whether the announced location lies on the sender's own address.
    processSsdpPacket(buffer->data(), buffer->size(), buffer->attachment.data(), buffer->attachment.length());
}

// Sorts a datagram by the outcome of readSsdpNotify. Only an accepted one reaches applySsdpNotify
// and can change the tables; the other outcomes end here, before the discovery lock is taken.
// Packets that are no NOTIFY, or an incomplete one, are dropped without a log line.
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
        // The id and the location are printed with explicit lengths, so they need no terminating
        // NUL, and the caps of 128 and 256 bytes keep a long field from filling the log.
        logThrottled(noteSsdpForeignLocation, ILogger::levelDebug,
                     "{%p} ssdp mirolan device %.*s dropped: location '%.*s' is not on its own address",
                     static_cast<void*>(this), static_cast<int>(std::min<std::size_t>(notify.deviceId.size(), 128)),
                     notify.deviceId.data(), static_cast<int>(std::min<std::size_t>(notify.location.size(), 256)),
                     notify.location.data());
        return;
    case DiscoveryDatagrams::SsdpNotify::fieldTooLong:
        logThrottled(warnSsdpFieldTooLong, ILogger::levelWarning,
                     "{%p} ssdp mirolan device dropped: its id (%zu bytes) or location (%zu bytes) is over %zu or %zu "
                     "bytes",
                     static_cast<void*>(this), notify.deviceId.size(), notify.location.size(), maxPeerFieldBytes,
                     maxLocationBytes);
        return;
    case DiscoveryDatagrams::SsdpNotify::accepted:
        applySsdpNotify(notify);
        return;
    }
}

// Keeps the services table in step with the announcements. A repeat only moves the row's deadline;
// a new device or a higher configuration version gets a fresh row and, once the manager has
// started, an interrogation. The steps in the locked block are ordered so that each refusal leaves
// the table unchanged.
void DiscoveryManager::applySsdpNotify(const DiscoveryDatagrams::SsdpNotify& notify)
{
    const int64_t now = Utils::getMonotonicMs();
    const int64_t deadline = deadlineAfterSecs(now, notify.validitySecs);
    const std::string id(notify.deviceId);
    ConfigurationObjects::PlatformDiscoveredService service;
    {
        Lock lock(state.lock());
        auto known = services.find(id);
        // The same or a lower version brings nothing new to fetch. With version 7 stored, a NOTIFY
        // carrying 7 or 6 only extends the deadline, while 8 falls through to the replacement
        // below.
        if (known != services.end() && known->second.service.configurationVersion >= notify.configurationVersion) {
            known->second.deadline = deadline;
            return;
        }
        // Checked before anything changes, so that a later NOTIFY finds the device as it was and
        // tries again.
        if (started && state.inFlightCount() >= maxRetrievalsInFlight) {
            logThrottled(warnRetrievalBound, ILogger::levelWarning,
                         "{%p} ssdp mirolan device %s dropped: %zu retrievals in flight", static_cast<void*>(this),
                         Utils::logExcerpt(id).c_str(), maxRetrievalsInFlight);
            return;
        }
        // What was learned from the old version goes before the new description is fetched, or
        // assets the device no longer has would linger. Replacing a row does not grow the table,
        // which is why the size limit is tested only for an id that is not known yet.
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
        // The location travels in the uri and the address fields are not filled here, so for a
        // device found by SSDP it is the uri that tells interrogateMirolan where to fetch.
        service.id = id;
        service.type = mirolanServiceType;
        service.name = ssdpDeviceName;
        service.uri = std::string(notify.location);
        service.configurationVersion = notify.configurationVersion;
        ServiceRow& row = services[id];
        row.deadline = deadline;
        row.service = service;
    }
    // Before the start the row is recorded but nothing is fetched. From here on the lock is
    // released and the work uses the local copies of the id and the service, because another
    // thread may change or erase the row.
    if (!started)
        return;
    const std::string json = service.serialize(-1);
    getLogger()->d(logTag, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), id.c_str(), json.c_str());
    // Goes through the same JSON entry as a device reported by the host, so both sources share the
    // type check, the bound on retrievals and the interrogation.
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

// Turns a service description in JSON into an interrogation. Nothing is allocated until the text
// has parsed, the type is supported and there is room for the fetches, so the early returns have
// nothing to free.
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
    // A Trellisware radio takes two fetches and both must fit, since its interrogation ends only
    // when the pair is complete. With one place left below the bound, a Mirolan device is still
    // taken and a radio is refused.
    const std::size_t needed = mirolan ? 1 : 2;
    const std::size_t inFlight = state.inFlightCount();
    if (inFlight + needed > maxRetrievalsInFlight) {
        logThrottled(warnRetrievalBound, ILogger::levelWarning,
                     "{%p} platformServiceRediscovered %s ignored: %zu retrievals in flight", static_cast<void*>(this),
                     id.c_str(), inFlight);
        return;
    }
    // The context outlives this call and belongs to the interrogation. finishRetrieval deletes it
    // when the interrogation ends in failure, onRetrievalComplete after a successful description
    // was read. It points to the discovery state and not to the manager, because the completion
    // runs without a manager.
    auto* context = new InterrogationContext();
    context->state = &state;
    context->device = id;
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
    // The scheme decides, in either case of letters: a plain http location is fetched without the
    // certificate and the TLS settings.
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
    // Two documents make up one radio's description. Both fetches share the context, each with its
    // own mask bit, and use the fixed paths and port here instead of the service's uri and port.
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
        // The context survives this loop even if the first fetch fails or completes at once:
        // finishRetrieval lets go of it only when both bits are set, and the second bit cannot be
        // set before the second pass.
        startRetrieval(context, retriever, fetch.mask);
    }
}

// Takes over the retriever. Once it is in flight, the discovery state keeps track of it until
// onRetrievalComplete retires it; if the start fails, it is withdrawn and deleted here. The caller
// must not touch it afterwards, nor the context once its last fetch was handed over.
void DiscoveryManager::startRetrieval(InterrogationContext* context, UrlRetriever* retriever, unsigned maskValue)
{
    retriever->setUserValue(context);
    // The lambda captures only the mask and no manager; everything else the completion needs hangs
    // on the retriever's user value. That value must therefore be set before the start.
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
    // The result can be ignored: with succeeded false, finishRetrieval returns false and has
    // already freed the context if this was the last fetch. The null text is not read in that
    // case.
    finishRetrieval(context, maskValue, false, nullptr, 0);
}

// Ends one fetch in three steps: record the result under the lock, read the description without
// it, then retire the retriever under the lock again. The retriever must live until the last step,
// as it owns the body text.
void DiscoveryManager::onRetrievalComplete(UrlRetriever* retriever, unsigned maskValue)
{
    auto* context = static_cast<InterrogationContext*>(retriever->getUserValue());
    if (context == nullptr || context->state == nullptr)
        return;
    // Taken out of the context at once, because finishRetrieval may delete the context while the
    // state is still needed for the final retire.
    DiscoveryState& discoveryState = *context->state;
    bool succeeded = false;
    {
        Lock lock(discoveryState.lock());
        // An empty body counts as a failure even with status 200, since there is nothing to read a
        // description from.
        succeeded = retriever->getStatusCode() == 200 && retriever->getBodyLength() > 0;
        // The flag changes its meaning here, from "this fetch worked" to "the whole interrogation
        // is complete and no fetch failed". Only true leaves the context with this method; after
        // false it may be gone and must not be touched.
        succeeded =
            finishRetrieval(context, maskValue, succeeded, retriever->getBodyText(), retriever->getBodyLength());
    }
    // The description is read here, outside the lock, while the retrieval still counts as in
    // flight: reading a few megabytes takes seconds that no queue of the engine may wait for.
    if (succeeded) {
        // For a radio the mask is that of whichever fetch ended last, so the other branch covers
        // both bits and takes the two bodies from the context, not from this retriever.
        if (maskValue == maskMirolan)
            takeMirolanDescription(discoveryState, retriever->getBodyText(), context->device, nullptr, retriever);
        else
            takeTrelliswareDescription(discoveryState, context->firstBody.c_str(), context->secondBody.c_str(), nullptr,
                                       retriever);
        delete context;
    }
    // After the body was read: retiring frees it. A retriever that a shutdown took out of flight
    // is that shutdown's to delete.
    Lock lock(discoveryState.lock());
    discoveryState.retire(retriever);
}

// Records one fetch and tells whether the caller may now read the description. True hands the
// context to the caller, who must delete it. False means either that the other fetch is still
// awaited or that the interrogation failed and the context has been deleted.
bool DiscoveryManager::finishRetrieval(InterrogationContext* context, unsigned maskValue, bool succeeded,
                                       const char* text, std::size_t length)
{
    // Discovery lock held.
    context->completionMask |= maskValue;
    if (!succeeded) {
        // Stays set until the pair is complete: one failed fetch fails the interrogation, but the
        // context must remain for the other fetch, which still points to it.
        context->failed = true;
    } else if (maskValue != maskMirolan) {
        // Kept until the pair is complete; a Mirolan text is read from the fetch's own buffer,
        // without another copy of a body that may be megabytes.
        std::string& slot = maskValue == maskTrelliswareGateway ? context->secondBody : context->firstBody;
        // The mask picks the slot, so the order of arrival does not matter: the radio's text goes
        // to firstBody and the gateway's to secondBody.
        slot.assign(text, length);
    }
    const char* kind = nullptr;
    const unsigned both = maskTrelliswareRadio | maskTrelliswareGateway;
    if (context->completionMask == maskMirolan)
        kind = "mirolan";
    else if ((context->completionMask & both) == both)
        kind = "trellisware";
    if (kind == nullptr)
        return false; // the other fetch of the pair is still under way
    if (!context->failed) {
        getLogger()->d(logTag, "%s interrogation succeeded", kind);
        return true;
    }
    // A null result holds the line back, so a device that keeps failing does not fill the log;
    // otherwise the returned text is appended to it. The context is read here and has to be
    // deleted after this.
    if (const char* note = context->state->failedInterrogationLines().admit(context->device, Utils::getMonotonicMs()))
        getLogger()->e(logTag, "%s interrogation failed%s", kind, note);
    delete context;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Fetched configurations

void DiscoveryManager::processMirolanConfiguration(const std::string& text, const std::string& device)
{
    takeMirolanDescription(state, text.c_str(), device, this, nullptr);
}

void DiscoveryManager::processTrelliswareConfiguration(const std::string& radioConfiguration,
                                                       const std::string& gatewayConfiguration)
{
    takeTrelliswareDescription(state, radioConfiguration.c_str(), gatewayConfiguration.c_str(), this, nullptr);
}

// Passes one asset to the listener, with known choosing between the two callbacks. The call is
// made with the lock held, so a slow listener delays discovery; as the mutex is recursive, it may
// call back into the manager on the same thread.
void DiscoveryManager::reportAsset(const std::string& key, const AssetRow& row, bool known, const std::string& device)
{
    // Discovery lock held. The key is the group's id.
    if (listener == nullptr)
        return;
    if (known)
        listener->onAssetRediscovered(key.c_str(), row.json.c_str(), device.c_str());
    else
        listener->onAssetDiscovered(key.c_str(), row.json.c_str(), device.c_str());
}

// ---------------------------------------------------------------------------------------------
// Cistech gv1

void DiscoveryManager::processCistechPacket(ReferencedBuffer* buffer)
{
    if (buffer == nullptr)
        return;
    processCistechPacket(buffer->data(), buffer->size(), buffer->attachment.data(), buffer->attachment.length());
}

// Turns one gateway announcement into an asset and reports it. Unlike the devices above, a gateway
// is not interrogated: the announcement itself holds the name, address and port. Unusable packets
// leave in the switch, before the lock is taken.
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
    // Held from the lookup to the report, so the row that the iterator and the reference point to
    // cannot be erased in between.
    Lock lock(state.lock());
    auto found = assets.find(announcement.assetId);
    const bool known = found != assets.end();
    // The group is built only for a new asset. A repeat with the same asset id keeps the stored
    // JSON and device and moves only the deadline.
    if (!known) {
        AssetRow row;
        ConfigurationObjects::Group group;
        group.clear();
        row.assetId = announcement.assetId;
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
        // Presence uses the port after the audio port: 5004 gives 5005. For 0 there is no audio
        // port to follow, and 65535 has no successor, so both give 0.
        group.rtcpPresenceRx.port = announcement.port > 0 && announcement.port < 65535 ? announcement.port + 1 : 0;
        row.json = group.serialize(-1);
        row.device = announcement.sender;
        // Measured before the row is moved into the table, as a moved-from row no longer holds its
        // texts. The same figure is tested against the limit and added to assetTextBytes. A
        // refusal changes neither the table nor the total, and the listener hears nothing.
        const std::size_t bytes = bytesOf(announcement.assetId, row);
        if (!roomForNewAsset(bytes)) {
            refuse(warnTableFull, "{%p} assets table full: a new asset is refused");
            return;
        }
        found = assets.emplace(announcement.assetId, std::move(row)).first;
        assetTextBytes += bytes;
    }
    AssetRow& row = found->second;
    // A negative timeout counts as 0. The sum is made unsigned, where two non-negative 64-bit
    // values cannot overflow: now = 100000 and a timeout of 30000 give a deadline of 130000.
    const int64_t ageMs = std::max<int64_t>(configuration.cistech.ageTimeoutMs, 0);
    row.deadline = static_cast<uint64_t>(now) + static_cast<uint64_t>(ageMs);
    // A gateway repeats its channels all the time: the repeats' line is throttled.
    if (known)
        logThrottled(noteCistechRediscovered, ILogger::levelDebug, "{%p} rediscovered asset [%s]", self,
                     announcement.assetId.c_str());
    else
        getLogger()->d(logTag, "{%p} discovered asset [%s]", self, announcement.assetId.c_str());
    reportAsset(found->first, row, known, announcement.sender);
}
