// Inbound sources of a group: the processor per remote SSRC, its expiry, zombies and talkers.
#include "engine/groups/Group.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/audio/AudioInput.hpp"
#include "engine/audio/AudioOutput.hpp"
#include "engine/groups/IGroupHost.hpp"
#include "engine/inbound/InboundAdmission.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "engine/relay/IRelayLink.hpp"
#include "engine/transport/IDatagramSocketConnection.hpp"
#include "engine/transport/ReceiveBacklog.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/Uuid.hpp"

namespace {
constexpr const char* logTag = "Group";
constexpr int64_t statsLogIntervalMs = 2000;

bool isTrimmedSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
} // namespace

void Group::InboundProcessorDeleter::operator()(InboundRtpProcessor* processor) const
{
    delete processor;
}

int64_t Group::nowMs() const
{
    return monotonicClock->nowMs();
}

void Group::setClockForTesting(IClock* value)
{
    monotonicClock = value != nullptr ? value : &SystemClock::instance();
    testEpochOffsetMs = value != nullptr ? Utils::getEpochMs() - value->nowMs() : 0;
}

int64_t Group::epochMsAt(int64_t atMs)
{
    // The moment lies that long before now on the wall clock too: a recording handled late still
    // says when its talk began and ended.
    if (monotonicClock != &SystemClock::instance())
        return atMs + testEpochOffsetMs;
    return Utils::getEpochMs() - std::max<int64_t>(0, nowMs() - atMs);
}

InboundRtpProcessor* Group::findInboundProcessor(uint32_t ssrc, bool refreshCache)
{
    if (lastInboundLookup != nullptr && lastInboundLookup->getSsrc() == ssrc)
        return lastInboundLookup;
    const auto found = inboundProcessors.find(ssrc);
    if (found == inboundProcessors.end())
        return nullptr;
    if (refreshCache)
        lastInboundLookup = found->second.get();
    return found->second.get();
}

InboundRtpProcessor* Group::createInboundRtpProcessor(uint32_t ssrc)
{
    InboundRtpProcessor* processor = nullptr;
    if (const auto stopped = zombieProcessors.find(ssrc); stopped != zombieProcessors.end()) {
        // Admission may release other stopped sources of this group: the zombie is looked up again.
        if (!admitReturningSource(*stopped->second, nowMs())) {
            host->countRtpProcessorAllocation(false);
            return nullptr;
        }
        const auto zombie = zombieProcessors.find(ssrc);
        getLogger()->d(logTag, "resurrected inbound zombie processor for %u", ssrc);
        auto owned = std::move(zombie->second);
        zombieProcessors.erase(zombie);
        owned->setZombieExpiryMs(0);
        owned->resurrect();
        processor = owned.get();
        inboundProcessors[ssrc] = std::move(owned);
    } else {
        const int64_t now = nowMs();
        if (!admitNewSource(ssrc, now)) {
            host->countRtpProcessorAllocation(false);
            return nullptr;
        }
        if (inboundProcessors.size() + zombieProcessors.size() >= maxLiveInboundProcessors && !evictZombieForNewSource()
            && !evictIdleSourceForNewSource(now)) {
            host->getInboundAdmission().giveBack(admissionShare);
            host->countRtpProcessorAllocation(false);
            // Spoofed sources arrive by the thousand, and over as many groups as a sender likes: one
            // line now and then for the whole process, with the refused sources' other lines.
            if (const char* note = host->getInboundAdmission().refusalLines.admit(now)) {
                getLogger()->w(logTag, "{%p} %s refused a processor for %u: all %zu sources are active%s",
                               static_cast<void*>(this), id.c_str(), ssrc, inboundProcessors.size(), note);
            }
            return nullptr;
        }
        host->countRtpProcessorAllocation(true);
        // Without a speaker nothing plays the queue out: a transmission must release at its end.
        getLogger()->d(logTag, "forced RTP profile mode to jmReleaseOnTxEnd for %u", ssrc);
        config.rtpProfile.mode = InboundRtpProcessor::modeReleaseOnTxEnd;
        getLogger()->d(logTag, "created inbound processor for %u", ssrc);
        std::unique_ptr<InboundRtpProcessor, InboundProcessorDeleter> owned(
            new InboundRtpProcessor(*this, ssrc, config.rtpProfile));
        owned->setAliasGenerationPolicy(static_cast<uint32_t>(config.inboundAliasGenerationPolicy));
        if (config.anonymousAlias.empty()) {
            owned->setAnonymousAlias(nullptr);
        } else {
            // The processor takes the 16-byte header form, not a C string.
            unsigned char anonymous[HeaderExtensions::aliasLength];
            HeaderExtensions::prepareAlias(config.anonymousAlias.c_str(), false, 0, anonymous);
            owned->setAnonymousAlias(reinterpret_cast<const char*>(anonymous));
        }
        if (timeline)
            owned->setTimeline(timeline.get(), config.timeline.maxAudioTimeMs);
        processor = owned.get();
        inboundProcessors[ssrc] = std::move(owned);
        host->getInboundAdmission().noteMade(admissionShare, *this, processor->admissionMark, ssrc);
    }
    // Queued audio is only wanted when something plays it out.
    processor->setQueueingEnabled(inboundQueueingWanted());
    startExpiredInboundsChecks();
    return processor;
}

