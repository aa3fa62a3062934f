// Group configuration at creation, media crypto set-up and packet capture.
#include "engine/groups/Group.hpp"

#include <algorithm>

#include "engine/audio/AudioInput.hpp"
#include "engine/audio/AudioOutput.hpp"
#include "engine/codecs/RtpPayloadManager.hpp"
#include "engine/groups/IGroupHost.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "engine/timeline/Timeline.hpp"
#include "shared/config/GroupIdCheck.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/net/PCapper.hpp"
#include "shared/system/FileUtils.hpp"
#include "shared/text/DirectoryName.hpp"

namespace {
constexpr const char* logTag = "Group";
}

bool Group::configure(const ConfigurationObjects::Group& configuration, int32_t& status)
{
    status = 0;
    if (dropAllIncomingPackets)
        getLogger()->w(logTag, "------------->_dropAllIncomingPackets has been set to true, all incoming packets will "
                               "be dropped");
    // The configuration first: the new stream's RTP state starts past the late-packet window of
    // the group's own profile, not the default one.
    config = configuration;
    initializeTransmitterRtpState(txEntry);
    // Own packets looped back by the network are recognised by this SSRC.
    ownTx.ssrc = txEntry.ssrc;
    presenceDescriptor.identity = host->getIdentity();
    prepareReceiveSettings();
    const auto& policy = host->getPolicy();

    if (config.appTransport.enabled && config.appTransport.id.empty()) {
        getLogger()->e(logTag, "configure: app transport id '%s' is not valid", config.appTransport.id.c_str());
        status = -11;
        return false;
    }
    if (!setupCrypto()) {
        status = -6;
        return false;
    }
    if (config.txAudio.noHdrExt)
        config.txAudio.initialHeaderBurst = 0;

    if (isAudioGroup()) {
        const int32_t encoderKey = config.txAudio.resolvedEncoder;
        // Before the mixing encoder is made, so that bridged audio is cut like the group's own.
        if (config.txAudio.enabled && encoderKey != 0
            && (config.txAudio.framingMs < 10 || config.txAudio.framingMs % 10 != 0))
            config.txAudio.framingMs = 10;

        initializeTransmitterRtpState(bridgingMixingEntry);
        if (config.bridgeTargetOutputDetail.mode == bomMixedStream)
            bridgingMixingEntry.prepareMixedStreamHeader(config.bridgeTargetOutputDetail.mixedStreamTxParams,
                                                         host->getNodeIdBytes());
        // A group that names no codec (receive only) has nothing to mix with; it still receives,
        // and mixed bridge output to it is refused when it is asked for.
        if (encoderKey != 0) {
            bridgingMixingEntry.encoder = host->getRtpPayloadManager()->createEncoder(encoderKey, config.txAudio.dtx);
            if (!bridgingMixingEntry.encoder && config.bridgeTargetOutputDetail.mode == bomMixedStream) {
                getLogger()->e(logTag, "queueToTransmitter: cannot create encoder");
                return false;
            }
            if (!bridgingMixingEntry.encoder) {
                // Only mixed bridge output needs it; a group on a codec this build cannot encode
                // still receives and records (its own transmissions fail when they begin).
                getLogger()->w(logTag, "{%p} configure: no bridge mixing encoder for codec key %d",
                               static_cast<void*>(this), static_cast<int>(encoderKey));
            } else if (!initializeBridgeTxTiming(bridgingMixingEntry.encoder.get())) {
                getLogger()->e(logTag, "configure: cannot start bridge mixing encoder");
                bridgingMixingEntry.encoder.reset();
                return false;
            } else {
                // Proven to start and its timing taken; until bridged audio comes to be mixed, the
                // codec's own state (tens of kilobytes for Opus) is not kept by an idle group.
                bridgingMixingEntry.encoder->stop();
            }
        }

        // A microphone that cannot be made is tolerated (the group cannot transmit), a speaker is not.
        const bool audioOn = config.audio.enabled && policy.audio.enabled;
        if (audioOn && config.txAudio.enabled && encoderKey != 0 && config.audio.inputId >= 0) {
            audioInput = RefPtr<AudioInput>(host->createAudioInput(config.audio.inputId));
            audioInputUseHeld = bool(audioInput);
            if (!audioInput)
                getLogger()->e(logTag, "configure: cannot create an input instance for device %d",
                               config.audio.inputId);
        }
        if (audioOn && config.audio.outputId >= 0) {
            audioOutput = RefPtr<AudioOutput>(host->createAudioOutput(config.audio.outputId));
            if (!audioOutput) {
                getLogger()->e(logTag, "configure: cannot create an output instance for device %d",
                               config.audio.outputId);
                status = -8;
                // The microphone made above goes back now, not whenever the refused group is freed.
                releaseAudioDevices();
                return false;
            }
        }
    }

    if (config.timeline.enabled) {
        // The engine hands the timeline over with a reference of its own.
        timeline = RefPtr<Timeline>::adopt(host->getGroupTimeline(id, config.name));
        if (!timeline)
            getLogger()->w(logTag, "configure: timeline recording enabled but no timeline object available (likely "
                                   "disabled in engine policy)");
    }

    if (config.enableMulticastFailover && policy.networking.preventMulticastFailover) {
        getLogger()->w(logTag, "configure: multicast failover disabled due to engine policy "
                               "preventMulticastFailover setting");
        config.enableMulticastFailover = false;
    }
    return true;
}

