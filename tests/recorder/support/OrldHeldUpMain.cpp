// orld as it ships, on the engine library, with one thing more for the tests: a hold of the engine's
// main queue "engineMainQ" for a given time, as a slow disk, a stalled callback or a loaded machine
// would hold it, asked for by a file. With ORLD_TEST_HOLD_FILE=PATH set, a file appearing at PATH
// and holding a number of milliseconds is taken (removed) and answered by that hold: a host timer
// callback, which runs on "engineMainQ", sleeps the time away. "PATH.holding" appears when the hold
// begins and "PATH.held" when it ended. Nothing of this is in the shipped orld.
#define main orldShippedMain
#include "recorder/main.cpp"
#undef main

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::atomic<long long> holdMs{0};
std::atomic<bool> held{false};
// Kept to the process's very end: the watcher outlives main's statics.
const std::string& holdFile =
    *new std::string(std::getenv("ORLD_TEST_HOLD_FILE") ? std::getenv("ORLD_TEST_HOLD_FILE") : "");

void touch(const std::string& path)
{
    std::ofstream(path) << "\n";
}

void onTimer(int phase, uint64_t)
{
    const long long ms = holdMs.exchange(0);
    if (phase != 1 || ms <= 0) {
        return;
    }
    touch(holdFile + ".holding");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    touch(holdFile + ".held");
    held.store(true);
}

// Waits for the file, then for the hold to end, and lets the timer go; one hold a file.
void watch()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(holdFile);
        long long ms = 0;
        if (!(in >> ms) || ms <= 0) {
            continue;
        }
        in.close();
        std::remove(holdFile.c_str());
        held.store(false);
        holdMs.store(ms);
        const int registered = ostrelRegisterForHighResolutionTimerNative(10, &onTimer);
        if (registered != 0) {
            std::fprintf(stderr, "orld_held_up: the timer was refused (%d)\n", registered);
            continue;
        }
        while (!held.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ostrelUnregisterFromHighResolutionTimerNative();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!holdFile.empty()) {
        std::thread(watch).detach();
    }
    return orldShippedMain(argc, argv);
}
