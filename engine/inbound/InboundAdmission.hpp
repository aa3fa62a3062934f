// The process-wide bounds on inbound sources: how many processors may live at once, and how many
// may be made a second (each one begins a recording). Spoofed sources that get past a group's
// probation (two packets in order each) would otherwise spread over every group, each group within
// its own cap, until memory and the disk's rate of new files give out.
//
// Both bounds are shared max-min fair across the groups: each group is sure of its share whatever
// the others do, and what a group holds beyond its share is what is taken back first.
// - New sources a second: every recording a sender can begin asks here, a new source and a stopped
//   one talking again (admitAgain). Each group has its own window, at most groupAsksPerSecond made
//   in any 1,000 ms, shared by first asks and retries, that no other group can spend. A first ask
//   leaves the last two places to sources refused before; a source refused once leaves the last to
//   one refused twice that has gone on sending for a frame: spoofs that send a few packets and fall
//   silent, all their packets back to back, or a burst now and then (a pause of sendingGapMs starts
//   their sending over), never reach it, a talker does with its next packet.
//   Beyond its window a group draws on the process's pool, at most ratePerSecond made in any
//   1,000 ms. A first ask may take from the pool's first half and a retry from its first three
//   quarters; the last quarter is kept for the crowds of quiet groups. A group is quiet when it
//   has not been flooded for quietSpanMs, and flooded when, in a second, it begins more moments
//   (first asks finding its window full, more than crowdGraceMs after the last moment began) than
//   a conversation and a crowd do, or asks for more new sources past those marks than a crowd
//   of 12 and a conversation do. A conversation's talks begin 120 ms or more apart, each a
//   moment of its own; a crowd begins in one. A quiet group takes at most half of the kept
//   quarter in a second, so that another beginning in the same second finds the other half.
//   What a group asks cannot tell a crowd from a flood's visit: a flood that moves on before it
//   is judged finds a quiet group at each visit. What the process asks can: while another quiet
//   group asked past the marks within the last second, only a source still sending (as above)
//   takes from the kept quarter. Spoofs of a few packets never are; a crowd's talkers are by
//   their fourth packet, 60 ms in, whatever path the flood takes and however briefly it stays.
//   (Spoofs that go on sending as talkers do are talkers to every bound here: a flood of them
//   moving over fresh groups can still take the quarter.)
//   The process makes at most getRatePerSecond() in any 1,000 ms, the pool and each group's
//   window, whatever the flood's shape: there is no first second of twice the rate.
// - Live sources: the limit is the configured one, raised to groupLiveFloor for each group using
//   it, and each group's share is the limit over those groups (at least groupLiveFloor). The limit
//   counts talking sources; a stopped source (its end signalled, or a zombie) has let go of its
//   decoder and recording and counts for 1/stoppedPerTalking of one, and holds even that only
//   until a new source needs it: at the limit the process's oldest stopped sources, of any group,
//   are released first (a list kept in the order they stopped, O(1) each) until the new one fits.
//   Without them, a group under its share takes the newest source of a group holding more than
//   its share; a group at or past its share is refused.
//
// A limit of 0 (the engine's default) sets no bounds. "engineMainQ" only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "shared/logging/LogThrottle.hpp"

class InboundAdmission {
public:
    // The pool of new sources a second: the configured live limit turned over in about a minute.
    static constexpr uint32_t minRatePerSecond = 16;
    static constexpr uint32_t maxRatePerSecond = 256;
    // A group's own window of new sources, first asks and retries together.
    static constexpr uint32_t groupAsksPerSecond = 3;
    static_assert(groupAsksPerSecond >= 3, "a first ask leaves two places to retries and needs one");
    static constexpr int64_t windowMs = 1000;
    // A moment of a group: its first asks finding its window full within crowdGraceMs of the one
    // that began it (a crowd's members asking a packet or two apart). A conversation's talks begin
    // 120 ms or more apart, each a moment; a group beginning more than quietMoments of them in a
    // second has more than a conversation and a crowd on it: a flood.
    static constexpr int64_t crowdGraceMs = 100;
    static constexpr size_t quietMoments = 4;
    // New sources a group may ask past the flooded groups' marks of the pool in a second: a crowd
    // of 12 and a conversation's few. A group asking more is flooded.
    static constexpr size_t crowdAsks = 16;
    // How long a group judged flooded stays so: a flood rotating over 50 groups with a dwell of a
    // second is back on each within it.
    static constexpr int64_t quietSpanMs = 60 * windowMs;
    // Live sources each group using the bound is sure of, however many groups there are.
    static constexpr uint32_t groupLiveFloor = 2;
    // How many stopped sources count as one talking one. A stopped source holds its talker's state
    // and little more: about 1.9 KB, against at most 6.4 KB for a talking one with G.711 and 25 KB
    // with Opus, its recording's audio aside (release build, bench/ReceivePathBench
    // BM_SourceMemory). An eighth of what orld counts a talking source at (32 KB) is twice what a
    // stopped one holds.
    static constexpr uint32_t stoppedPerTalking = 8;
    // Refused sources a group remembers, and for how long, to know a retry when it comes.
    static constexpr size_t refusedRemembered = 128;
    static constexpr int64_t retryWindowMs = 1000;
    // A source refused twice that has gone on sending for this long (a frame) may take its group's
    // last place.
    static constexpr int64_t stillSendingMs = 20;
    // A pause longer than this between its asks starts a source's sending again: sources that send a
    // burst now and then (stopping and talking again) are not still sending as a talker is.
    static constexpr int64_t sendingGapMs = 100;

