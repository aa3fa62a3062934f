// A host of libostrel.so that calls every lifecycle function from inside every kind of code the
// library calls on the host's behalf: an event callback, the log hook, the timer callback, an audio
// device, and a network device's start, read and write. Each must be refused at once with its
// documented answer and an error line, and leave the engine running: the threads the call would
// stop or wait for may be the very one it came on, or be waiting for it.
//
// The verdict is the answers and the process's survival, never time: a call that does not return
// is given a minute, far beyond any machine's slowness, before the program gives up. The thread
// each kind of code ran on is printed.
#include <pthread.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "HostSupport.hpp"
#include "ostrel.h"

namespace {

using namespace HostSupport;

// The lifecycle functions in the order each place calls them, with the answer each must give there;
// last mission generation, which waits for the request queue as they do (1: it answered a mission).
constexpr int lifecycleCount = 7;
const char* const lifecycleNames[lifecycleCount] = {
    "ostrelInitialize", "ostrelWin32LibraryInit",   "ostrelStart",          "ostrelStop",
    "ostrelShutdown",   "ostrelWin32LibraryDeinit", "ostrelGenerateMission"};
constexpr int refusals[lifecycleCount] = {-3, 0, -1, -1, -1, 0, 0};

// One kind of host code: armed by the main thread, it makes the lifecycle calls the first time it
// runs after that.
struct Place {
    const char* name;
    std::atomic<int> state{0}; // 0 idle, 1 armed, 2 calling, 3 done
    std::array<int, lifecycleCount> answers{};
    char thread[16] = {};
};

enum PlaceId { event, logHook, timer, audioDevice, networkStart, networkRead, networkWrite, placeCount };
Place places[placeCount];

void callLifecycleFrom(PlaceId id)
{
    Place& place = places[id];
    int armed = 1;
    if (!place.state.compare_exchange_strong(armed, 2))
        return;
    pthread_getname_np(pthread_self(), place.thread, sizeof place.thread);
    place.answers[0] = ostrelInitialize("{}", "{}", nullptr);
    place.answers[1] = ostrelWin32LibraryInit() ? 1 : 0;
    place.answers[2] = ostrelStart();
    place.answers[3] = ostrelStop();
    place.answers[4] = ostrelShutdown();
    place.answers[5] = ostrelWin32LibraryDeinit();
    place.answers[6] = *ostrelGenerateMission("passphrase", 1, nullptr, nullptr) != '\0' ? 1 : 0;
    place.state = 3;
}

std::atomic<int> refusalLines{0};

void hostLog(int level, const char*, const char* message)
{
    if (level == 1 && message != nullptr && std::strstr(message, "cannot be called from") != nullptr)
        ++refusalLines;
    callLifecycleFrom(logHook);
}

std::atomic<int> groupsCreated{0};

void onGroupCreated(const char*, const char*)
{
    ++groupsCreated;
    callLifecycleFrom(event);
}

std::atomic<int> groupsConnected{0};

void onGroupConnected(const char*, const char*)
{
    ++groupsConnected;
}

void onTimer(int, uint64_t)
{
    callLifecycleFrom(timer);
}

std::atomic<int> nextInstance{1};

int onAudioDevice(uint16_t, uint16_t, int operation, int)
{
    callLifecycleFrom(audioDevice);
    return operation == 1 ? nextInstance++ : 0;
}

int onNetworkDevice(uint16_t, int operation, const char*, void*, size_t size, int64_t timeoutMs, int64_t, int64_t)
{
    switch (operation) {
    case 0:
        callLifecycleFrom(networkStart);
        return 0;
    case 2:
        callLifecycleFrom(networkWrite);
        return static_cast<int>(size);
    case 3:
        callLifecycleFrom(networkRead);
        // Nothing arrives: wait a little of the time-out, as a quiet link would.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(timeoutMs, 20)));
        return 0;
    default:
        return 0;
    }
}

// Arms the place, runs trigger until the place has made its calls, and checks every answer.
void exercise(PlaceId id, const std::function<void()>& trigger)
{
    Place& place = places[id];
    place.state = 1;
    trigger();
    if (!eventually([&] { return place.state.load() == 3; })) {
        std::fprintf(stderr, "the lifecycle calls from the %s %s\n", place.name,
                     place.state.load() == 2 ? "did not return" : "were never made: it was not called");
        giveUp("no answer from the host's code");
    }
    std::printf("%s: on thread \"%s\":", place.name, place.thread);
    for (int i = 0; i < lifecycleCount; ++i) {
        std::printf(" %s %d;", lifecycleNames[i], place.answers[i]);
        if (place.answers[i] != refusals[i]) {
            std::fprintf(stderr, "%s from the %s answered %d, not %d\n", lifecycleNames[i], place.name,
                         place.answers[i], refusals[i]);
            ++failures;
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main()
{
    const char* const names[placeCount] = {"event callback",       "log hook",
                                           "timer callback",       "audio device",
                                           "network device start", "network device read",
                                           "network device write"};
    for (int i = 0; i < placeCount; ++i)
        places[i].name = names[i];
    char directory[] = "/tmp/ostrel-callbacks-XXXXXX";
    if (mkdtemp(directory) == nullptr)
        return 2;
    const std::string policy = std::string("{\"dataDirectory\":\"") + directory
                               + "/data\",\"networking\":{\"defaultNic\":\"lo\"},"
                                 "\"internals\":{\"watchdog\":{\"enabled\":false}},"
                                 "\"audio\":{\"hardwareEnabled\":false,\"internalRate\":8000,\"internalChannels\":1},"
                                 "\"timelines\":{\"disableSigningAndVerification\":true},"
                                 "\"security\":{\"certificate\":{\"certificate\":\"host\",\"key\":\"host\"}}}";

    OstrelEventCallbacks callbacks{};
    callbacks.onGroupCreated = onGroupCreated;
    callbacks.onGroupConnected = onGroupConnected;
    CHECK(ostrelRegisterEventCallbacks(&callbacks) == 0);
    if (ostrelInitialize(policy.c_str(), "{}", nullptr) != 0 || ostrelStart() != 0)
        giveUp("the library did not start");
    // From here on the library's lines go to the hook (counted there), not to the console.
    CHECK(ostrelSetLoggingOutputOverride(hostLog) == 0);

    const int microphone =
        ostrelAudioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1})", onAudioDevice);
    const int speaker = ostrelAudioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":2})", onAudioDevice);
    CHECK(microphone > 0 && speaker > 0);
    char plainGroup[512];
    char audioGroup[512];
    const char* const groupFormat =
        R"({"id":"%s","type":1,"interfaceName":"lo","timeline":{"enabled":false},)"
        R"("audio":{"enabled":%s,"inputId":%d,"outputId":%d},"txAudio":{"encoder":1,"framingMs":20},)"
        R"("rx":{"address":"127.0.0.1","port":%u},"tx":{"address":"127.0.0.1","port":%u}})";
    std::snprintf(plainGroup, sizeof plainGroup, groupFormat, "PLAIN", "false", 0, 0, unusedPort(), unusedPort());
    std::snprintf(audioGroup, sizeof audioGroup, groupFormat, "AUDIO", "true", microphone, speaker, unusedPort(),
                  unusedPort());
    exercise(event, [&] { CHECK(ostrelCreateGroup(plainGroup) == 0); });
    exercise(logHook, [] { CHECK(ostrelLogMsg(1, "host", "a line for the hook") == 0); });
    exercise(timer, [] { CHECK(ostrelRegisterForHighResolutionTimerNative(10, onTimer) == 0); });
    CHECK(ostrelUnregisterFromHighResolutionTimerNative() == 0);
    // The group makes its speaker and microphone instances as it is created, joined or transmits.
    exercise(audioDevice, [&] {
        CHECK(ostrelCreateGroup(audioGroup) == 0);
        CHECK(ostrelJoinGroup("AUDIO") == 0);
        CHECK(ostrelBeginGroupTx("AUDIO", 0, 0) == 0);
    });
    CHECK(ostrelEndGroupTx("AUDIO") == 0);

    CHECK(ostrelNetworkDeviceRegister(R"({"name":"HostNet"})", onNetworkDevice) >= 0);
    CHECK(ostrelCreateGroup(R"({"id":"RAW","type":3,"appTransport":{"enabled":true,"id":"hostnet"},)"
                            R"("rx":{"address":"239.1.2.3","port":40000},"tx":{"address":"239.1.2.3","port":40000}})")
          == 0);
    if (!eventually([] { return groupsCreated.load() == 3; }))
        giveUp("the raw group was not created");
    exercise(networkStart, [] { CHECK(ostrelJoinGroup("RAW") == 0); });
    exercise(networkRead, [] {});
    if (!eventually([] { return groupsConnected.load() >= 1; }))
        giveUp("the raw group did not connect");
    exercise(networkWrite, [] {
        static const uint8_t datagram[] = {1, 2, 3, 4};
        CHECK(ostrelSendGroupRaw("RAW", datagram, sizeof datagram, "{}") == 0);
    });

    // Each refusal wrote its error line; the hook has them once they have come through its queue.
    if (!eventually([] { return refusalLines.load() >= placeCount * lifecycleCount; }))
        std::fprintf(stderr, "%d refusal lines, not %d\n", refusalLines.load(), placeCount * lifecycleCount);
    CHECK(refusalLines.load() >= placeCount * lifecycleCount);
    CHECK(ostrelSetLoggingOutputOverride(nullptr) == 0);
    // The library still runs as the host left it, and ends when the host asks.
    CHECK(ostrelShutdown() == 0);
    CHECK(ostrelWin32LibraryDeinit() == 1);

    return finish(directory);
}