bool Group::admitNewSource(uint32_t ssrc, int64_t now)
{
    InboundAdmission& admission = host->getInboundAdmission();
    InboundAdmission::Verdict verdict = admission.admit(admissionShare, *this, ssrc, now);
    // The per-group cap comes after the rate (the caller's), the process's live bound last: the
    // slot it frees is another group's stopped or surplus source.
    if (verdict == InboundAdmission::Verdict::admitted
        && !admission.makeRoom(admissionShare, InboundRtpProcessor::liveCount())) {
        admission.giveBack(admissionShare);
        verdict = InboundAdmission::Verdict::overLimit;
    }
    return verdict == InboundAdmission::Verdict::admitted || noteSourceRefused(ssrc, verdict, now);
}

bool Group::admitReturningSource(InboundRtpProcessor& processor, int64_t now)
{
    const InboundAdmission::Verdict verdict = host->getInboundAdmission().admitAgain(
        admissionShare, *this, processor.admissionMark, now, InboundRtpProcessor::liveCount());
    return verdict == InboundAdmission::Verdict::admitted || noteSourceRefused(processor.getSsrc(), verdict, now);
}

bool Group::noteSourceRefused(uint32_t ssrc, InboundAdmission::Verdict verdict, int64_t now)
{
    InboundAdmission& admission = host->getInboundAdmission();
    admissionShare.noteRefused(ssrc, now);
    // A source refused asks again with its next packet and is most often let in then, its first
    // packets kept: a warning for the process, not an error for each group.
    if (const char* note = admission.refusalLines.admit(now)) {
        getLogger()->w(logTag,
                       "{%p} %s refused a processor for %u: %s (%u live sources at most, %u for each of %u groups; "
                       "%u new a second)%s",
                       static_cast<void*>(this), id.c_str(), ssrc,
                       verdict == InboundAdmission::Verdict::overLimit ? "the process holds all the sources it may"
                                                                       : "too many new sources this second",
                       admission.getLimit(), admission.getGroupShare(), admission.getGroupsUsing(),
                       admission.getRatePerSecond(), note);
    }
    return false;
}

bool Group::releaseStoppedSource(uint32_t ssrc)
{
    const auto zombie = zombieProcessors.find(ssrc);
    if (zombie != zombieProcessors.end()) {
        getLogger()->d(logTag, "{%p} released stopped inbound processor for %u for another source",
                       static_cast<void*>(this), ssrc);
        zombieProcessors.erase(zombie);
        return true;
    }
    InboundRtpProcessor* processor = findInboundProcessor(ssrc, false);
    if (processor == nullptr || !processor->isTxEnded())
        return false;
    getLogger()->d(logTag, "{%p} released ended inbound processor for %u for another source", static_cast<void*>(this),
                   ssrc);
    // Its recording ends as an expiry would end it.
    cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(processor);
    zombieProcessors.erase(ssrc);
    return true;
}