    enum class Verdict { admitted, overLimit, overRate };

    // The times of the last N sources made, oldest first: how many were made in the last windowMs
    // (no allocation; a few bytes a group).
    template <size_t N> class Window {
    public:
        // Made within windowMs before nowMs. A time a little ahead of nowMs (a batch of packets
        // timed before the one handled last) still counts; a clock that went back by more than a
        // window forgets them all.
        size_t count(int64_t nowMs)
        {
            if (size != 0 && nowMs < newest() - windowMs)
                size = 0;
            while (size != 0 && nowMs - at[head] >= windowMs) {
                head = (head + 1) % N;
                --size;
            }
            return size;
        }
        // One more made now, kept in order; the caller has checked that count() is below N.
        void add(int64_t nowMs)
        {
            at[(head + size) % N] = size == 0 ? nowMs : std::max(nowMs, newest());
            ++size;
        }
        // The last one made is given back.
        void removeNewest() { size -= size != 0 ? 1 : 0; }
        void clear() { size = 0; }

    private:
        int64_t newest() const { return at[(head + size - 1) % N]; }
        std::array<int64_t, N> at{};
        size_t head = 0;
        size_t size = 0;
    };

    // What the bound on live sources needs of a group: what it holds and what it gives up.
    class Holder {
    public:
        // The group's live sources, active and stopped.
        virtual size_t heldSources() const = 0;
        // Releases the group's stopped source of this SSRC (ending what it recorded); false when it
        // has none.
        virtual bool releaseStoppedSource(uint32_t ssrc) = 0;
        // Releases the group's newest source; false when it has none.
        virtual bool releaseNewestSource() = 0;

    protected:
        virtual ~Holder() = default;
    };

    // An intrusive link: unlinking needs nothing but the link, so that what holds one may go in any
    // order.
    struct Link {
        Link* prev = nullptr;
        Link* next = nullptr;
        void* owner = nullptr;
        bool linked() const { return next != nullptr; }
        void unlink();
        void insertBefore(Link& at);
    };

    // A source's place in the process's list of stopped sources. Kept in the source's processor;
    // it leaves the list when the processor goes.
    struct SourceMark {
        SourceMark() = default;
        SourceMark(const SourceMark&) = delete;
        SourceMark& operator=(const SourceMark&) = delete;
        ~SourceMark() { leaveStopped(); }
        // Out of the list of stopped sources (it talks again, or goes).
        void leaveStopped();
        Link stopped;
        // The bounds that count it among their stopped sources while it is in their list.
        InboundAdmission* admission = nullptr;
        Holder* holder = nullptr;
        uint32_t ssrc = 0;
        // Order of making within the process: the newest source has the highest.
        uint64_t madeOrder = 0;
    };

    // A group's side of the bounds: its own allowances, the sources it refused lately (a few
    // hundred bytes, no allocation) and its place among the groups using the bound.
    class GroupShare {
    public:
        GroupShare() = default;
        GroupShare(const GroupShare&) = delete;
        GroupShare& operator=(const GroupShare&) = delete;
        ~GroupShare();
        // A source was refused: its next ask within retryWindowMs is a retry. The sources that
        // asked last are kept: a talker asks with every packet, so a flood of sources that fall
        // silent cannot push it out, however often each of them asked.
        void noteRefused(uint32_t ssrc, int64_t nowMs);
        // The group asked for more than a conversation and a crowd within quietSpanMs: a flood is on
        // it, or was lately.
        bool flooded(int64_t nowMs) const
        {
            return everFlooded && nowMs - lastFloodedMs <= quietSpanMs && nowMs >= lastFloodedMs - windowMs;
        }

    private:
        friend class InboundAdmission;
        struct Refused {
            uint32_t ssrc = 0;
            uint16_t asks = 0; // 0: a free entry
            // How long it has been sending since its first refusal, at most 65,535 ms: spoofs sent
            // back to back ask again and again within a millisecond, a talker a frame apart.
            uint16_t sendingMs = 0;
            int64_t atMs = 0;
        };
        enum class Taken { none, own, pool, kept };
        // The entry of a source refused within retryWindowMs, or null.
        Refused* findRefused(uint32_t ssrc, int64_t nowMs);
        // A first ask found the group's window full: false when the group is flooded (now or
        // lately), having begun more moments in a second than a quiet group does.
        bool noteWindowFull(int64_t nowMs);
        // A first ask came past the flooded groups' marks of the pool: false when the group is
        // flooded, having asked for more there in a second than a crowd does.
        bool noteCrowdAsk(int64_t nowMs);
        void noteFlooded(int64_t nowMs);