void Group::initializeTransmitterRtpState(TransmissionEntry& entry)
{
    entry.resetRtpState(Crypto::randomUint32(), Crypto::randomUint32(), Crypto::randomUint16(), config.rtpProfile);
}

bool Group::initializeBridgeTxTiming(IEncoder* encoder)
{
    if (encoder == nullptr)
        return false;
    const auto clampTo16 = [](int32_t value) { return static_cast<uint16_t>(std::clamp(value, 0, 0xFFFF)); };
    encoder->setFramingMs(clampTo16(config.txAudio.framingMs));
    encoder->setBlockCount(clampTo16(config.txAudio.blockCount));
    // Bridged audio reaches every bridge encoder as 8 kHz mono, whatever the engine's own format:
    // the encoder converts from that, not from the internal format it was made for.
    encoder->setSamplingRate(bridgeSamplingRate);
    encoder->setChannels(1);
    encoder->setInternalFormat(bridgeSamplingRate, 1);
    if (!encoder->start())
        return false;
    // The pending audio area is made again by the first bridged frame; an idle group keeps none.
    encoder->pushSamples(nullptr, 0, 0);

    if (txTiming.bridgeTimingInitialised)
        return true;
    txTiming.bridgeTimingInitialised = true;
    double periodMs = encoder->getSmoothingTxMs();
    if (periodMs <= 0)
        periodMs = config.txAudio.framingMs;
    if (periodMs <= 0)
        periodMs = 60;
    txTiming.smoothingTxMs = periodMs;
    txTiming.bridgePcmSamplesNeeded = std::max<size_t>(1, static_cast<size_t>(periodMs * bridgeSamplingRate / 1000));
    if (!txTiming.txInfoProvided) {
        txTiming.txPayloadType = config.txAudio.customRtpPayloadType != -1
                                     ? static_cast<uint16_t>(config.txAudio.customRtpPayloadType)
                                     : encoder->rtpPayloadType;
        txTiming.txTsMultiplier = encoder->getRtpTsMultiplier();
        txTiming.txFramingSize = encoder->getFramingMs();
        txTiming.txBlockCount = encoder->getBlockCount();
    }
    getLogger()->d(logTag, "{%p} initializeBridgeTxTiming: smoothingTxMs=%f, bridgePcmSamplesNeededForTransmission=%zu",
                   static_cast<void*>(this), txTiming.smoothingTxMs, txTiming.bridgePcmSamplesNeeded);
    return true;
}