bool Group::releaseNewestSource()
{
    InboundRtpProcessor* newest = nullptr;
    for (const InboundProcessorMap* map : {&zombieProcessors, &inboundProcessors}) {
        for (const auto& [ssrc, processor] : *map) {
            if (newest == nullptr || processor->admissionMark.madeOrder > newest->admissionMark.madeOrder)
                newest = processor.get();
        }
        // A stopped source goes before any that talks.
        if (newest != nullptr)
            break;
    }
    if (newest == nullptr)
        return false;
    const uint32_t ssrc = newest->getSsrc();
    getLogger()->d(logTag, "{%p} %s gave up its newest inbound processor for %u to a group under its share",
                   static_cast<void*>(this), id.c_str(), ssrc);
    cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(newest);
    zombieProcessors.erase(ssrc);
    return true;
}

bool Group::evictZombieForNewSource()
{
    if (zombieProcessors.empty())
        return false;
    auto nearest = zombieProcessors.begin();
    for (auto it = zombieProcessors.begin(); it != zombieProcessors.end(); ++it) {
        if (it->second->getZombieExpiryMs() < nearest->second->getZombieExpiryMs())
            nearest = it;
    }
    getLogger()->d(logTag, "{%p} removed zombie inbound processor for %u to make room", static_cast<void*>(this),
                   nearest->first);
    zombieProcessors.erase(nearest);
    return true;
}

bool Group::evictIdleSourceForNewSource(int64_t now)
{
    InboundRtpProcessor* idlest = nullptr;
    for (const auto& [ssrc, processor] : inboundProcessors) {
        if (idlest == nullptr || processor->getLastPacketMs() < idlest->getLastPacketMs())
            idlest = processor.get();
    }
    // Idle by when its datagrams arrived, not by when the queue got to them: one whose packets
    // still wait behind a backlog is not idle.
    if (idlest == nullptr || inboundsHeardUpTo(now) - idlest->getLastPacketMs() <= inboundEvictionGraceMs)
        return false;
    const uint32_t ssrc = idlest->getSsrc();
    getLogger()->d(logTag, "{%p} removed idle inbound processor for %u to make room", static_cast<void*>(this), ssrc);
    // Its transmission ends as an expiry would end it; a zombie would not free the slot.
    cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(idlest);
    zombieProcessors.erase(ssrc);
    return true;
}

void Group::cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* processor)
{
    if (zombifyInboundRtpProcessor(processor))
        afterInboundsLeft();
}

bool Group::zombifyInboundRtpProcessor(InboundRtpProcessor* processor)
{
    if (processor == nullptr)
        return false;
    getLogger()->d(logTag, "cleanupInboundRtpProcessorAndStopSpeakerIfNecessary for %u {%p} audio=%p",
                   processor->getSsrc(), static_cast<void*>(processor), static_cast<void*>(audioOutput.get()));
    const auto found = inboundProcessors.find(processor->getSsrc());
    if (found == inboundProcessors.end() || found->second.get() != processor)
        return false;
    processor->setRxStartReported(false);
    if (audioOutput)
        audioOutput->removeSource(processor);
    if (lastInboundLookup == processor)
        lastInboundLookup = nullptr;
    auto owned = std::move(found->second);
    inboundProcessors.erase(found);
    processor->setSpecializerMuted(false);

    const uint32_t ssrc = processor->getSsrc();
    getLogger()->d(logTag, "zombified inbound processor for %u", ssrc);
    processor->setZombieExpiryMs(nowMs() + config.rtpProfile.zombieLifetimeMs);
    processor->onTransitionedToZombieState();
    host->getInboundAdmission().noteStopped(processor->admissionMark);
    zombieProcessors[ssrc] = std::move(owned);
    return true;
}

void Group::afterInboundsLeft()
{
    // The last source leaving by expiry is when a recorder's reception ends.
    checkRxEnded();
    updateTalkers();
    setInboundsSilenceBasedOnPriority();
}

