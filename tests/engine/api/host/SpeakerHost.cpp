// A host of libostrel.so (C++ only for the stand-alone talker's wire format) that plays its own
// speaker, 8 kHz mono, by reading it from threads of its own while everything around the speaker
// changes: two talkers' transmissions begin and end (each one a source of the speaker that comes
// and goes), a second group on the same speaker is created and deleted, and the first group
// begins and ends transmissions. First one reader, then two on the same speaker instance; then
// ostrelShutdown with both still reading.
//
// The verdict is progress, never time: after every change each reader must finish reads with a
// mixed block again, the speaker must have played the talkers' audio, and the shutdown must
// return. A wait that gives up (after a minute, far beyond any machine's slowness) is a reader
// left waiting for good. The longest read and the shutdown's time are printed as figures.
//
// Optional argument: seconds of churn per phase (without it, three rounds each).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HostSupport.hpp"
#include "ostrel.h"
#include "tools/talker/Talker.hpp"

namespace {

using namespace HostSupport;

// Transmissions of half a second with half a second between them, to a port of 127.0.0.1, each
// from a new stream, until stopped.
class LoopbackTalker {
public:
    explicit LoopbackTalker(uint16_t port, uint32_t seed) : port(port), random(seed), thread([this] { run(); }) {}
    ~LoopbackTalker()
    {
        stopped = true;
        thread.join();
    }

private:
    void run()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        auto due = Clock::now();
        while (!stopped) {
            Talker::Transmission transmission = Talker::randomTransmission(random);
            transmission.frames = 25;
            for (const std::vector<uint8_t>& datagram : Talker::datagrams(transmission)) {
                if (stopped)
                    break;
                ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                due += Talker::framePeriod;
                std::this_thread::sleep_until(due);
            }
            // Long enough for the group to let the talker go: the speaker has no source for a while.
            due += 25 * Talker::framePeriod;
            std::this_thread::sleep_until(due);
        }
        ::close(fd);
    }

    uint16_t port;
    std::mt19937 random;
    std::atomic<bool> stopped{false};
    std::thread thread;
};

// What the groups reported, per group: the churn waits for each change to take effect.
struct GroupEvents {
    std::atomic<int> created{0};
    std::atomic<int> deleted{0};
    std::atomic<int> rxStarted{0};
    std::atomic<int> talkersChanged{0};
    std::atomic<int> txStarted{0};
    std::atomic<int> txOver{0}; // ended or failed
};
GroupEvents firstEvents;
GroupEvents secondEvents;

GroupEvents* eventsOf(const char* id)
{
    if (id == nullptr)
        return nullptr;
    if (std::string(id) == "FIRST")
        return &firstEvents;
    return std::string(id) == "SECOND" ? &secondEvents : nullptr;
}

template <std::atomic<int> GroupEvents::*counter> void count(const char* id, const char*)
{
    if (GroupEvents* events = eventsOf(id))
        ++(events->*counter);
}

void registerCallbacks()
{
    OstrelEventCallbacks callbacks{};
    callbacks.onGroupCreated = count<&GroupEvents::created>;
    callbacks.onGroupDeleted = count<&GroupEvents::deleted>;
    callbacks.onGroupRxStarted = count<&GroupEvents::rxStarted>;
    callbacks.onGroupRxSpeakersChanged = [](const char* id, const char*, const char* extra) {
        count<&GroupEvents::talkersChanged>(id, extra);
    };
    callbacks.onGroupTxStarted = count<&GroupEvents::txStarted>;
    callbacks.onGroupTxEnded = count<&GroupEvents::txOver>;
    callbacks.onGroupTxFailed = count<&GroupEvents::txOver>;
    CHECK(ostrelRegisterEventCallbacks(&callbacks) == 0);
}

// Waits for the group's counter to pass the value it had before the change.
void awaitEvent(const std::atomic<int>& counter, int before, const char* what)
{
    if (!eventually([&] { return counter.load() > before; })) {
        std::fprintf(stderr, "no event: %s (first: talkers %d, tx %d/%d; second: created %d, rx %d, deleted %d)\n",
                     what, firstEvents.talkersChanged.load(), firstEvents.txStarted.load(), firstEvents.txOver.load(),
                     secondEvents.created.load(), secondEvents.rxStarted.load(), secondEvents.deleted.load());
        giveUp("an expected group event did not come");
    }
}

std::atomic<int> nextInstance{1};
std::atomic<int> speakerDevice{-1};
std::atomic<int> speakerInstance{0};

