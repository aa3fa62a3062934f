// The engine's shared microphone and speakers under the threads that touch them at once: a group
// transmits from the host's microphone while file recordings of that microphone begin and end,
// the host feeds the microphone and reads the speakers from threads of its own, and speakers are
// made and released on "engineMainQ". Meant for ThreadSanitizer (and ASan): the verdict is a clean
// run whose recordings were written and whose group sent audio.
#include "engine/core/Engine.hpp"

#include "engine/audio/AudioOutput.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/Sockets.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace SharedAudioConcurrencyTests {

namespace {

// The host's side of its devices: each create gets the next instance id, kept per device.
struct HostDevices {
    std::mutex lock;
    int32_t nextInstance = 1;
    std::map<int16_t, std::vector<int16_t>> instances;

    std::vector<int16_t> of(int32_t deviceId)
    {
        std::lock_guard<std::mutex> guard(lock);
        return instances[static_cast<int16_t>(deviceId)];
    }
};
HostDevices* host = nullptr;

int32_t hostControl(int16_t deviceId, int16_t, int32_t operation, intptr_t)
{
    if (operation != 1)
        return 0;
    std::lock_guard<std::mutex> guard(host->lock);
    const auto instance = static_cast<int16_t>(host->nextInstance++);
    host->instances[deviceId].push_back(instance);
    return instance;
}

int32_t registerDevice(Engine& engine, int direction, bool isDefault)
{
    const std::string descriptor = nlohmann::json{
        {"samplingRate", 16000},
        {"channels", 2},
        {"direction", direction},
        {"name", "host device"},
        {"isDefault", isDefault}}.dump();
    return engine.audioDeviceRegister(descriptor.c_str(), hostControl);
}

// A source that gives a constant, so that the speakers mix and the host's reads get audio.
class ConstantSource : public IAudioSource {
public:
    void getSourceState(bool* muted, std::int32_t* left, std::int32_t* right, std::int32_t* gain) override
    {
        *muted = false;
        *left = 100;
        *right = 100;
        *gain = 0;
    }
    std::size_t pollSourceAudio(std::int16_t* destination, std::size_t count, bool) override
    {
        for (std::size_t i = 0; i < count; ++i)
            destination[i] = 1000;
        return count;
    }
};

// A UDP socket on 127.0.0.1 that the group transmits to; counts what arrived.
struct Receiver {
    Receiver()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
    }
    size_t drain()
    {
        uint8_t buffer[2048];
        while (::recv(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
            ++datagrams;
        return datagrams;
    }
    ScopedSocket socket{AF_INET, SOCK_DGRAM};
    uint16_t port = 0;
    size_t datagrams = 0;
};

// A port of 127.0.0.1 that nothing was bound to a moment ago, for the group's receiver.
uint16_t unusedPort()
{
    Receiver probe;
    return probe.port;
}

TEST(SharedAudioConcurrency, RecordingsHostReadsAndSpeakerReleasesBesideATransmittingGroup)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    HostDevices devices;
    host = &devices;
    Receiver receiver;
    ConstantSource source; // outlives the engine's speakers

    auto engine = std::make_unique<Engine>();
    ASSERT_TRUE(engine->performInitialization());
    engine->setWaveDeviceSourceForTesting([](bool) { return std::vector<AudioUtils::WaveDevice>{}; });
    engine->setUserIdentity("{}");
    const nlohmann::json policy = {
        {"dataDirectory", dir.path("data")},
        {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
        {"timelines", {{"disableSigningAndVerification", true}}},
        {"internals",
         {{"watchdog", {{"enabled", false}}},
          {"delayedMicrophoneClosureSecs", 0},
          {"housekeeperIntervalMs", 3600000},
          {"maxTxSecs", 0}}},
        {"database", {{"type", 2}}},
        {"audio", {{"hardwareEnabled", false}}}};
    ASSERT_TRUE(engine->setPolicy(policy.dump().c_str()));
    ASSERT_TRUE(engine->start());

    const int32_t microphone = registerDevice(*engine, 1, true);
    const int32_t groupSpeaker = registerDevice(*engine, 2, true);
    const int32_t spareSpeaker = registerDevice(*engine, 2, false);
    ASSERT_GT(microphone, 0);
    ASSERT_GT(groupSpeaker, 0);
    ASSERT_GT(spareSpeaker, 0);

    const nlohmann::json group = {{"id", "TX"},
                                  {"type", 1},
                                  {"interfaceName", "lo"},
                                  {"alias", "BOB"},
                                  {"timeline", {{"enabled", false}}},
                                  {"audio", {{"enabled", true}, {"inputId", microphone}, {"outputId", groupSpeaker}}},
                                  {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                  {"rx", {{"address", "127.0.0.1"}, {"port", unusedPort()}}},
                                  {"tx", {{"address", "127.0.0.1"}, {"port", receiver.port}}}};
    ASSERT_TRUE(engine->createGroup(group.dump().c_str()));
    ASSERT_TRUE(engine->joinGroup("TX"));
    ASSERT_TRUE(eventually([&] { return !devices.of(groupSpeaker).empty() && !devices.of(microphone).empty(); }));
    // A group transmits once it is connected.
    ASSERT_TRUE(eventually([&] {
        for (const CapturedLine& line : log.logger.lines())
            if (line.tag == "Group" && line.text.find("packet receiver is connected") != std::string::npos)
                return true;
        return false;
    }));
    ASSERT_TRUE(engine->beginGroupTx("TX", 0, 0));
    // The group's speaker plays a source of its own meanwhile.
    AudioOutput* sharedSpeaker = nullptr;
    ASSERT_TRUE(engine->getMainQueue()->submitAndWait("play", [&] {
        sharedSpeaker = engine->createAudioOutput(groupSpeaker);
        if (sharedSpeaker != nullptr)
            sharedSpeaker->addSource(&source);
    }));
    ASSERT_NE(nullptr, sharedSpeaker);

    std::atomic<bool> done{false};
    const auto microphoneInstance = devices.of(microphone).front();
    const auto groupSpeakerInstance = devices.of(groupSpeaker).front();

    // The host's capture thread: 20 ms blocks at the device's format, as fast as the queue takes them.
    std::thread writer([&] {
        std::vector<int16_t> block(640);
        int16_t value = 0;
        while (!done) {
            for (int16_t& sample : block)
                sample = value += 7;
            engine->audioDeviceWriteBuffer(static_cast<int16_t>(microphone), microphoneInstance, block.data(), 640);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The host's playout threads: the group's speaker, and the spare one that comes and goes.
    std::atomic<int> groupReads{0};
    std::atomic<int> spareReads{0};
    const auto reader = [&](int32_t device, std::function<int16_t()> instance, std::atomic<int>& reads) {
        return std::thread([&, device, instance] {
            std::vector<int16_t> buffer(640);
            while (!done) {
                const int32_t got =
                    engine->audioDeviceReadBuffer(static_cast<int16_t>(device), instance(), buffer.data(), 640);
                EXPECT_TRUE(got == 640 || got == 0 || got == -5) << got;
                if (got == 640)
                    ++reads;
                else
                    std::this_thread::yield();
            }
        });
    };
    std::atomic<int16_t> spareInstance{0};
    std::thread groupReader = reader(
        groupSpeaker, [&] { return groupSpeakerInstance; }, groupReads);
    std::thread spareReader = reader(
        spareSpeaker, [&] { return spareInstance.load(); }, spareReads);
    // A failed assertion returns early: the threads end before what they use goes.
    struct Joiner {
        std::atomic<bool>& done;
        std::vector<std::thread*> threads;
        ~Joiner()
        {
            done = true;
            for (std::thread* t : threads)
                if (t->joinable())
                    t->join();
        }
    } joiner{done, {&writer, &groupReader, &spareReader}};

    // Recordings of the same microphone begin and end while speakers are made and released.
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        const std::string id = "R" + std::to_string(round);
        const std::string request =
            nlohmann::json{{"id", id}, {"fileName", dir.path(id + ".wav")}, {"maxMs", 1000}}.dump();
        ASSERT_TRUE(engine->beginFileRecording(request.c_str()));
        AudioOutput* spare = nullptr;
        ASSERT_TRUE(engine->getMainQueue()->submitAndWait("speaker", [&] {
            spare = engine->createAudioOutput(spareSpeaker);
            if (spare != nullptr) {
                spare->addSource(&source);
                spareInstance = static_cast<int16_t>(spare->getInstanceId());
            }
        }));
        ASSERT_NE(nullptr, spare);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(engine->getMainQueue()->submitAndWait("release", [&] {
            spare->removeSource(&source);
            engine->releaseAudioOutput(spare);
        }));
        ASSERT_TRUE(engine->endFileRecording(id.c_str()));
    }
    ASSERT_TRUE(engine->endGroupTx("TX"));
    ASSERT_TRUE(engine->getMainQueue()->submitAndWait("silence", [&] {
        sharedSpeaker->removeSource(&source);
        engine->releaseAudioOutput(sharedSpeaker);
    }));
    ASSERT_TRUE(engine->getMainQueue()->submitAndWait("drain", [] {}));
    ASSERT_TRUE(engine->getSlowQueue()->submitAndWait("drain", [] {}));
    done = true;
    for (std::thread* t : joiner.threads)
        t->join();

    size_t written = 0;
    for (int round = 0; round < rounds; ++round)
        written += std::filesystem::exists(dir.path("R" + std::to_string(round) + ".wav")) ? 1 : 0;
    EXPECT_EQ(static_cast<size_t>(rounds), written);
    EXPECT_GT(groupReads.load(), 0);
    EXPECT_GT(spareReads.load(), 0);
    EXPECT_TRUE(eventually([&] { return receiver.drain() > 0; })) << "the group never transmitted";
    if (::testing::Test::HasFailure()) {
        for (const CapturedLine& line : log.logger.lines())
            if (line.level <= ILogger::levelInformation || line.tag == "Group")
                std::printf("%d %s %s\n", line.level, line.tag.c_str(), line.text.c_str());
    }

    engine->stop();
    engine->performCleanup();
    engine.reset();
    host = nullptr;
}

} // namespace

} // namespace SharedAudioConcurrencyTests