void Group::removeExpiredZombieInboundRtpProcessors(int64_t nowMs)
{
    for (auto it = zombieProcessors.begin(); it != zombieProcessors.end();) {
        if (nowMs == 0 || nowMs >= it->second->getZombieExpiryMs()) {
            getLogger()->d(logTag, "removed zombie inbound processor for %u", it->first);
            it = zombieProcessors.erase(it);
        } else {
            ++it;
        }
    }
}

void Group::destroyAllInboundProcessors()
{
    stopExpiredInboundsChecks();
    lastInboundLookup = nullptr;
    removeActiveSourcesFromSpeaker();
    // What each recorded is saved before it goes; the reorder stage gives up what it held.
    for (auto& [ssrc, processor] : inboundProcessors)
        processor->endTimelineEvent();
    inboundProcessors.clear();
    removeExpiredZombieInboundRtpProcessors(0);
    probation.clear();
    lastTalkersJson.clear();
}

void Group::notifyInboundRtpProcessorDrained(uint32_t ssrc)
{
    if (host->getPolicy().internals.enableLazySpeakerClosure) {
        getLogger()->d(logTag, "ignoring notifyInboundRtpProcessorDrained for ssrc %u due to enableLazySpeakerClosure",
                       ssrc);
        return;
    }
    InboundRtpProcessor* processor = findInboundProcessor(ssrc, false);
    if (processor == nullptr)
        return;
    // The notice was posted from the speaker's thread: the talker may have started again since.
    if (!processor->isTxEnded() || processor->getSamplesInQueue() != 0)
        return;
    cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(processor);
}

void Group::setInboundsSilenceBasedOnPriority()
{
    uint8_t highest = 0;
    for (const auto& [ssrc, processor] : inboundProcessors)
        highest = std::max(highest, processor->getTxPriority());
    size_t silenced = 0;
    for (const auto& [ssrc, processor] : inboundProcessors) {
        const bool silence = processor->getTxPriority() < highest;
        processor->setSilenced(silence);
        silenced += silence ? 1 : 0;
    }
    getLogger()->d(
        logTag, "{%p} %s setInboundsSilenceBasedOnPriority processed %zu inbounds, %zu silenced, %zu unsilenced",
        static_cast<void*>(this), id.c_str(), inboundProcessors.size(), silenced, inboundProcessors.size() - silenced);
}

std::optional<ConfigurationObjects::GroupTalkers> Group::getTalkers() const
{
    std::optional<ConfigurationObjects::GroupTalkers> talkers;
    for (const auto& [ssrc, processor] : inboundProcessors) {
        if (processor->isTxEnded())
            continue;
        ConfigurationObjects::TalkerInformation talker;
        // A specializer follows the alias text after a zero byte: the text ends there.
        const char* alias = processor->getAlias();
        size_t end = 0;
        while (end < HeaderExtensions::aliasLength && alias[end] != '\0')
            ++end;
        size_t begin = 0;
        while (begin < end && isTrimmedSpace(alias[begin]))
            ++begin;
        while (end > begin && isTrimmedSpace(alias[end - 1]))
            --end;
        talker.alias.assign(alias + begin, end - begin);
        if (!Utils::uuidIsNull(processor->getNodeId()))
            Utils::uuidToString(processor->getNodeId(), talker.nodeId);
        talker.rxFlags = processor->getRxFlags();
        talker.txPriority = processor->getTxPriority();
        talker.txId = processor->getTxId();
        talker.aliasSpecializer = processor->getAliasSpecializer();
        talker.rxMuted = processor->isSpecializerMuted();
        talker.ssrc = ssrc;
        const uint32_t manufactured = processor->getManufacturedAliasType();
        if (manufactured > 2)
            getLogger()->e(logTag, "INTERNAL ERROR: unknown manufactured alias type %d",
                           static_cast<int>(manufactured));
        talker.manufacturedAliasType = static_cast<int32_t>(manufactured);
        if (!talkers)
            talkers.emplace();
        talkers->list.push_back(std::move(talker));
    }
    return talkers;
}

