// Running an external command line with a time-out while collecting its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ILogger;

namespace Utils {

// Most output runCommand keeps of one command.
constexpr size_t maxCommandOutput = 1024 * 1024;

// How a runCommand call ended, for callers that must tell a time-out or a start failure from a
// command that printed nothing.
enum class CommandOutcome {
    completed, // the command ran and ended; the output is everything it wrote
    timedOut, // the time-out passed; the command's process group was killed and reaped
    startFailed, // the program could not be started (or the output pipe not made)
};

struct CommandResult {
    CommandOutcome outcome = CommandOutcome::startFailed;
    // The child's wait status (see waitpid) when it completed, else -1. Callers of runCommand
    // do not examine it; it is here for diagnostics.
    int waitStatus = -1;
};

constexpr int64_t defaultCommandTimeoutMs = 15000;

// Runs the command line and returns everything it wrote to its standard output and standard
// error, up to the first NUL of each chunk read. The command line is split into a program and its
// arguments by the usual double-quote rules and started directly, without a shell, so nothing in
// it is interpreted beyond that splitting; its standard input is empty.
//
// When timeoutMs have passed since the start, "command '%s' timed out" is logged through logger
// (null: the process logger) with tag, the command and everything it started (its process group)
// is killed and reaped, and the empty text is returned. A program that cannot be started logs
// "CreateProcessA() failed with error %lu for '%s'" with the system error number and yields the
// empty text. result (may be null) tells these cases apart.
//
// At most maxCommandOutput bytes are kept; past that "output of command '%s' cut at %zu bytes" is
// logged once (warning) and the rest is read and dropped, so the command is never blocked on a full
// pipe.
//
// Blocks the calling thread for as long as the command runs; never call it on a queue that must
// stay responsive.
std::string runCommand(ILogger* logger, const char* tag, const std::string& commandLine,
                       int64_t timeoutMs = defaultCommandTimeoutMs, CommandResult* result = nullptr);

} // namespace Utils
