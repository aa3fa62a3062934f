// The host's own audio devices under a group, through the exported functions and the real engine:
// once the host's unregister has returned, the engine never calls the device again, whatever its
// group does next.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/timeline/RiffUtils.hpp"
#include "ostrel.h"
#include "shared/logging/ILogger.hpp"
#include "tests/engine/api/HostEventLog.hpp"
#include "tests/engine/api/LibraryTestFixture.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tools/talker/Talker.hpp"

namespace HostAudioDeviceTests {

namespace {

// Every call of the host's audio devices: (device id, operation).
struct DeviceCalls {
    static inline std::mutex mutex;
    static inline std::vector<std::pair<int, int>> calls;

    static int callback(uint16_t deviceId, uint16_t, int operation, int)
    {
        std::lock_guard<std::mutex> hold(mutex);
        calls.emplace_back(deviceId, operation);
        return operation == 1 ? 7 : 0; // instance 7; every start succeeds
    }
    static size_t count()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return calls.size();
    }
    static size_t count(int operation)
    {
        std::lock_guard<std::mutex> hold(mutex);
        size_t n = 0;
        for (const auto& call : calls)
            n += call.second == operation;
        return n;
    }
    // The device ids the calls came with, each once.
    static std::vector<int> deviceIds()
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<int> ids;
        for (const auto& call : calls)
            if (std::find(ids.begin(), ids.end(), call.first) == ids.end())
                ids.push_back(call.first);
        return ids;
    }
};

class HostAudioDeviceTest : public LibraryTestSupport::LibraryTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LibraryTest::SetUp());
        const nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"audio", {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
            {"timelines", {{"storageRoot", dir.path("timelines")}, {"disableSigningAndVerification", true}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}}};
        ASSERT_NO_FATAL_FAILURE(start(policy));
        std::lock_guard<std::mutex> hold(DeviceCalls::mutex);
        DeviceCalls::calls.clear();
    }
};

TEST_F(HostAudioDeviceTest, OnceUnregisterReturnsTheDevicesAreNeverCalledAgain)
{
    const int microphone =
        ostrelAudioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1})", &DeviceCalls::callback);
    const int speaker =
        ostrelAudioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":2})", &DeviceCalls::callback);
    ASSERT_GT(microphone, 0);
    ASSERT_GT(speaker, 0);
    const nlohmann::json group = {{"id", "hosted"},
                                  {"type", 1},
                                  {"audio", {{"enabled", true}, {"inputId", microphone}, {"outputId", speaker}}},
                                  {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                  {"appTransport", {{"enabled", true}, {"id", "blackhole"}}}};
    ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
    ASSERT_EQ(0, ostrelJoinGroup("hosted"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("joined", "hosted") == 1; }, patience));
    ASSERT_EQ(2u, DeviceCalls::count(1)) << "an instance of each";

    ASSERT_EQ(0, ostrelAudioDeviceUnregister(microphone));
    ASSERT_EQ(0, ostrelAudioDeviceUnregister(speaker));
    const size_t callsAtReturn = DeviceCalls::count();

    // A transmission would start the microphone; the deletion stops and destroys both instances.
    ASSERT_EQ(0, ostrelBeginGroupTx("hosted", 0, 0));
    ASSERT_EQ(0, ostrelEndGroupTx("hosted"));
    ASSERT_EQ(0, ostrelDeleteGroup("hosted"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("deleted", "hosted") == 1; }, patience));
    EXPECT_EQ(callsAtReturn, DeviceCalls::count());
    EXPECT_EQ(2, capture.count(ILogger::levelWarning, "Engine",
                               "audio device " + std::to_string(microphone)
                                   + " unregistered while in use: its instances "
                                     "are silent from now on")
                     + capture.count(ILogger::levelWarning, "Engine",
                                     "audio device " + std::to_string(speaker)
                                         + " unregistered while in use: its instances are silent from now on"));
}

