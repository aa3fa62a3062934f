// The descriptions devices answer an interrogation with: a Mirolan device's talk groups, a
// Trellisware radio's channels. A description is the largest thing a peer hands discovery (up to
// the retriever's 4 MiB, listing a hundred thousand talk groups or more), so it travels its own
// road, never the engine queue's:
//
// 1. It is read on the thread of the fetch that brought it, one description at a time in the
//    process (DiscoveryState::readingTurn).
// 2. Under the discovery lock, the manager running then chooses which talk groups have room: those
//    already in its assets table and, while rows remain, new ones; at most maxTableRows of them
//    are looked at, and the rest are counted, never built.
// 3. Outside the lock the chosen ones are built and written as the JSON the engine is given; a
//    group over maxAssetJsonBytes is counted and dropped, and new rows stop once the bytes free in
//    the table when they were chosen are spent.
// 4. The rows go into the table assetsPerSlice at a time, each slice under one hold of the lock
//    (the engine queue may be waiting for it), rechecked against the rows and bytes free then.
// 5. What was refused is said in one line a description with its counts, throttled per device.
//
// A fetch that is stopped (the library shutting down) ends its reading at the next talk group.
#include "engine/discovery/DiscoveryManager.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "engine/discovery/DiscoveryState.hpp"
#include "engine/discovery/UrlRetriever.hpp"
#include "shared/descriptors/TrelliswareConfiguration.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "DiscoveryManager";
constexpr uint64_t neverExpires = std::numeric_limits<uint64_t>::max();

using Lock = std::lock_guard<std::recursive_mutex>;

bool stopped(const UrlRetriever* fetch)
{
    return fetch != nullptr && fetch->wasStopped();
}

} // namespace

DiscoveryManager* DiscoveryManager::taker(DiscoveryState& discoveryState, DiscoveryManager* target)
{
    return target != nullptr ? target : discoveryState.activeManager();
}

void DiscoveryManager::takeMirolanDescription(DiscoveryState& discoveryState, const char* text,
                                              const std::string& device, DiscoveryManager* target,
                                              const UrlRetriever* fetch)
{
    std::lock_guard<std::mutex> turn(discoveryState.readingTurn());
    {
        Lock lock(discoveryState.lock());
        if (taker(discoveryState, target) == nullptr || stopped(fetch))
            return; // nobody to take it: not worth reading
    }
    ConfigurationObjects::MirolanTalkgroups list;
    const char* why = nullptr;
    if (!list.read(text, &why) && why == nullptr)
        why = "no talk group elements found";
    if (why == nullptr && list.deviceId().size() > maxPeerFieldBytes)
        why = "its device id is over 256 bytes";
    static_assert(maxPeerFieldBytes == 256, "the line above names the limit");
    if (why != nullptr) {
        // Any host on the segment can announce device after device whose location serves junk:
        // one line a fetch, throttled per device, says what the parser found wrong.
        Lock lock(discoveryState.lock());
        if (DiscoveryManager* manager = taker(discoveryState, target))
            manager->logForDevice(lineMirolanUnparsed, ILogger::levelError, device,
                                  "failed to parse mirolan configuration of device %s: %s",
                                  Utils::logExcerpt(device).c_str(), why);
        return;
    }
    takeTalkgroups(discoveryState, list, device, true, target, fetch);
}

void DiscoveryManager::takeTrelliswareDescription(DiscoveryState& discoveryState, const char* radioText,
                                                  const char* gatewayText, DiscoveryManager* target,
                                                  const UrlRetriever* fetch)
{
    std::lock_guard<std::mutex> turn(discoveryState.readingTurn());
    {
        Lock lock(discoveryState.lock());
        if (taker(discoveryState, target) == nullptr || stopped(fetch))
            return;
    }
    ConfigurationObjects::TrelliswareTalkgroups list;
    // A radio without one usable channel is as useless as one that does not parse.
    if (!list.read(radioText, gatewayText) || list.size() == 0) {
        getLogger()->e(logTag, "failed to parse trellisware configuration");
        return;
    }
    takeTalkgroups(discoveryState, list, trelliswareDevice, false, target, fetch);
}

void DiscoveryManager::takeTalkgroups(DiscoveryState& discoveryState, const ConfigurationObjects::TalkgroupList& list,
                                      const std::string& device, bool hostedByDevice, DiscoveryManager* target,
                                      const UrlRetriever* fetch)
{
    Intake intake;
    intake.listed = list.size();
    {
        Lock lock(discoveryState.lock());
        DiscoveryManager* manager = taker(discoveryState, target);
        if (manager == nullptr)
            return;
        manager->chooseRoom(list, intake);
    }
    if (!buildChosen(discoveryState, list, intake, fetch)) {
        if (stopped(fetch))
            return;
        // Only a Mirolan talk group is read when built; a radio's channels were read whole.
        Lock lock(discoveryState.lock());
        if (DiscoveryManager* manager = taker(discoveryState, target))
            manager->logForDevice(lineMirolanUnparsed, ILogger::levelError, device,
                                  "failed to parse mirolan configuration of device %s: %s",
                                  Utils::logExcerpt(device).c_str(), "a talk group cannot be read as a group");
        return;
    }
    for (std::size_t first = 0; first < intake.ready.size(); first += assetsPerSlice) {
        Lock lock(discoveryState.lock());
        DiscoveryManager* manager = taker(discoveryState, target);
        if (manager == nullptr)
            return; // stopped meanwhile: what it took went with its tables
        manager->acceptReady(intake, first, std::min(intake.ready.size(), first + assetsPerSlice), hostedByDevice);
    }
    Lock lock(discoveryState.lock());
    if (DiscoveryManager* manager = taker(discoveryState, target))
        manager->logDescriptionCut(device, intake);
}

