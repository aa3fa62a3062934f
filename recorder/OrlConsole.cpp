/*
 * Reads commands from a descriptor, splits them into lines and runs them against the server until
 * the process-wide quit flag is set. Bytes gather in a pending buffer, and a line is taken from it
 * before more input is read, so several commands arriving together run in order. The wait covers
 * both the input and the signal wake descriptor, and lasts at most a second before the flag is
 * checked again.
 */
#include "recorder/OrlConsole.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "recorder/OrlProcess.hpp"
#include "recorder/OrlServer.hpp"
#include "recorder/OrlSignals.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr size_t maxLine = 1023;

const char* const helpLines[] = {
    "?.....................help",      "q.....................quit",       "cfg...................show configuration",
    "lm....................log mute",  "lu....................log unmute", "start.................start orld",
    "stop..................stop orld", "s.....................show stats", "g.....................show groups",
};

// Runs one command, given without its line ending. q only sets the shared flag, which the loop
// tests before its next turn; start and stop do nothing when server is null.
void execute(OrlServer* server, const std::string& line, FILE* output)
{
    if (line == "?") {
        for (const char* help : helpLines)
            std::fprintf(output, "%s\n", help);
    } else if (line == "q") {
        orlProcess().quit = true;
    } else if (line == "lm") {
        getLogger()->setLevel(1);
        getLogger()->setSyslog(false);
    } else if (line == "lu") {
        getLogger()->setLevel(4);
        getLogger()->setSyslog(true);
    } else if (line == "start") {
        if (server != nullptr)
            server->start();
    } else if (line == "stop") {
        if (server != nullptr)
            server->stop();
    }
    // cfg, s, g and anything else: accepted without output.
}

} // namespace

namespace OrlConsole {

void consoleLoop(OrlServer* server, int inputFd, FILE* output)
{
    std::string pending; // bytes read after the last complete line
    bool endOfInput = false;
    bool prompt = true;
    bool discarding = false; // the rest of an over-long line
    while (!orlProcess().quit.load()) {
        if (endOfInput) {
            // No more commands can come: run on until a signal ends the run.
            OrlSignals::waitFor(1000);
            continue;
        }
        if (prompt) {
            std::fputs("orld> ", output);
            std::fflush(output);
            prompt = false;
        }
        size_t newline = pending.find('\n');
        if (newline == std::string::npos) {
            // A negative wake descriptor is left out by passing a count of 1. When only the wake
            // descriptor is ready, the test below goes back to the loop condition without reading,
            // so the read cannot block there.
            pollfd fds[2] = {{inputFd, POLLIN, 0}, {OrlSignals::wakeFd(), POLLIN, 0}};
            int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, 1000);
            if (ready <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buffer[512];
            ssize_t n = ::read(inputFd, buffer, sizeof(buffer));
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // 0 is the end of the input, and any other error is treated the same. A last command
            // without a newline still runs, unless it is the tail of a line being discarded.
            if (n <= 0) {
                endOfInput = true;
                if (!pending.empty() && !discarding)
                    execute(server, pending, output);
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
            // Bounds the buffer: at 1024 bytes or more without a newline they are dropped, and
            // discarding stays set until the newline comes, so the tail is not run as a command.
            if (pending.find('\n') == std::string::npos && pending.size() > maxLine) {
                pending.clear();
                discarding = true;
            }
            continue;
        }
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        if (discarding) {
            discarding = false;
            prompt = true;
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A line can still be too long here when its newline came in the read that passed the
        // limit, as with 1000 bytes pending and the newline 50 bytes later.
        if (line.size() > maxLine)
            line.resize(maxLine);
        // The short sleep keeps a stream of blank lines from spinning the loop.
        if (line.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        else
            execute(server, line, output);
        prompt = true;
    }
}

} // namespace OrlConsole
