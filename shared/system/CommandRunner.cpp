/*
 * Starts a child process for one command line and collects its output on the calling thread by
 * polling. An outer loop waits briefly for activity and notes whether the child has ended; an
 * inner loop then reads what is available, checking the clock before every read. The loops end
 * when the child had ended before a drain, or when the time is up. Nothing is shared between
 * calls.
 */
#include "shared/system/CommandRunner.hpp"

#include <algorithm>
#include <cstring>

#include "shared/logging/Logger.hpp"
#include "shared/platform/ProcessSpawn.hpp"
#include "shared/text/Clock.hpp"

namespace Utils {

namespace {

// Longest wait between two looks at the process and the clock.
constexpr int64_t pollIntervalMs = 100;
constexpr size_t readBufferSize = 8192;

} // namespace

std::string runCommand(ILogger* logger, const char* tag, const std::string& commandLine, int64_t timeoutMs,
                       CommandResult* result)
{
    if (logger == nullptr)
        logger = getLogger();
    if (tag == nullptr)
        tag = "Utils";
    CommandResult local;
    CommandResult& outcome = result != nullptr ? *result : local;
    // A reused result is reset first, so a failed start still reports a wait status of -1.
    outcome = CommandResult{};

    const int64_t startNs = getMonotonicNs();
    std::string output;

    SpawnedProcess process;
    int errorCode = 0;
    if (!process.start(platformSplitCommandLine(commandLine), errorCode)) {
        logger->e(tag, "CreateProcessA() failed with error %lu for '%s'", static_cast<unsigned long>(errorCode),
                  commandLine.c_str());
        outcome.outcome = CommandOutcome::startFailed;
        return output;
    }

    char buffer[readBufferSize];
    bool outputCut = false;
    for (;;) {
        const int64_t elapsedMs = (getMonotonicNs() - startNs) / 1000000;
        // With a limit of 250 ms, 50 ms elapsed gives a wait of 100 and 230 gives 20; past the
        // limit it is 0.
        const int64_t waitMs = std::clamp<int64_t>(timeoutMs - elapsedMs, 0, pollIntervalMs);
        process.waitForActivity(static_cast<int>(waitMs));
        // Whether the process had ended before this pass drains the pipe: output written just
        // before the end is still collected below.
        const bool ended = process.hasExited();

        for (;;) {
            // Checked per read, so a child that writes without pause cannot outlast the limit. A
            // limit of 0 or less times out on the first pass.
            if ((getMonotonicNs() - startNs) / 1000000 >= timeoutMs) {
                logger->e(tag, "command '%s' timed out", commandLine.c_str());
                process.killAndReap();
                outcome.outcome = CommandOutcome::timedOut;
                outcome.waitStatus = -1;
                output.clear();
                return output;
            }
            const long n = process.readAvailable(buffer, readBufferSize - 1);
            if (n <= 0)
                break;
            // Past the cap the pipe is still drained, so the child never blocks on a full pipe.
            if (outputCut)
                continue;
            const size_t count = static_cast<size_t>(n);
            const void* nul = std::memchr(buffer, '\0', count);
            // A chunk "ab\0cd" keeps 2 bytes; the next chunk is appended again.
            size_t keep = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - buffer) : count;
            if (output.size() + keep > maxCommandOutput) {
                // Cannot wrap, since output never exceeds the cap: 1048000 bytes held plus 1000
                // new keeps 576. Reaching the cap exactly is not yet a cut.
                keep = maxCommandOutput - output.size();
                outputCut = true;
                logger->w(tag, "output of command '%s' cut at %zu bytes", commandLine.c_str(), maxCommandOutput);
            }
            output.append(buffer, keep);
        }

        if (ended)
            break;
    }

    outcome.outcome = CommandOutcome::completed;
    outcome.waitStatus = process.exitStatus();
    return output;
}

} // namespace Utils