// A microphone block is taken whole by one task of "engineMainQ": one far larger than any device
// buffer would hold that queue past its watchdog, so it is refused before anything is queued.
TEST_F(HostAudioDeviceTest, MicrophoneBlockOverTheBoundIsRefusedWithALine)
{
    const int microphone =
        ostrelAudioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1})", &DeviceCalls::callback);
    ASSERT_GT(microphone, 0);
    const nlohmann::json group = {{"id", "talking"},
                                  {"type", 1},
                                  {"audio", {{"enabled", true}, {"inputId", microphone}, {"outputId", -1}}},
                                  {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                  {"appTransport", {{"enabled", true}, {"id", "blackhole"}}}};
    ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
    ASSERT_EQ(0, ostrelJoinGroup("talking"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("joined", "talking") == 1; }, patience));
    ASSERT_EQ(1u, DeviceCalls::count(1)) << "the microphone's instance";
    ASSERT_EQ(0, ostrelBeginGroupTx("talking", 0, 0));

    constexpr size_t bound = 65536;
    std::vector<int16_t> samples(16 * bound, 100);
    const uint16_t device = static_cast<uint16_t>(microphone);
    for (const size_t count : {bound + 1, 16 * bound, SIZE_MAX})
        EXPECT_EQ(-1, ostrelAudioDeviceWriteBuffer(device, 7, samples.data(), count)) << count;
    // One line says why; its repeats are held back (a host may call in a loop).
    EXPECT_EQ(1, capture.count(ILogger::levelError, "Engine",
                               "ostrelAudioDeviceWriteBuffer: block of " + std::to_string(bound + 1)
                                   + " samples for audio device " + std::to_string(microphone)
                                   + " is over the limit of 65536 - dropped"));
    EXPECT_EQ(0, ostrelAudioDeviceWriteBuffer(device, 7, samples.data(), bound)) << "the bound itself is taken";
    // The main queue answers, the group with it.
    EXPECT_NE(std::string::npos, std::string(ostrelGetAudioDevices()).find("\"list\""));
    ASSERT_EQ(0, ostrelEndGroupTx("talking"));
    ASSERT_EQ(0, ostrelDeleteGroup("talking"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("deleted", "talking") == 1; }, patience));
}

// A speaker read made from host code on "engineMainQ": the block it would wait for is mixed by that
// very queue. Each source keeps what its read answered; nothing may still be waiting.
struct MainQueueReads {
    static constexpr int notYet = 1000;
    static inline std::atomic<int> speaker{0};
    static inline std::atomic<int> fromStart{notYet};
    static inline std::atomic<int> fromTimer{notYet};

    static int read()
    {
        int16_t block[160];
        return ostrelAudioDeviceReadBuffer(static_cast<uint16_t>(speaker.load()), 7, block, 160);
    }
    // The speaker's start (operation 3) comes on "engineMainQ", once a talker is heard.
    static int device(uint16_t deviceId, uint16_t, int operation, int)
    {
        if (operation == 3 && deviceId == speaker.load() && fromStart.load() == notYet)
            fromStart = read();
        return operation == 1 ? 7 : 0;
    }
    static void timer(int phase, uint64_t)
    {
        if (phase == 2 && fromTimer.load() == notYet)
            fromTimer = read();
    }
};

// One long transmission to a port of 127.0.0.1, frame by frame, until stopped: the group's speaker
// has a source and runs meanwhile.
class LoopbackTalker {
public:
    explicit LoopbackTalker(uint16_t port) : port(port), thread([this] { run(); }) {}
    ~LoopbackTalker()
    {
        stopped = true;
        thread.join();
    }

private:
    void run()
    {
        const Talker::Sender sender;
        const sockaddr_in to = Talker::Sender::destination("127.0.0.1", port);
        Talker::Transmission transmission = Talker::randomTransmission();
        transmission.frames = 6000; // two minutes, far beyond the test
        auto due = std::chrono::steady_clock::now();
        for (const std::vector<uint8_t>& datagram : Talker::datagrams(transmission)) {
            if (stopped)
                break;
            sender.send(to, datagram);
            due += Talker::framePeriod;
            std::this_thread::sleep_until(due);
        }
    }

    uint16_t port;
    std::atomic<bool> stopped{false};
    std::thread thread;
};