void Group::updateTalkers()
{
    const auto talkers = getTalkers();
    if (talkers) {
        std::string json = talkers->serialize();
        if (json != lastTalkersJson) {
            lastTalkersJson = std::move(json);
            notifications.onGroupRxSpeakersChanged(id.c_str(), lastTalkersJson.c_str(), nullptr);
        }
    } else if (!lastTalkersJson.empty()) {
        lastTalkersJson.clear();
        notifications.onGroupRxSpeakersChanged(id.c_str(), nullptr, nullptr);
    }
}

void Group::startExpiredInboundsChecks()
{
    const int32_t interval = host->getPolicy().internals.rtpExpirationCheckIntervalMs;
    host->getInboundExpirySchedule().enter(expiryLink, static_cast<uint64_t>(std::max<int32_t>(1, interval)));
}

void Group::stopExpiredInboundsChecks()
{
    host->getInboundExpirySchedule().leave(expiryLink);
}

int64_t Group::inboundsHeardUpTo(int64_t now) const
{
    // Upstream first: a datagram the readers hand on after their look is in the backlog by the
    // time it is looked at, and one handled meanwhile needs no floor.
    int64_t upTo = now;
    for (const IDatagramSocketConnection* connection :
         {mainConnection, rtcpPresenceConnection, priorityTranslationConnection}) {
        if (connection != nullptr)
            upTo = std::min(upTo, now - connection->receiveLagMs());
    }
    const ReceiveBacklog& backlog = host->getReceiveBacklog();
    upTo = std::min(upTo, backlog.caughtUpTo(now));
    for (const ReceiveBacklog::ReadHold& hold : readHolds)
        upTo = hold.heardUpTo(backlog, upTo);
    for (const RelayLinkEntry& entry : relayLinks)
        upTo = entry.link->heardUpTo(upTo);
    return upTo;
}

void Group::checkForExpiredInboundsTask()
{
    const int64_t now = nowMs();
    // Silence is judged by the time up to which what arrived for the group has been handled:
    // datagrams waiting behind a backlog of a queue, in sockets a reader put off or behind a
    // reader that has not got round to them are no silence; other groups' are none of its business.
    const int64_t heardUpTo = inboundsHeardUpTo(now);
    const bool logStats = host->getPolicy().networking.logRtpJitterBufferStats;
    std::vector<InboundRtpProcessor*> expired;
    for (const auto& [ssrc, processor] : inboundProcessors) {
        if (processor->isExpired(heardUpTo)) {
            expired.push_back(processor.get());
        } else if (logStats && now - lastStatsLogMs > statsLogIntervalMs) {
            lastStatsLogMs = now;
            processor->logStats();
        }
    }
    if (!expired.empty()) {
        getLogger()->d(logTag, "{%p} %s cleanup starting", static_cast<void*>(this), config.name.c_str());
        // Each of the steps after a source leaves walks every source still active: taken once for
        // the pass, not once per source, a crowd falling silent together costs a walk, not a walk
        // each (250 sources of one group held the queue for seconds under the sanitizers).
        size_t zombified = 0;
        for (InboundRtpProcessor* processor : expired)
            zombified += zombifyInboundRtpProcessor(processor) ? 1 : 0;
        if (zombified != 0)
            afterInboundsLeft();
        getLogger()->d(logTag, "{%p} %s cleanup ended", static_cast<void*>(this), config.name.c_str());
    }
    host->getInboundAdmission().noteHeld(admissionShare, *this);
    if (inboundProcessors.empty())
        stopExpiredInboundsChecks();
}

void Group::removeActiveSourcesFromSpeaker()
{
    if (!audioOutput)
        return;
    for (const auto& [ssrc, processor] : inboundProcessors) {
        (void)ssrc;
        audioOutput->removeSource(processor.get());
    }
}

void Group::releaseAudioDevices()
{
    if (audioOutput) {
        removeActiveSourcesFromSpeaker();
        const RefPtr<AudioOutput> speaker = std::move(audioOutput);
        host->releaseAudioOutput(speaker.get());
    }
    if (audioInput) {
        const RefPtr<AudioInput> microphone = std::move(audioInput);
        if (std::exchange(audioInputUseHeld, false))
            host->releaseAudioInput(microphone.get());
    }
}
