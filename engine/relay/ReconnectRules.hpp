// The reader's timing rules, as pure functions of the link's state, so each can be checked by
// table without a connection or a clock: which member to try, how long to pause, when to probe
// the higher-priority members. Times are monotonic milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ReconnectRules {

// The shortest and longest reconnect pause after a failure, and the random spread it grows by.
constexpr std::int32_t minPauseMs = 400;
constexpr std::int32_t maxPauseMs = 30000;
constexpr std::uint32_t pauseSpreadMs = 1500;
// A security error waits 15 to 45 s before the next attempt.
constexpr std::int32_t securityPauseBaseMs = 15000;
constexpr std::uint32_t securityPauseSpreadMs = 30000;
// Every wait is cut into steps of this length, so a stop or a network change is seen within it.
constexpr int waitStepMs = 100;
// How long a read waits for data while probing: at most this, so a due probe is seen in time.
constexpr int probeReadWaitMs = 1000;
constexpr int quicReadWaitMs = 200;

// The strategy that rotates and also fails back to a higher-priority member.
constexpr std::int32_t strategyFailback = 1;

// rolloverSecs x 1000, or 10000 when it is 0 or less.
std::uint64_t rolloverPeriodMs(std::int32_t rolloverSecs);

// The pause after one more failure: pause + random % 1500, kept within 400 .. 30000.
std::int32_t grownPause(std::int32_t pauseMs, std::uint32_t random);
// The pause after a security error: 15000 + random % 30000.
std::int32_t securityPause(std::uint32_t random);

// What the start of a pass does with the current member.
struct Rollover {
    bool clearRedirect = false; // the member's redirect never connected for a whole period
    bool choose = false; // choose a member (index below) and start its period afresh
    std::size_t index = 0;
};
// count members; the current one at index, with or without an active redirect, whose period ends
// at deadlineMs. A redirect holds the member for one period (the reader starts it afresh when the
// redirect arrives); then it is dropped and the member rotates as any other. Strategies 0 and 1 move on to the next
// member (0 after the last), any other stays where it is.
Rollover rollover(std::size_t count, std::size_t index, std::int32_t strategy, bool redirectActive, std::uint64_t nowMs,
                  std::uint64_t deadlineMs);

// The time between failback probe cycles right after a connection or a switch: half the
// rollover period, at least 5000.
std::uint64_t firstProbePeriodMs(std::uint64_t rolloverMs);
// After a cycle that reached no member: doubled, up to rollover x 60 kept within 60000 .. 3600000.
std::uint64_t nextProbePeriodMs(std::uint64_t periodMs, std::uint64_t rolloverMs);
// Whether a connection probes the higher-priority members: strategy 1 away from member 0, and in
// the framed read once a message arrived on the connection.
bool failbackActive(std::int32_t strategy, std::size_t index, bool messageReceived);
// How long a read may wait for data: the time to the next probe when that is 1 .. limit - 1 ms,
// else limit.
int readWaitMs(std::uint64_t nowMs, std::uint64_t nextProbeMs, int limitMs);

} // namespace ReconnectRules