void DiscoveryManager::chooseRoom(const ConfigurationObjects::TalkgroupList& list, Intake& intake) const
{
    // Discovery lock held.
    std::size_t rowsFree = maxTableRows - std::min(assets.size(), maxTableRows);
    intake.byteRoom = maxAssetBytes - std::min(assetTextBytes, maxAssetBytes);
    // A talk group listed twice is new once: the second refreshes the row the first made.
    std::unordered_set<std::string_view> newKeys;
    const std::size_t looked = std::min(list.size(), maxTableRows);
    intake.overRoom += list.size() - looked;
    for (std::size_t i = 0; i < looked; ++i) {
        const std::string& key = list.groupId(i);
        if (key.size() > maxPeerFieldBytes) {
            ++intake.idTooLong;
            continue;
        }
        const bool inTable = assets.count(key) != 0;
        if (!inTable && newKeys.count(key) == 0) {
            if (rowsFree == 0) {
                ++intake.overRoom;
                continue;
            }
            --rowsFree;
            newKeys.insert(key);
        }
        intake.chosen.push_back({i, !inTable});
    }
}

bool DiscoveryManager::buildChosen(DiscoveryState& discoveryState, const ConfigurationObjects::TalkgroupList& list,
                                   Intake& intake, const UrlRetriever* fetch)
{
    std::size_t newBytes = 0;
    intake.ready.reserve(intake.chosen.size());
    for (const Intake::Chosen& chosen : intake.chosen) {
        if (stopped(fetch))
            return false;
        ConfigurationObjects::TalkgroupAsset asset;
        if (!list.build(chosen.index, asset))
            return false;
        discoveryState.countBuilt();
        Intake::Ready ready{list.groupId(chosen.index), std::move(asset.assetId), asset.group.serialize(-1),
                            chosen.isNew};
        if (ready.json.size() > maxAssetJsonBytes) {
            ++intake.groupTooLong;
            continue;
        }
        if (ready.isNew) {
            // An estimate of the row's bytes (its device names are a device id at most): the table
            // checks each row again when it takes it.
            const std::size_t bytes = ready.key.size() + 3 * ready.assetId.size() + ready.json.size();
            if (bytes > intake.byteRoom - std::min(newBytes, intake.byteRoom)) {
                ++intake.overRoom;
                continue;
            }
            newBytes += bytes;
        }
        intake.ready.push_back(std::move(ready));
    }
    return true;
}

void DiscoveryManager::acceptReady(Intake& intake, std::size_t first, std::size_t end, bool hostedByDevice)
{
    // Discovery lock held.
    for (std::size_t i = first; i < end; ++i) {
        Intake::Ready& ready = intake.ready[i];
        // A Mirolan asset's id is its device's; a Trellisware configuration names no radio.
        const std::string device = hostedByDevice ? ready.assetId : std::string(trelliswareDevice);
        AssetRow fresh;
        fresh.deadline = neverExpires;
        fresh.assetId = ready.assetId;
        fresh.json = std::move(ready.json);
        auto found = assets.find(ready.key);
        const bool known = found != assets.end();
        if (known) {
            fresh.serviceId = found->second.serviceId;
            fresh.device = found->second.device;
        } else {
            fresh.serviceId = hostedByDevice ? ready.assetId : std::string();
            fresh.device = device;
        }
        const std::size_t bytes = bytesOf(ready.key, fresh);
        const std::size_t old = known ? bytesOf(found->first, found->second) : 0;
        if (known ? bytes > old && bytes - old > maxAssetBytes - std::min(assetTextBytes, maxAssetBytes)
                  : !roomForNewAsset(bytes)) {
            ++intake.overRoom;
            continue;
        }
        if (known)
            found->second = std::move(fresh);
        else
            found = assets.emplace(ready.key, std::move(fresh)).first;
        assetTextBytes = assetTextBytes - old + bytes;
        ++intake.taken;
        getLogger()->d(logTag, known ? "{%p} rediscovered asset [%s]" : "{%p} discovered asset [%s]",
                       static_cast<void*>(this), Utils::logExcerpt(ready.key).c_str());
        reportAsset(found->first, found->second, known, device);
    }
}

void DiscoveryManager::logDescriptionCut(const std::string& device, const Intake& intake)
{
    // Discovery lock held.
    if (intake.overRoom == 0 && intake.idTooLong == 0 && intake.groupTooLong == 0)
        return;
    logForDevice(lineDescriptionCut, ILogger::levelWarning, device,
                 "description of device %s: %zu of %zu talk group(s) taken - %zu past the assets table's room "
                 "(%zu rows, %zu bytes), %zu with an id over %zu bytes, %zu whose group is over %zu bytes",
                 Utils::logExcerpt(device).c_str(), intake.taken, intake.listed, intake.overRoom, maxTableRows,
                 maxAssetBytes, intake.idTooLong, maxPeerFieldBytes, intake.groupTooLong, maxAssetJsonBytes);
}