        Window<groupAsksPerSecond> recent;
        Taken lastTaken = Taken::none;
        // The moments begun in the last second, the newest one's start, and the first asks and
        // the places taken past the flooded groups' marks in the last second.
        Window<quietMoments> moments;
        int64_t momentMs = 0;
        bool everMoment = false;
        Window<crowdAsks> crowd;
        Window<maxRatePerSecond / 8> kept;
        int64_t lastFloodedMs = 0;
        bool everFlooded = false;
        std::array<Refused, refusedRemembered> refused{};
        // Among the groups using the bound, and among those holding more than their share.
        InboundAdmission* admission = nullptr;
        Holder* holder = nullptr;
        Link using_;
        Link overShare;
    };

    InboundAdmission();
    InboundAdmission(const InboundAdmission&) = delete;
    InboundAdmission& operator=(const InboundAdmission&) = delete;
    ~InboundAdmission();

    // The configured live limit, from which the pool's rate follows; the pool starts empty of use.
    void setLimit(uint32_t liveLimit);
    uint32_t getConfiguredLimit() const { return limit; }
    // The live limit for the groups using the bound, and one group's share of it.
    uint32_t getLimit() const;
    uint32_t getGroupShare() const;
    uint32_t getGroupsUsing() const { return groupsUsing; }
    // The process's rate of new sources, the most it makes in any 1,000 ms: its pool and each
    // group's own window.
    uint32_t getRatePerSecond() const { return rate + groupsUsing * groupAsksPerSecond; }
    uint32_t getPoolRatePerSecond() const { return rate; }

    // Whether the group may make a processor for the source, by the rate alone (the live bound is
    // makeRoom's). An admission takes a place in the group's window or the pool's; the caller notes
    // a final refusal with noteRefused, and gives back with giveBack what admit took when the
    // source does not get its processor after all.
    Verdict admit(GroupShare& share, Holder& holder, uint32_t ssrc, int64_t nowMs);
    void giveBack(GroupShare& share);

    // Whether a source of the group may be made while the process holds live sources (stopped ones
    // among them): at the limit stopped sources are released first, oldest first, until it fits,
    // else the newest of a group over its share when this one is under its own. Released sources
    // leave at once.
    bool makeRoom(GroupShare& share, int64_t live);
    // A source of the holder was made (the holder counts it already): it gets its place in the
    // order of making, and the group, past its share, its place among those taken from first.
    void noteMade(GroupShare& share, Holder& holder, SourceMark& mark, uint32_t ssrc);
    // What the group holds now, looked at again (its expiry checks): the share shrinks as groups
    // come, and a group past it is among those taken from first.
    void noteHeld(GroupShare& share, const Holder& holder);
    // A source stopped (its end signalled, or a zombie now), or talks again among live sources (it
    // among them) without having asked (admitAgain is how it asks). Talking again it counts whole:
    // where the limit needs it, the oldest stopped sources go to make up the difference, as for a
    // new source.
    void noteStopped(SourceMark& mark);
    void noteTalking(SourceMark& mark, int64_t live);
    // A stopped source of the group is about to talk again: it begins a recording as a new source
    // does, and asks as one, its group's window and the pool first, then room among live sources
    // (it among them). Admitted, it counts whole; refused, it stays stopped, at the front of the
    // list, and the caller notes the refusal as for a new source.
    Verdict admitAgain(GroupShare& share, Holder& holder, SourceMark& mark, int64_t nowMs, int64_t live);
    size_t stoppedCount() const { return stoppedSources; }

    // A refusal's line: one per ten seconds for the whole process, with the count held back.
    LogThrottle refusalLines;

private:
    void attach(GroupShare& share, Holder& holder);
    void detach(GroupShare& share);
    bool releaseOldestStopped();
    bool releaseFromGroupOverShare(const GroupShare& asking);
    // Whether one more talking source fits beside live sources, stopped ones counted as they hold.
    bool fits(int64_t live) const;
    // Releases the oldest stopped sources until one more talking source fits beside live ones;
    // none when talking sources alone fill the limit, since their going would not make room.
    bool releaseStoppedUntilFits(int64_t live);
    // A quiet group asks past the flooded groups' marks: whether another quiet group asked there
    // within the last windowMs (the two groups that asked there last are kept, no allocation).
    bool othersAskedPastMarks(const GroupShare& share, int64_t nowMs);

    uint32_t limit = 0;
    uint32_t rate = 0;
    uint32_t groupsUsing = 0;
    uint64_t made = 0;
    // The pool: the sources it let in within the last windowMs.
    Window<maxRatePerSecond> pool;
    struct PastMarks {
        const GroupShare* group = nullptr;
        int64_t atMs = 0;
    };
    std::array<PastMarks, 2> pastMarks{};
    // The sources in the list of stopped ones.
    size_t stoppedSources = 0;
    // Sentinels: the stopped sources, oldest first; the groups using the bound; the groups that
    // held more than their share when they last made a source.
    Link stopped;
    Link using_;
    Link overShare;
};
