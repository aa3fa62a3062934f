/*
 * Tracks the talker on one inbound source, packet by packet. apply() merges a packet's header into
 * current, moves txEnded through end and restart, and reports the differences in Changes. Audio
 * that arrives after an end is judged by its distance from endSequence: it either begins a new
 * transmission or is late. wouldRestart() predicts that outcome without changing state, so the two
 * must follow the same conditions. Alias changes made outside apply() wait in aliasChangedMark
 * until generateAlias() reports them.
 */
#include "engine/inbound/InboundTalkerState.hpp"

#include "engine/inbound/ReorderStage.hpp"

#include <cstdio>
#include <cstring>

using HeaderExtensions::aliasLength;
using HeaderExtensions::flagEnd;
using HeaderExtensions::flagStart;

// Leaves manufactured, aliasChangedMark and the end-of-transmission fields alone; callers that
// need those reset do it themselves.
void InboundTalkerState::clear()
{
    current = HeaderExtensions::TalkerHeader{};
    // Blank means spaces here, the same padding setAliasFromCname() uses, so an all-space header
    // alias compares equal and reports no change.
    std::memset(current.alias, ' ', aliasLength);
    type = 0;
}

// Changes already noted in out for this packet stay set; only txEnded and restarted are written.
void InboundTalkerState::restart(Changes& out)
{
    txEnded = false;
    out.txEnded = false;
    out.restarted = true;
    clear();
}

void InboundTalkerState::apply(const HeaderExtensions::TalkerHeader* header, std::uint16_t sequence, bool hasPayload,
                               Changes& out)
{
    out = Changes{};
    out.txEnded = txEnded;
    if (header != nullptr && header->valid) {
        // Only a change of flags signals something, so a repeated trailer with the same flags
        // neither signals a second end nor moves endSequence.
        if (header->flags != current.flags) {
            current.flags = header->flags;
            if (header->flags & flagStart) {
                // A start signal by itself leaves txEnded as it is; after an end, it is the audio
                // check further down that restarts.
                out.startSignalled = true;
            } else if (header->flags & flagEnd) {
                out.endSignalled = true;
                txEnded = true;
                out.txEnded = true;
                endSequence = sequence;
                endCarriedAudio = hasPayload;
            } else if (txEnded) {
                // This clears current first, so the comparisons that follow run against an empty
                // talker and fill it again from this header.
                restart(out);
            }
            out.flagsChanged = true;
        }
        type = 1;
        if (header->priority != current.priority) {
            current.priority = header->priority;
            out.priorityChanged = true;
        }
        // A header without alias text keeps the alias given to the talker: replacing it would
        // report an alias change, and manufacture another, on every packet.
        const bool keepManufactured = manufactured != manufacturedNone && isBlank(header->alias);
        // The specializer counts as part of the alias: a difference in it alone also sets
        // aliasChanged.
        if (!keepManufactured
            && (std::memcmp(header->alias, current.alias, aliasLength) != 0
                || header->hasSpecializer != current.hasSpecializer || header->specializer != current.specializer)) {
            manufactured = manufacturedNone;
            std::memcpy(current.alias, header->alias, aliasLength);
            current.hasSpecializer = header->hasSpecializer;
            current.specializer = header->specializer;
            out.aliasChanged = true;
        }
        current.extensionFlags = header->extensionFlags;
        current.subChannelTag = header->subChannelTag;
        // Without the hasNodeId flag the header's node id is not looked at, and the last one
        // learnt stays.
        if ((header->extensionFlags & HeaderExtensions::hasNodeId)
            && std::memcmp(header->nodeId, current.nodeId, sizeof current.nodeId) != 0) {
            std::memcpy(current.nodeId, header->nodeId, sizeof current.nodeId);
            out.nodeIdChanged = true;
        }
        if (header->txId != current.txId) {
            current.txId = header->txId;
            out.txIdChanged = true;
        }
    }
    // Senders that put a header only on their trailers never change flags when they talk again:
    // their audio after the end signal is a new transmission, audio from before it a straggler.
    const bool endFlagged = header != nullptr && header->valid && (header->flags & flagEnd) != 0;
    // endSignalled excludes the packet that has just ended the transmission, whose own payload
    // would otherwise be judged against its own sequence number.
    if (txEnded && !out.endSignalled && hasPayload && !endFlagged) {
        const AudioAfterEnd audio = judgeAudioAfterEnd(sequence);
        if (audio != AudioAfterEnd::late) {
            out.restartedBeyondWindow = audio == AudioAfterEnd::restartsBeyondWindow;
            // restart() wipes current and type, so both are saved first; without a valid header
            // they stay wiped and the new talker begins unknown.
            const HeaderExtensions::TalkerHeader kept = current;
            const int keptType = type;
            restart(out);
            if (header != nullptr && header->valid) {
                // What this packet's header said still describes the new transmission.
                current = kept;
                current.flags = header->flags;
                type = keptType;
            }
        } else {
            out.lateAfterEnd = true;
        }
    }
}

