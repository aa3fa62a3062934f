// How long closing an outbound path may hold the thread that closes it, and how long what the close
// leaves may go on after it. A leave, a stop, a delete or a failover closes its paths on
// "engineMainQ", whose watchdog takes a task that runs past its least hang detection time (2 s)
// for a hang and ends the process: whatever a sender, a peer or the machine does, a close waits
// there for what it handed its senders only until its deadline, holdMs after the close began, and
// leaves the rest to the senders to send off that queue within finishMs, or to discard, counted
// and logged. Every close of the engine passes here; docs/architecture.md ("Roads out") lists them.
//
//     CloseBound::Scope close;                     // one budget for everything this close waits for
//     if (!CloseBound::waitUntil([&] { return sender.settled() >= mark; }))
//         leaveToTheSender(CloseBound::finishDeadline());
//
// The clock both bounds are measured by is the process's monotonic one; a test hands in its own
// to hold a close at its wait for as long as it needs, whatever the machine's load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

class IClock;

namespace CloseBound {

// The most a close holds its caller waiting for others: well inside the watchdog's least hang
// detection time, with room for a slice of a stop's other work (Engine::endGroupsNow).
inline constexpr std::int64_t holdMs = 100;
// How long what a close left goes on after it: the senders' own deadline, after which what they
// still hold is discarded, counted and logged.
inline constexpr std::int64_t finishMs = 5000;

// Now, on the clock of the bounds, in milliseconds.
std::int64_t nowMs();
// Tests: the clock of the bounds (null: the monotonic clock). The clock must outlive every wait
// begun on it.
void setClockForTesting(IClock* clock);

class Deadline {
public:
    explicit Deadline(std::int64_t atMs) : atMs(atMs) {}
    std::int64_t at() const { return atMs; }
    bool passed() const { return nowMs() >= atMs; }

private:
    std::int64_t atMs;
};

// The deadline of the close under way on this thread (its Scope's), or holdMs from now when none is.
Deadline holdDeadline();
// finishMs from now.
Deadline finishDeadline();

// One close on this thread: every wait inside it shares the deadline holdMs after the outermost
// scope began, so that a close of many paths (a group's connections and links, every link at a
// stop) holds its caller holdMs in all, not holdMs a path. Scopes nest; the outermost one counts.
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    bool outermost;
};

// Looks at done() at once and then every millisecond until it holds (true) or the deadline has
// passed (false, done() looked at once more).
bool waitUntil(const std::function<bool()>& done, const Deadline& deadline);
// As above, until the current close's deadline.
bool waitUntil(const std::function<bool()>& done);

// Datagrams and messages that closes left and that were then discarded unsent: counted by every
// road (each also logs its count), over the process's life.
void countDiscarded(std::uint64_t count);
std::uint64_t discardedCount();

} // namespace CloseBound
