// When a real-time sender put each datagram of one transmission on the network: one stamp of the
// monotonic clock a datagram (nanoseconds), taken when the call that sent it returned, so that a
// test can tell a pause of its own sender (a thread without CPU on a loaded machine, a burst of
// catch-up sends) from a silence its receiver made up.
//
// A datagram went out at some moment inside its call: after the previous call returned, and before
// its own stamp. Two datagrams sent by separate calls were therefore never further apart on the
// wire than the later one's stamp less the stamp of the call before the earlier one's:
// widestGapBefore() gives that bound for each datagram. (Two datagrams of one call share a stamp:
// their bound spans whatever came before that call.)
//
// Room for every stamp is made before the sending starts: stamping allocates nothing and takes a
// clock read, so the recorder does not slow the sender it watches. A sender that sends more than
// it made room for keeps the first stamps and says so (overflowed()); a judge refuses such a record.
//
// A sender whose writes can be held up by its receiver (a stream socket the receiver does not
// read) tells how long each write waited: that wait is the receiver's, not a pause of the sender,
// and the stamps are kept on a clock that stands still meanwhile.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Talker {

class SendTimes {
public:
    SendTimes() = default;
    explicit SendTimes(size_t datagrams) { reserve(datagrams); }

    // The monotonic clock the stamps are on, in nanoseconds; the same in every process of the
    // machine.
    static int64_t now()
    {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    // Room for this many stamps, all earlier ones forgotten.
    void reserve(size_t datagrams)
    {
        stamps.assign(datagrams, 0);
        count = 0;
        overflow = false;
        heldNs = 0;
        begun = 0;
    }

    // Just before the first datagram's call: the earliest the first one may have gone.
    void begin() { begun = now() - heldNs; }

    // The call that just returned sent `datagrams` of them, in order.
    void sent(size_t datagrams = 1) { sentAt(datagrams, now()); }
    void sentAt(size_t datagrams, int64_t stampNs)
    {
        if (begun == 0)
            begun = stampNs - heldNs;
        for (size_t k = 0; k < datagrams; ++k) {
            if (count == stamps.size()) {
                overflow = true;
                return;
            }
            stamps[count++] = stampNs - heldNs;
        }
    }

    // The last call waited this long for its receiver to take what came before (a full stream
    // socket): the stamps from now on leave that time out. Said before sent().
    void heldByReceiver(int64_t ns)
    {
        if (ns > 0)
            heldNs += ns;
    }

    size_t size() const { return count; }
    bool overflowed() const { return overflow; }
    int64_t at(size_t k) const { return stamps[k]; }
    int64_t begunAt() const { return begun; }

    // The widest the silence between datagram k - 1 and datagram k can have been on the wire: k's
    // stamp less the stamp of the last call before k - 1's (or the start, for the first call).
    int64_t widestGapBefore(size_t k) const
    {
        if (k == 0 || k >= count)
            return 0;
        size_t before = k - 1;
        while (before > 0 && stamps[before - 1] == stamps[k - 1])
            --before;
        return stamps[k] - (before == 0 ? begun : stamps[before - 1]);
    }

private:
    std::vector<int64_t> stamps;
    size_t count = 0;
    bool overflow = false;
    int64_t heldNs = 0;
    int64_t begun = 0;
};

} // namespace Talker