bool Group::reconfigure(const ConfigurationObjects::Group& next, int32_t& status)
{
    // Only the audio devices change; the rest of the configuration stays as created.
    status = 0;
    const auto refuse = [&](int32_t code, const char* reason) {
        getLogger()->e(logTag, "%s", reason);
        status = code;
        return false;
    };
    const bool audioAllowed = config.audio.enabled && host->getPolicy().audio.enabled;

    // Each new device holds the use its create gave until it is installed or given back.
    AudioInput* newInput = nullptr;
    const auto giveBackNewInput = [&] {
        host->releaseAudioInput(newInput);
        newInput = nullptr;
    };
    if (next.txAudio.enabled && next.audio.inputId >= 0) {
        if (!isAudioGroup())
            return refuse(-9, "reconfigure: cannot change audio device for a non-audio group");
        if (!audioAllowed)
            return refuse(-8, "reconfigure: cannot change audio device due to audio enablement");
        if (transmitting)
            return refuse(-7, "reconfigure: cannot change input device while transmitting");
        newInput = host->createAudioInput(next.audio.inputId);
        // Tolerated: the old microphone, if any, stays.
        if (newInput == nullptr)
            getLogger()->e(logTag, "reconfigure: cannot create an input instance for device %d", next.audio.inputId);
    }
    AudioOutput* newOutput = nullptr;
    if (next.audio.outputId >= 0) {
        // Refused only when no new microphone was made: the same checks passed for it.
        if (!isAudioGroup())
            return refuse(-9, "reconfigure: cannot change audio device for a non-audio group");
        if (!audioAllowed)
            return refuse(-8, "reconfigure: cannot change audio device due to audio enablement");
        newOutput = host->createAudioOutput(next.audio.outputId);
        if (newOutput == nullptr) {
            getLogger()->e(logTag, "reconfigure: cannot create an output instance for device %d", next.audio.outputId);
            giveBackNewInput();
            status = -5;
            return false;
        }
    }

    if (newInput != nullptr) {
        RefPtr<AudioInput> held(newInput);
        if (audioInput && audioInputUseHeld)
            host->releaseAudioInput(audioInput.get());
        audioInput = std::move(held);
        audioInputUseHeld = true;
    }
    if (newOutput != nullptr) {
        RefPtr<AudioOutput> held(newOutput);
        if (audioOutput) {
            removeActiveSourcesFromSpeaker();
            host->releaseAudioOutput(audioOutput.get());
        }
        audioOutput = std::move(held);
        // The talkers already heard move to the new speaker, and every source now queues for it.
        for (const auto& [ssrc, processor] : inboundProcessors) {
            (void)ssrc;
            processor->setQueueingEnabled(true);
            if (processor->isRxStartReported())
                audioOutput->addSource(processor.get());
        }
    }
    status = 1;
    return true;
}

bool Group::setupCrypto()
{
    const auto& identity = host->getPolicy().security.certificate;
    return crypto.setup(this, config.cryptoPassword, config.lbCrypto, identity.certificate, identity.key);
}

void Group::startPacketCapture()
{
    if (!config.rxCapture.enabled && !config.txCapture.enabled)
        return;
    // The creating task refused ids and prefixes that are not single path components.
    if (!ConfigurationObjects::isUsableGroupId(id)) {
        getLogger()->e(logTag, "{%p} no packet capture: group id cannot be used as a directory name",
                       static_cast<void*>(this));
        return;
    }
    if (host->getPolicy().dataDirectory.empty())
        return;
    std::string directory = host->getPolicy().dataDirectory + "/capture/" + id;
    Utils::resolveDirectory(directory, nullptr);
    if (directory.empty())
        return;
    const auto open = [&](const ConfigurationObjects::PacketCapturer& settings, const char* kind,
                          std::unique_ptr<PCapper>& capper) {
        if (!settings.enabled)
            return;
        if (!Utils::isUsableFileNamePrefix(settings.filePrefix)) {
            getLogger()->e(logTag, "cannot open %s packet capture file: prefix '%s' is not usable", kind,
                           settings.filePrefix.c_str());
            return;
        }
        const std::string file = directory + "/" + settings.filePrefix + kind + ".pcap";
        capper = std::make_unique<PCapper>();
        if (capper->start(file, true, settings.maxMb)) {
            getLogger()->i(logTag, "{%p} capturing %s to '%s'", static_cast<void*>(this), kind, file.c_str());
        } else {
            getLogger()->e(logTag, "cannot open %s packet capture file '%s'", kind, file.c_str());
            capper->close();
            capper.reset();
        }
    };
    {
        std::lock_guard<std::mutex> lock(rxCaptureLock);
        open(config.rxCapture, "rx", rxCapture);
        rxCaptureOpen.store(rxCapture != nullptr);
    }
    open(config.txCapture, "tx", txCapture);
}

void Group::stopPacketCapture()
{
    std::lock_guard<std::mutex> lock(rxCaptureLock);
    rxCaptureOpen.store(false);
    for (auto* capper : {&rxCapture, &txCapture}) {
        if (*capper) {
            (*capper)->close();
            capper->reset();
        }
    }
}