// A UDP port of 127.0.0.1 free a moment ago.
uint16_t freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        address.sin_port = 0;
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(HostAudioDeviceTest, SpeakerReadFromTheMainQueueIsRefusedAtOnce)
{
    const int speaker =
        ostrelAudioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":2})", &MainQueueReads::device);
    ASSERT_GT(speaker, 0);
    MainQueueReads::speaker = speaker;
    const uint16_t port = freeUdpPort();
    ASSERT_NE(0, port);
    const nlohmann::json group = {{"id", "read-on-main"},
                                  {"type", 1},
                                  {"interfaceName", "lo"},
                                  {"audio", {{"enabled", true}, {"inputId", -1}, {"outputId", speaker}}},
                                  {"txAudio", {{"enabled", false}}},
                                  {"rx", {{"address", "127.0.0.1"}, {"port", port}}},
                                  {"tx", {{"address", "127.0.0.1"}, {"port", port}}}};
    ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
    ASSERT_EQ(0, ostrelJoinGroup("read-on-main"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("joined", "read-on-main") == 1; }, patience));

    // The talker's first packets start the speaker: its device callback reads on the main queue.
    LoopbackTalker talker(port);
    ASSERT_TRUE(eventually([] { return MainQueueReads::fromStart.load() != MainQueueReads::notYet; }, patience));
    EXPECT_EQ(-1, MainQueueReads::fromStart.load());

    // The speaker runs; the host's timer reads on the main queue too.
    ASSERT_EQ(0, ostrelRegisterForHighResolutionTimerNative(20, &MainQueueReads::timer));
    ASSERT_TRUE(eventually([] { return MainQueueReads::fromTimer.load() != MainQueueReads::notYet; }, patience));
    EXPECT_EQ(-1, MainQueueReads::fromTimer.load());
    EXPECT_EQ(0, ostrelUnregisterFromHighResolutionTimerNative());

    // The refusal says why, and the engine goes on: the read works from a thread of the host's.
    EXPECT_LE(1, capture.count(ILogger::levelError, "Engine",
                               "ostrelAudioDeviceReadBuffer cannot be called on \"engineMainQ\" (from a timer or "
                               "device callback): it waits for that queue to mix the block"));
    int16_t block[160];
    EXPECT_LT(0, ostrelAudioDeviceReadBuffer(static_cast<uint16_t>(speaker), 7, block, 160));
}

// A microphone the host registers as the default input is what a file recording and a group that
// asks for the default (0) take: made, started and fed through the host's own callback and buffer
// calls under the id its registration returned, as when a group names it by that id.
TEST_F(HostAudioDeviceTest, AHostMicrophoneMarkedDefaultIsOpenedAndFedUnderItsOwnId)
{
    const int microphone = ostrelAudioDeviceRegister(
        R"({"samplingRate":8000,"channels":1,"direction":1,"isDefault":true})", &DeviceCalls::callback);
    ASSERT_GT(microphone, 0);
    const uint16_t device = static_cast<uint16_t>(microphone);

    const std::string file = dir.path("default.wav");
    ASSERT_EQ(0, ostrelBeginFileRecording(nlohmann::json{{"id", "R"}, {"fileName", file}}.dump().c_str()));
    ASSERT_TRUE(eventually([] { return DeviceCalls::count(3) == 1; }, patience)) << "the microphone never started";
    std::vector<int16_t> written;
    for (int block = 0; block < 25; ++block) {
        std::vector<int16_t> samples(160);
        for (size_t n = 0; n < samples.size(); ++n)
            samples[n] = static_cast<int16_t>(block * 160 + n);
        ASSERT_EQ(0, ostrelAudioDeviceWriteBuffer(device, 7, samples.data(), samples.size()));
        written.insert(written.end(), samples.begin(), samples.end());
    }
    ASSERT_EQ(0, ostrelEndFileRecording("R"));
    std::vector<int16_t> recorded;
    ASSERT_TRUE(eventually([&] { return RiffUtils::readRiff(file, {.samples = &recorded}); }, patience));
    EXPECT_EQ(written, recorded);

    // A group transmitting from the default input.
    const uint16_t port = freeUdpPort();
    ASSERT_NE(0, port);
    const nlohmann::json group = {{"id", "by-default"},
                                  {"type", 1},
                                  {"interfaceName", "lo"},
                                  {"audio", {{"enabled", true}, {"inputId", 0}, {"outputId", -1}}},
                                  {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                  {"rx", {{"address", "127.0.0.1"}, {"port", port}}},
                                  {"tx", {{"address", "127.0.0.1"}, {"port", port}}}};
    ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
    ASSERT_EQ(0, ostrelJoinGroup("by-default"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("connected", "by-default") == 1; }, patience));
    ASSERT_EQ(0, ostrelBeginGroupTx("by-default", 0, 0));
    ASSERT_TRUE(eventually(
        [] {
            return HostEventLog::count("txStarted", "by-default") + HostEventLog::count("txFailed", "by-default") > 0;
        },
        patience));
    EXPECT_EQ(1u, HostEventLog::count("txStarted", "by-default"));
    EXPECT_EQ(0u, HostEventLog::count("txFailed", "by-default"));
    EXPECT_TRUE(eventually([] { return DeviceCalls::count(3) == 2; }, patience)) << "started for the group";
    ASSERT_EQ(0, ostrelEndGroupTx("by-default"));
    ASSERT_EQ(0, ostrelDeleteGroup("by-default"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("deleted", "by-default") == 1; }, patience));
    EXPECT_EQ(std::vector<int>{microphone}, DeviceCalls::deviceIds());
}

} // namespace

} // namespace HostAudioDeviceTests