int deviceControl(uint16_t deviceId, uint16_t, int operation, int)
{
    if (operation != 1)
        return 0;
    const int instance = nextInstance++;
    if (deviceId == speakerDevice.load())
        speakerInstance = instance;
    return instance;
}

// A host thread playing the speaker: reads of 20 ms blocks, back to back, as a device that is
// never starved would make them.
class Reader {
public:
    Reader() : thread([this] { run(); }) {}
    ~Reader()
    {
        stopped = true;
        thread.join();
    }

    // Reads that returned a mixed block, and those whose block held sound.
    uint64_t mixed() const { return mixedReads.load(); }
    uint64_t audible() const { return audibleReads.load(); }
    double longestMs() const { return longest.load() / 1000.0; }
    // Reads from now on do not count towards the longest (the shutdown's reads wait for it).
    void stopTiming() { timing = false; }
    // The library answered -2: it is shut down.
    bool ended() const { return finished.load(); }

private:
    void run()
    {
        std::vector<int16_t> block(160);
        while (!stopped) {
            const auto start = Clock::now();
            const int result =
                ostrelAudioDeviceReadBuffer(static_cast<uint16_t>(speakerDevice.load()),
                                            static_cast<uint16_t>(speakerInstance.load()), block.data(), block.size());
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            if (timing && took > longest.load())
                longest = took;
            if (result == -2) {
                finished = true;
                break;
            }
            if (result > 0) {
                ++mixedReads;
                if (std::any_of(block.begin(), block.begin() + result, [](int16_t s) { return s != 0; }))
                    ++audibleReads;
            } else {
                // The speaker does not run (yet): no block to wait for.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    std::atomic<bool> stopped{false};
    std::atomic<bool> timing{true};
    std::atomic<bool> finished{false};
    std::atomic<uint64_t> mixedReads{0};
    std::atomic<uint64_t> audibleReads{0};
    std::atomic<int64_t> longest{0};
    std::thread thread;
};

// Every reader finishes reads with a mixed block again.
void awaitProgress(const std::vector<std::unique_ptr<Reader>>& readers, const char* after)
{
    for (const std::unique_ptr<Reader>& reader : readers) {
        const uint64_t before = reader->mixed();
        if (!eventually([&] { return reader->mixed() >= before + 3; })) {
            std::fprintf(stderr, "a reader finished no read after: %s\n", after);
            giveUp("a speaker read never returned");
        }
    }
}

std::string groupJson(const char* id, uint16_t rxPort, uint16_t txPort, int microphone, int speaker)
{
    char text[1024];
    std::snprintf(text, sizeof text,
                  "{\"id\":\"%s\",\"type\":1,\"interfaceName\":\"lo\",\"alias\":\"HOST\","
                  "\"timeline\":{\"enabled\":false},"
                  "\"audio\":{\"enabled\":true,\"inputId\":%d,\"outputId\":%d},"
                  "\"txAudio\":{\"encoder\":1,\"framingMs\":20,\"fdx\":true},"
                  "\"rx\":{\"address\":\"127.0.0.1\",\"port\":%u},\"tx\":{\"address\":\"127.0.0.1\",\"port\":%u}}",
                  id, microphone, speaker, rxPort, txPort);
    return text;
}

// One round of everything that changes the speaker's users and sources: each change is waited for
// (its event), then the readers must get blocks again.
void churn(const std::vector<std::unique_ptr<Reader>>& readers, const std::string& second)
{
    int before = secondEvents.rxStarted.load();
    CHECK(ostrelCreateGroup(second.c_str()) == 0);
    CHECK(ostrelJoinGroup("SECOND") == 0);
    awaitEvent(secondEvents.rxStarted, before, "the second group heard its talker");
    awaitProgress(readers, "the second group's talker joined the speaker");

    before = firstEvents.txStarted.load();
    const int overBefore = firstEvents.txOver.load();
    CHECK(ostrelBeginGroupTx("FIRST", 0, 0) == 0);
    awaitEvent(firstEvents.txStarted, before, "the first group transmits");
    awaitProgress(readers, "the first group began a transmission");
    CHECK(ostrelEndGroupTx("FIRST") == 0);
    awaitEvent(firstEvents.txOver, overBefore, "the first group's transmission ended");
    awaitProgress(readers, "the first group ended its transmission");

    // A talker of the first group came or went: a source of the speaker with it.
    before = firstEvents.talkersChanged.load();
    awaitEvent(firstEvents.talkersChanged, before, "the first group's talkers changed");
    awaitProgress(readers, "the first group's talkers changed");

    before = secondEvents.deleted.load();
    CHECK(ostrelDeleteGroup("SECOND") == 0);
    awaitEvent(secondEvents.deleted, before, "the second group was deleted");
    awaitProgress(readers, "the second group was deleted");
}

void runPhase(const std::vector<std::unique_ptr<Reader>>& readers, const std::string& second, double seconds,
              const char* name)
{
    const auto start = Clock::now();
    int rounds = 0;
    do {
        churn(readers, second);
        ++rounds;
    } while (seconds > 0 ? std::chrono::duration<double>(Clock::now() - start).count() < seconds : rounds < 3);
    std::printf("%s: %d rounds in %.1f s;", name, rounds, std::chrono::duration<double>(Clock::now() - start).count());
    for (const std::unique_ptr<Reader>& reader : readers)
        std::printf(" reader: %llu blocks (%llu audible), longest read %.1f ms;",
                    static_cast<unsigned long long>(reader->mixed()),
                    static_cast<unsigned long long>(reader->audible()), reader->longestMs());
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0;
    char directory[] = "/tmp/ostrel-speaker-XXXXXX";
    if (mkdtemp(directory) == nullptr)
        return 2;
    const std::string policy =
        std::string("{\"dataDirectory\":\"") + directory
        + "/data\",\"networking\":{\"defaultNic\":\"lo\","
          "\"inboundProcessorInactivityMs\":200,\"signalledInboundProcessorInactivityMs\":200},"
          "\"internals\":{\"watchdog\":{\"enabled\":false},\"rtpExpirationCheckIntervalMs\":100},"
          "\"audio\":{\"hardwareEnabled\":false,\"internalRate\":8000,\"internalChannels\":1},"
          "\"timelines\":{\"disableSigningAndVerification\":true},"
          "\"security\":{\"certificate\":{\"certificate\":\"host\",\"key\":\"host\"}}}";

    CHECK(ostrelWin32LibraryInit());
    ostrelSetLogLevel(1);
    registerCallbacks();
    if (ostrelInitialize(policy.c_str(), "{}", nullptr) != 0 || ostrelStart() != 0)
        giveUp("the library did not start");
    const int microphone = ostrelAudioDeviceRegister(
        R"({"samplingRate":8000,"channels":1,"direction":1,"name":"host microphone"})", deviceControl);
    speakerDevice = ostrelAudioDeviceRegister(
        R"({"samplingRate":8000,"channels":1,"direction":2,"name":"host speaker"})", deviceControl);
    CHECK(microphone > 0);
    CHECK(speakerDevice.load() > 0);

    const uint16_t firstPort = unusedPort();
    const uint16_t secondPort = unusedPort();
    const uint16_t sinkPort = unusedPort();
    const std::string first = groupJson("FIRST", firstPort, sinkPort, microphone, speakerDevice.load());
    const std::string second = groupJson("SECOND", secondPort, sinkPort, microphone, speakerDevice.load());
    CHECK(ostrelCreateGroup(first.c_str()) == 0);
    CHECK(ostrelJoinGroup("FIRST") == 0);
    if (!eventually([] { return speakerInstance.load() > 0; }))
        giveUp("the first group made no speaker");

    LoopbackTalker firstTalker(firstPort, 1);
    LoopbackTalker secondTalker(secondPort, 2);
    std::vector<std::unique_ptr<Reader>> readers;
    readers.push_back(std::make_unique<Reader>());
    // The first group plays the talker's audio before anything changes.
    CHECK(eventually([&] { return readers[0]->audible() > 0; }));

    runPhase(readers, second, seconds, "one reader");
    readers.push_back(std::make_unique<Reader>());
    runPhase(readers, second, seconds, "two readers");
    for (const std::unique_ptr<Reader>& reader : readers) {
        CHECK(reader->audible() > 0);
        reader->stopTiming();
    }

    // Both readers keep reading while the library shuts down; each gets -2 in the end.
    std::atomic<bool> shutDown{false};
    std::thread guard([&] {
        if (!eventually([&] { return shutDown.load(); }))
            giveUp("ostrelShutdown did not return");
    });
    const auto shutdownStart = Clock::now();
    CHECK(ostrelShutdown() == 0);
    const double shutdownMs = std::chrono::duration<double, std::milli>(Clock::now() - shutdownStart).count();
    shutDown = true;
    guard.join();
    std::printf("shutdown with two readers: %.1f ms\n", shutdownMs);
    for (const std::unique_ptr<Reader>& reader : readers)
        CHECK(eventually([&] { return reader->ended(); }));
    readers.clear();
    CHECK(ostrelWin32LibraryDeinit() == 1);

    return finish(directory);
}
