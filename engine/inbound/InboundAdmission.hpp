// The process-wide bounds on new inbound sources: how many processors may live at once, and how
// many may be made a second (each one begins a recording). Spoofed sources that get past a group's
// probation (two packets in order each) would otherwise spread over every group, each group within
// its own cap, until memory and the disk's rate of new files give out.
//
// Every new source takes one from the process's allowance, whatever its group: the bounds hold for
// a thousand groups as for one. What keeps a flood on some groups from taking the others' talkers
// with it is the order in which the allowance is handed out, from what each group did itself:
// - A group asking for at most its own share of new sources (groupAskBurst at once, then
//   groupAsksPerSecond) may take the allowance down to a quarter of a second's worth, and down to
//   an eighth while it had asked for nothing lately; a group asking for more, only while more than
//   half of it is left. A flood of new sources on a group uses up that group's share and leaves it
//   the top half, while a quiet group's talker finds the rest.
// - A source refused and asking again with its next packet in order went on sending: a talker, not
//   a two-packet spoof. It is let in from its group's own allowance of such retries, which no other
//   group's senders can spend, whatever is left of the process's allowance: thousands of groups
//   whose talkers begin in one second are let in within their first packets. Without one left, it
//   may still take the process's allowance down to its last source. Such sources are
//   bounded by the live limit and by each group's retries, and what a flood of them costs lands on
//   the groups that carry it.
// - At the live limit, a group within its share may give up one of its stopped sources for a new
//   one. A group asking for more gives up one too, but is refused: the slot goes to whoever the
//   rules above let in next, and a flood cannot take every slot that frees by recycling its own.
//
// A limit of 0 (the engine's default) sets no bounds. "engineMainQ" only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "shared/logging/LogThrottle.hpp"

class InboundAdmission {
public:
    // Sources made a second: the live limit turned over in about a minute, within these.
    static constexpr uint32_t minRatePerSecond = 16;
    static constexpr uint32_t maxRatePerSecond = 256;
    // A group's own share of new sources, and of retries by refused sources that went on sending.
    static constexpr uint32_t groupAskBurst = 4;
    static constexpr uint32_t groupAsksPerSecond = 2;
    static constexpr uint32_t groupRetryBurst = 2;
    static constexpr uint32_t groupRetriesPerSecond = 1;
    // Refused sources a group remembers, and for how long, to know a retry when it comes.
    static constexpr size_t refusedRemembered = 128;
    static constexpr int64_t retryWindowMs = 1000;

    enum class Verdict { admitted, overLimit, overRate };

    // A group's side of the bounds: its own allowances and the sources it refused lately (a few
    // hundred bytes, no allocation).
    class GroupShare {
    public:
        // Whether the group asks for no more than its share of new sources.
        bool withinShare(int64_t nowMs);
        // A source was refused: its next ask within retryWindowMs is a retry. The one asking
        // most often is kept longest, so that a flood of one-time askers cannot push a talker out.
        void noteRefused(uint32_t ssrc, int64_t nowMs);

    private:
        friend class InboundAdmission;
        struct Allowance {
            int64_t milli = 0;
            int64_t atMs = 0;
            bool started = false;
            // Refilled at perSecond up to burst; starts full.
            void refill(int64_t nowMs, uint32_t perSecond, uint32_t burst);
            bool take();
        };
        struct Refused {
            uint32_t ssrc = 0;
            uint32_t asks = 0; // 0: a free entry
            int64_t atMs = 0;
        };
        // The entry of a source refused within retryWindowMs, or null.
        Refused* findRefused(uint32_t ssrc, int64_t nowMs);

        Allowance asks;
        Allowance retries;
        std::array<Refused, refusedRemembered> refused{};
    };

    // The live limit, from which the rate follows; the rate's allowance starts full.
    void setLimit(uint32_t liveLimit);
    uint32_t getLimit() const { return limit; }
    uint32_t getRatePerSecond() const { return rate; }

    // Whether the group may make a processor for the source while the process holds live of them.
    // overLimit changes nothing; otherwise the group's share is charged with the ask, and admitted
    // takes one from the process's allowance. The caller notes a final refusal with noteRefused.
    Verdict admit(GroupShare& share, uint32_t ssrc, int64_t live, int64_t nowMs);

    // A refusal's line: one per ten seconds for the whole process, with the count held back.
    LogThrottle refusalLines;

private:
    uint32_t limit = 0;
    uint32_t rate = 0;
    // The allowance in thousandths of a source, refilled by rate per second up to a second's worth.
    int64_t allowanceMilli = 0;
    int64_t refilledAtMs = 0;
};
