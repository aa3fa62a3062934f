/*
 * Sets up the sending state of one stream: where its RTP counters start and which talker header it
 * carries. prepareMixedStreamHeader gathers the optional fields and their flags first, then has
 * HeaderExtensions lay them out in headerBody, so the flags and the bytes must be decided
 * together.
 */
#include "engine/groups/TransmissionEntry.hpp"

#include <algorithm>
#include <cstring>

#include "shared/memory/ReferencedBuffer.hpp"

TransmissionEntry::~TransmissionEntry()
{
    dropQueuedHeaders();
}

void TransmissionEntry::dropQueuedHeaders()
{
    headerQueue.clear();
}

void TransmissionEntry::resetRtpState(std::uint32_t randomSsrc, std::uint32_t randomTimestamp,
                                      std::uint16_t randomSequence, const ConfigurationObjects::RtpProfile& profile)
{
    // Unsigned arithmetic: the sums wrap like the RTP fields, whatever the profile holds.
    ssrc = randomSsrc;
    // The factor 8 is the samples per millisecond at 8 kHz: a late range of 5000 ms moves the
    // start 40001 ticks on.
    rtpTimestamp = randomTimestamp + 8u * static_cast<std::uint32_t>(profile.latePacketTimestampRangeMs) + 1u;
    sequence =
        static_cast<std::uint16_t>(randomSequence + static_cast<std::uint32_t>(profile.latePacketSequenceRange) + 1u);
    firstPacketMark = 1;
}

void TransmissionEntry::prepareMixedStreamHeader(const ConfigurationObjects::AdvancedTxParams& mixedParams,
                                                 const unsigned char engineNodeId[HeaderExtensions::nodeIdLength])
{
    params = mixedParams;
    std::uint16_t flags = mixedParams.flags;
    extensionFlags = 0;
    std::memset(alias, 0, sizeof alias);
    std::memset(nodeId, 0, sizeof nodeId);

    if (mixedParams.includeNodeId) {
        extensionFlags |= HeaderExtensions::hasNodeId;
        // Without a node id the field is still announced and goes out as zeros.
        if (engineNodeId != nullptr)
            std::memcpy(nodeId, engineNodeId, sizeof nodeId);
    }
    if (mixedParams.txId != 0)
        extensionFlags |= HeaderExtensions::hasTxId;
    if (mixedParams.aliasSpecializer != 0)
        extensionFlags |= HeaderExtensions::hasAlias;
    if (!mixedParams.alias.empty()) {
        extensionFlags |= HeaderExtensions::hasAlias;
        const bool withSpecializer = mixedParams.receiverRxMuteForAliasSpecializer;
        if (withSpecializer)
            flags |= HeaderExtensions::flagRxMuteSpc;
        HeaderExtensions::prepareAlias(mixedParams.alias.c_str(), withSpecializer, mixedParams.aliasSpecializer, alias);
    }

    // Bytes behind headerLength stay zero, so they can serve as padding when the body is rounded
    // up to whole 32-bit words.
    std::memset(headerBody, 0, sizeof headerBody);
    // The sub-channel tag is passed as 0 and not written, since its flag is not set above.
    headerLength = HeaderExtensions::buildEngineHeaderExtension(flags, mixedParams.priority, extensionFlags, headerBody,
                                                                alias, nodeId, 0, mixedParams.txId);
}
