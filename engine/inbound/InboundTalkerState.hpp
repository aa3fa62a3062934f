// Who is talking on one inbound source, as its talker headers have said so far, and how a new
// packet changes that: the flag transitions that start, end and restart a transmission, priority
// override, alias, node id and transmission id changes, and the alias given to a talker that sends
// none. Owned by the source's inbound processor and used under its mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/inbound/HeaderExtensions.hpp"

class InboundTalkerState {
public:
    // What one packet changed (the receive path reacts to each).
    struct Changes {
        bool flagsChanged = false;
        bool priorityChanged = false;
        bool aliasChanged = false;
        bool nodeIdChanged = false;
        bool txEnded = false; // the transmission is over (starts as the state before the packet)
        bool restarted = false;
        bool txIdChanged = false;
        bool startSignalled = false;
        bool endSignalled = false;
        // Audio from before the end signal arriving after it: the caller drops it as late.
        bool lateAfterEnd = false;
        // The restart came from audio too far from the end signal to have been sent around it (a
        // forged trailer far ahead of the stream, or a sender that started over): what was
        // learnt of the stream's order before the end does not apply to it.
        bool restartedBeyondWindow = false;
    };

    enum ManufacturedAlias : std::uint32_t { manufacturedNone = 0, manufacturedAnonymous = 1, manufacturedSsrc = 2 };

    InboundTalkerState() { clear(); }

    // Applies one packet: its parsed talker header (null when it carried none), its sequence
    // number and whether it has a payload. An end signal is remembered with its sequence number;
    // while ended, a flags change to neither start nor end, or audio that is not within the
    // reorder window before the end signal's sequence number (a talker that sends headers only in
    // its trailers, or a trailer forged far ahead of the stream), restarts.
    void apply(const HeaderExtensions::TalkerHeader* header, std::uint16_t sequence, bool hasPayload, Changes& out);
    // Whether apply() with this packet would restart an ended transmission (begin a new one),
    // changing nothing.
    bool wouldRestart(const HeaderExtensions::TalkerHeader* header, std::uint16_t sequence, bool hasPayload) const;
    // A priority override above 0 replaces the talker's priority with its low 8 bits.
    void applyPriorityOverride(std::uint32_t priorityOverride, Changes& out);
    // Gives a talker without alias one (policy 0: the anonymous alias when set; policy 1:
    // "SSRC" and 12 upper-case hex digits), and reports a pending alias change.
    void generateAlias(std::uint32_t policy, const char* anonymousAlias, std::uint32_t ssrc, Changes& out);
    // The alias becomes the first bytes of text (at most 16), blank-padded; null clears it.
    void setAliasFromCname(const char* text, std::size_t length);
    // A zombie source comes back: a new talker, not ended.
    void resurrect();

    const HeaderExtensions::TalkerHeader& talker() const { return current; }
    int headerType() const { return type; }
    bool ended() const { return txEnded; }
    std::uint32_t manufacturedAliasType() const { return manufactured; }

private:
    enum class AudioAfterEnd { restarts, restartsBeyondWindow, late };
    AudioAfterEnd judgeAudioAfterEnd(std::uint16_t sequence) const;
    void clear();
    void restart(Changes& out);
    static bool isBlank(const char* alias);

    HeaderExtensions::TalkerHeader current;
    int type = 0;
    std::uint32_t manufactured = manufacturedNone;
    bool aliasChangedMark = false;
    bool txEnded = false;
    std::uint16_t endSequence = 0;
    bool endCarriedAudio = false;
};
