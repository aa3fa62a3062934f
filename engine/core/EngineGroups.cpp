// Group creation and the services groups use while they run: their datagram connections.
#include "engine/core/Engine.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "engine/codecs/RtpPayloadManager.hpp"
#include "engine/core/RelayClusterDefaults.hpp"
#include "engine/groups/Group.hpp"
#include "engine/transport/AppTransport.hpp"
#include "engine/transport/UdpSocketConnection.hpp"
#include "shared/config/Group.hpp"
#include "shared/config/GroupIdCheck.hpp"
#include "shared/descriptors/GroupReports.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/DirectoryName.hpp"
#include "shared/text/TextUtils.hpp"

namespace {
constexpr const char* logTag = "Engine";

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. "ETH0" and "eth0" match, while "eth0" and "eth01" already differ by length. The lambda
// takes unsigned char because std::tolower is undefined for negative values, which a plain char
// above 127 can be.
bool sameTextIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// A group id becomes a folder under the capture directory and under the timeline storage root;
// the groomer reads it back from the path and the storage scan skips hidden names.
bool idUsableOnDisk(const ConfigurationObjects::Group& config, bool policyTimelines)
{
    // Recording needs both the engine-wide policy and the group's own switch, while either capture
    // direction is enough by itself. A group that does neither writes nothing under its id, so its
    // id is not restricted here.
    const bool recorded = policyTimelines && config.timeline.enabled;
    const bool captured = config.rxCapture.enabled || config.txCapture.enabled;
    if (!recorded && !captured)
        return true;
    if (!ConfigurationObjects::isUsableGroupId(config.id))
        return false;
    // The prefix of a capture direction that is switched off is not looked at, so a bad leftover
    // value there does not refuse the group.
    return (!config.rxCapture.enabled || Utils::isUsableFileNamePrefix(config.rxCapture.filePrefix))
           && (!config.txCapture.enabled || Utils::isUsableFileNamePrefix(config.txCapture.filePrefix));
}
} // namespace

// The return value is only postRequest's answer; whether the group was made is told through
// groupSink. The text is copied into the task so that it does not depend on the host's buffer, and
// a null pointer becomes an empty string, which createGroupNow refuses with -1.
bool Engine::createGroup(const char* configurationJson)
{
    if (owner != nullptr)
        owner->logArg("void __cdecl Engine::createGroup(const char *)", "Group", configurationJson);
    return postRequest(
        "createGroup",
        [this, json = std::string(configurationJson == nullptr ? "" : configurationJson)] { createGroupNow(json); });
}