InboundTalkerState::AudioAfterEnd InboundTalkerState::judgeAudioAfterEnd(std::uint16_t sequence) const
{
    // Only audio within the window the reorder stage allows for can have been sent before the
    // end; the end packet's own sequence number is late only when that packet carried audio.
    const int distance = static_cast<std::int16_t>(sequence - endSequence);
    // The signed 16-bit distance survives wrap-around: with endSequence 10, sequence 65530 gives
    // -16, which is late. At -64 audio is still late, at -65 it restarts. kHistory is unsigned, so
    // it is cast before being negated.
    if (distance < -static_cast<int>(ReorderStage::kHistory))
        return AudioAfterEnd::restartsBeyondWindow;
    if (distance > 0 || (distance == 0 && !endCarriedAudio))
        return AudioAfterEnd::restarts;
    return AudioAfterEnd::late;
}

bool InboundTalkerState::wouldRestart(const HeaderExtensions::TalkerHeader* header, std::uint16_t sequence,
                                      bool hasPayload) const
{
    if (!txEnded)
        return false;
    const bool valid = header != nullptr && header->valid;
    // Mirrors the flag branches of apply(): a change to neither start nor end restarts, a change
    // to end does not. A change to start falls through to the audio test.
    if (valid && header->flags != current.flags && (header->flags & flagStart) == 0)
        return (header->flags & flagEnd) == 0;
    const bool endFlagged = valid && (header->flags & flagEnd) != 0;
    return hasPayload && !endFlagged && judgeAudioAfterEnd(sequence) != AudioAfterEnd::late;
}

void InboundTalkerState::applyPriorityOverride(std::uint32_t priorityOverride, Changes& out)
{
    const auto priority = static_cast<std::uint8_t>(priorityOverride & 0xff);
    // The test for 0 uses the full value, the comparison the low byte: 300 gives priority 44, and
    // 256 gives priority 0.
    if (priorityOverride > 0 && current.priority != priority) {
        current.priority = priority;
        out.priorityChanged = true;
    }
}

bool InboundTalkerState::isBlank(const char* alias)
{
    // A zero first byte means no text; a zero later on counts as text, as anything but a space
    // does.
    if (alias[0] == '\0') {
        return true;
    }
    for (std::size_t i = 0; i < aliasLength; ++i) {
        const char c = alias[i];
        if (c != ' ') {
            return false;
        }
    }
    return true;
}

void InboundTalkerState::generateAlias(std::uint32_t policy, const char* anonymousAlias, std::uint32_t ssrc,
                                       Changes& out)
{
    if (isBlank(current.alias)) {
        if (policy == 0 && anonymousAlias != nullptr && anonymousAlias[0] != '\0') {
            std::memcpy(current.alias, anonymousAlias, aliasLength);
            manufactured = manufacturedAnonymous;
            aliasChangedMark = true;
        } else if (policy == 1) {
            char text[aliasLength + 1];
            // Four letters and 12 digits fill the 16 alias bytes exactly: 0x1234ABCD becomes
            // "SSRC00001234ABCD". The extra byte in text takes the terminator, which is not
            // copied.
            std::snprintf(text, sizeof text, "SSRC%012X", ssrc);
            std::memcpy(current.alias, text, aliasLength);
            manufactured = manufacturedSsrc;
            aliasChangedMark = true;
        }
    }
    // The mark may also come from an earlier setAliasFromCname(), so it is checked even when the
    // alias was not blank.
    if (aliasChangedMark) {
        aliasChangedMark = false;
        out.aliasChanged = true;
    }
}

void InboundTalkerState::setAliasFromCname(const char* text, std::size_t length)
{
    std::memset(current.alias, ' ', aliasLength);
    manufactured = manufacturedNone;
    if (text != nullptr) {
        std::memcpy(current.alias, text, length < aliasLength ? length : aliasLength);
    }
    aliasChangedMark = true;
}

// Unlike restart(), reports nothing and also forgets that the alias was manufactured.
void InboundTalkerState::resurrect()
{
    clear();
    txEnded = false;
    manufactured = manufacturedNone;
}