// Works through stages that share detail.status: 0 means that nothing has refused so far, 1 that
// the group is registered, and other values are failures. Each later stage starts only while the
// status is still 0, and only 1 leads to onGroupCreated.
void Engine::createGroupNow(const std::string& json, bool byHost)
{
    ConfigurationObjects::GroupCreationDetail detail;
    std::string reason;
    RefPtr<Group> group;
    // Only records the failure and does not leave the function, so the code after a call must be
    // kept from running by an else branch or by a status check.
    const auto fail = [&](int32_t status, std::string why) {
        detail.status = status;
        reason = std::move(why);
    };

    try {
        ConfigurationObjects::Group config;
        if (json.empty()) {
            fail(-1, "createGroup/empty configuration");
        } else if (!config.deserialize(json)) {
            fail(-5, "cannot deserialize group object");
        } else {
            if (!config.rtpProfilePresent)
                config.rtpProfile = policy.networking.rtpProfile;
            // Taken before the remaining checks so that their failure reports carry the group's
            // id. The two failures above are reported without one having been copied.
            detail.id = config.id;
            if (!idUsableOnDisk(config, policy.timelines.enabled)) {
                fail(-5, "group id cannot be used as a directory name");
            } else if (!config.quaystones.empty() && !config.quaystoneCluster.quaystones.empty()) {
                fail(-2, "cannot have quaystones and quaystoneCluster");
            } else {
                // Any value below 1 counts as not set: 0 or -3 takes the policy's value, 1 is
                // kept.
                if (config.stickyTidHangSecs < 1)
                    config.stickyTidHangSecs = policy.internals.stickyTidHangSecs;
                // The order of the conditions matters: displaceAssetGroup is tried only when the
                // id is really taken and the request has byHost set. If it returns true, creation
                // goes on under the same id; otherwise the existing group stays and this request
                // fails with -3.
                if (getGroup(config.id) != nullptr && !(byHost && displaceAssetGroup(config.id))) {
                    getLogger()->e(logTag, "createGroup/group '%s' already exists",
                                   Utils::logExcerpt(config.id).c_str());
                    fail(-3, "");
                } else if (config.type == Group::typeAudio && !config.audio.inputHardwareId.empty()) {
                    // The shared audio device registry is not filled yet: no device can match.
                    fail(-12, "audio input device not found in registry");
                } else if (config.type == Group::typeAudio && !config.audio.outputHardwareId.empty()) {
                    fail(-13, "audio output device not found in registry");
                }
            }
            if (detail.status == 0) {
                group = RefPtr<Group>(new Group(this, mainQueue.get(), config.id, config.type));
                // The defaults and the resolved codec are written into config, so they must be in
                // place before configure is given it below.
                if (config.interfaceName.empty())
                    config.interfaceName = policy.networking.defaultNic;
                if (config.type == Group::typeAudio) {
                    // The codec is resolved even when the group does not transmit: its bridge
                    // mixing encoder is made from it.
                    const RtpPayloadManager& codecs = *payloadManager;
                    auto& txAudio = config.txAudio;
                    // An unsupported encoder refuses the group only if it transmits. With
                    // transmission off, a given number or name is still resolved, and failing that
                    // also ends in -9. With neither number nor name, nothing is resolved and the
                    // group goes on.
                    if (txAudio.enabled && !codecs.isSupportedEncoder(txAudio.encoder)) {
                        getLogger()->e(logTag, "encoder %d is not supported on this platform", txAudio.encoder);
                        fail(-9, "");
                    } else if (txAudio.encoder != 0 || !txAudio.encoderName.empty()) {
                        txAudio.resolvedEncoder = codecs.resolveCodecKey(txAudio.encoder, txAudio.encoderName);
                        if (txAudio.resolvedEncoder == 0) {
                            getLogger()->e(logTag, "unsupported audio encoder %d/%s", txAudio.encoder,
                                           txAudio.encoderName.c_str());
                            fail(-9, "");
                        }
                    }
                }
            }
            if (detail.status == 0) {
                int32_t status = 0;
                if (!group->configure(config, status)) {
                    getLogger()->e(logTag, "createGroup/failed configuration");
                    fail(status, "");
                } else if (!config.quaystones.empty() || !config.quaystoneCluster.quaystones.empty()) {
                    // A relay group without its link could only run on its direct addresses,
                    // which is not what its configuration asks for.
                    IRelayLink* link = unicastLinks.obtain(RelayClusterDefaults::clusterFor(config.id, config, policy),
                                                           relayLinkSettings(), config.id);
                    // The status 0 passed here is still a failure, since only 1 takes the success
                    // path at the end.
                    if (link == nullptr) {
                        fail(0, "no relay link can be made for the group's relay servers");
                    } else {
                        // The link is attached before the group is registered, so a registered
                        // relay group already has its link. If registration refuses the group, the
                        // link obtained for this id is given back, which keeps obtain and giveBack
                        // balanced.
                        group->addLeaf(link, getMissionId());
                        if (!registerGroup(group.get())) {
                            unicastLinks.giveBack(link, config.id);
                            fail(-3, "");
                        } else {
                            detail.status = 1;
                        }
                    }
                } else if (!registerGroup(group.get())) {
                    fail(-3, "");
                } else {
                    detail.status = 1;
                }
            }
        }
    } catch (const std::exception&) {
        getLogger()->e(logTag, "createGroup/failed configuration");
        // A failure report must not carry the success value 1. A failure code that was already set
        // is kept.
        detail.status = detail.status == 1 ? 0 : detail.status;
        // The pointers are compared because the id may belong to another group, which must stay
        // registered when this attempt fails.
        if (group && getGroup(detail.id) == group.get()) {
            // Entered before the exception: take it out again so nothing of it remains.
            groups.erase(detail.id);
            presenceGroupIds.erase(detail.id);
        }
        if (group) {
            // A link it was given is counted for it; nobody will delete it to give that back.
            std::vector<IRelayLink*> links;
            group->getLeafs(links);
            for (IRelayLink* link : links)
                unicastLinks.giveBack(link, group->getId());
        }
        // This function's reference is dropped before the callback, so it does not hold the failed
        // group while host code runs.
        group.reset();
        if (groupSink != nullptr)
            groupSink->onGroupCreateFailed(detail.id.c_str(),
                                           ConfigurationObjects::buildGroupCreationDetailJson(detail).c_str());
        return;
    }

    // The host hears of the group before presence and the bridge targets are updated for it.
    if (detail.status == 1) {
        getLogger()->d(logTag, "createGroup/created group '%s'", detail.id.c_str());
        if (groupSink != nullptr)
            groupSink->onGroupCreated(detail.id.c_str(),
                                      ConfigurationObjects::buildGroupCreationDetailJson(detail).c_str());
        updatePresenceForGroup(detail.id.c_str());
        rebuildBridgeTargets();
        return;
    }
    getLogger()->e(logTag, "createGroup/failed configuration: %s", reason.c_str());
    group.reset();
    if (groupSink != nullptr)
        groupSink->onGroupCreateFailed(detail.id.c_str(),
                                       ConfigurationObjects::buildGroupCreationDetailJson(detail).c_str());
}

// An empty device name gives a plain UDP socket connection; any other name is looked up among the
// registered network devices, ignoring case. The result is a newly allocated object, or null when
// no device has that name.
IDatagramSocketConnection* Engine::createDatagramConnection(const std::string& deviceName, const std::string& idText,
                                                            int queueItemKind, IPacketReceiver* receiver,
                                                            uint64_t context)
{
    if (deviceName.empty())
        return new UdpSocketConnection(idText.c_str(), queueItemKind, receiver, context);
    // Held until the function returns, so the registry cannot change under the search or while the
    // AppTransport is constructed from the entry found.
    std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
    for (const auto& registered : networkDevices) {
        const RegistryNetworkDevice& entry = *registered.second;
        if (!sameTextIgnoringCase(entry.descriptor.name, deviceName))
            continue;
        return new AppTransport(idText.c_str(), queueItemKind, receiver, context, entry.device);
    }
    return nullptr; // the group says which device it did not find
}
