/*
 * Runs a real Engine against a pretend audio host and checks who owns its microphones and
 * speakers, when they start and stop, and what sound passes through them. The fixture publishes
 * its HostDevices through a global pointer; the engine calls hostControl for the devices a test
 * registers, and the tests judge by the operations recorded there, by log lines and by samples.
 * Audio objects are made, used and released in tasks on the engine's main queue, which the tests
 * wait for before they look at a result. Engine, clock, log and directory belong to the fixture,
 * so they last for the whole test.
 */
#include "engine/core/Engine.hpp"

#include "engine/audio/AbstractedSpeaker.hpp"
#include "engine/audio/ApplicationMicrophone.hpp"
#include "engine/audio/ApplicationSpeaker.hpp"
#include "engine/audio/FileMicrophone.hpp"
#include "engine/audio/IAudioCapturedNotification.hpp"
#include "engine/audio/NullSpeaker.hpp"
#include "engine/timeline/RiffUtils.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace EngineAudioTests {

namespace {

// Matched against a descriptor's name, not its id: virtualDeviceId() turns it into the id the
// engine gave it. No test registers it, the engine lists it by itself.
constexpr const char* virtualDevice = "76964560-4910-4523-9F06-0CA9ADCB7490";

// The host's side of its devices: each create gets the next instance id (or createAnswer when it
// is set), every call is counted by operation.
struct HostDevices {
    // Taken by hostControl() and count(), since the engine can call the host from its main queue
    // while the test thread is counting.
    std::mutex lock;
    // Operation codes in the order they came. The tests rely on 1 for create, 2 for destroy, 3 for
    // start and 4 for stop.
    std::vector<int32_t> operations;
    // Handed out and then raised, so the newest instance is nextInstance - 1: after one create
    // that answered 1, this is 2.
    int32_t nextInstance = 1;
    // Negative means "hand out the next id". Zero counts as set, so a test can make the host
    // answer 0, which the engine takes for a failed create.
    int32_t createAnswer = -1;

    int count(int32_t operation)
    {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (int32_t op : operations)
            n += op == operation ? 1 : 0;
        return n;
    }
};
// hostControl is a plain function without a context argument, so this pointer is its only way to
// the running test's devices. It is dereferenced unchecked and must be set whenever an engine can
// call the host.
HostDevices* host = nullptr;

int32_t hostControl(int16_t, int16_t, int32_t operation, intptr_t)
{
    std::lock_guard<std::mutex> guard(host->lock);
    host->operations.push_back(operation);
    // Only a create has an answer that matters here, the instance id; the other operations report
    // 0.
    if (operation == 1)
        return host->createAnswer >= 0 ? host->createAnswer : host->nextInstance++;
    return 0;
}

// Direction 1 is an input and 2 an output. At 16000 Hz and 2 channels, 20 ms is 320 samples a
// channel, 640 in all, which is the block size the recording test writes.
std::string deviceJson(int direction, bool isDefault)
{
    return nlohmann::json{{"samplingRate", 16000},
                          {"channels", 2},
                          {"direction", direction},
                          {"name", "host device"},
                          {"isDefault", isDefault}}
        .dump();
}

// Subscriber that counts the raw blocks it is given and ignores encoded ones. The counters are
// atomic because the test thread reads them while captures may arrive on another.
class Target : public IAudioCapturedNotification {
public:
    bool onAudioCapturePreEncode(const std::int16_t*, std::size_t count, int) override
    {
        ++blocks;
        samples += count;
        return false;
    }
    void onAudioCaptureEncoded(const std::uint8_t*, std::size_t, std::size_t, int) override {}
    std::uint32_t getCaptureCodecType() override { return codecType; }
    int getCaptureFramingMs() override { return 20; }
    int getCaptureBlockCount() override { return 0; }
    bool getCaptureDtx() override { return false; }
    void onAudioCaptureProvidedInfo(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, double) override {}
    // Left open to change because the engine looks at it on subscribing: the default 5 is
    // accepted, while 0 makes subscribeToAudioInput() return false.
    std::uint32_t codecType = 5;
    std::atomic<int> blocks{0};
    std::atomic<std::size_t> samples{0};
};

// Counts a file microphone's reports, from whichever thread they come.
struct EntityReports : public IAudioEntityNotification {
    void onAudioEntityNotification(AudioEntity*, int code) override
    {
        // Codes outside 0 to 4 are dropped, which keeps the index inside counts.
        if (code >= 0 && code < 5)
            ++counts[code];
    }
    std::atomic<int> counts[5] = {};
};

class EngineAudioTest : public ::testing::Test {
protected:
    EngineAudioTest() { host = &devices; }
    // The engine is stopped and cleaned up while host still points at the devices, since closing
    // them can call hostControl. A test that has already reset its engine skips this.
    ~EngineAudioTest() override
    {
        if (engine) {
            engine->stop();
            engine->performCleanup();
        }
        host = nullptr;
    }

    // Started engines run only the housekeeping passes a test asks for, on the test's clock.
    void makeEngine(int delaySecs = 15, bool start = false)
    {
        // An ASSERT in here leaves only this function, not the test that called it.
        engine = std::make_unique<Engine>();
        ASSERT_TRUE(engine->performInitialization());
        // An empty list of wave devices keeps the machine's own sound hardware out of the
        // descriptors, so results don't depend on where the test runs.
        engine->setWaveDeviceSourceForTesting([](bool) { return std::vector<AudioUtils::WaveDevice>{}; });
        engine->setUserIdentity("{}");
        engine->setMonotonicClockForTesting(&nowMs);
        // The housekeeper's interval of 3600000 ms is an hour, so its own passes don't come during
        // a test and runHousekeepingPassForTesting() decides when delayed closures are looked at.
        nlohmann::json policy = {
            {"dataDirectory", dir.path("data")},
            {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
            {"timelines", {{"disableSigningAndVerification", true}}},
            {"internals",
             {{"watchdog", {{"enabled", false}}},
              {"delayedMicrophoneClosureSecs", delaySecs},
              {"housekeeperIntervalMs", 3600000}}},
            {"database", {{"type", 2}}},
            {"audio", {{"hardwareEnabled", false}}}};
        ASSERT_TRUE(engine->setPolicy(policy.dump().c_str()));
        if (start) {
            ASSERT_TRUE(engine->start());
        }
    }

    // Waits for the task, so f may capture the test's locals by reference. With an empty f it
    // serves as a barrier: tasks queued earlier have run when it returns. An ASSERT inside f
    // leaves f alone and the test goes on.
    template <class F> void onMain(F f)
    {
        ASSERT_TRUE(engine->getMainQueue()->submitAndWait("test", [&] { f(); }));
    }

    int32_t registerDevice(int direction, bool isDefault)
    {
        return engine->audioDeviceRegister(deviceJson(direction, isDefault).c_str(), hostControl);
    }

    int32_t virtualDeviceId()
    {
        for (const auto& descriptor : engine->getAudioDeviceDescriptors()) {
            if (descriptor.name == virtualDevice)
                return descriptor.deviceId;
        }
        // No descriptor has that name; -1 is then passed on as the device id.
        return -1;
    }

    // Lines of this level from the Engine that hold the text.
    int containing(int level, const char*, const char* text)
    {
        int n = 0;
        for (const std::string& line : log.logger.texts(level, "Engine"))
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    HostDevices devices;
    ManualClock nowMs{1000000};
    // Declared last so that it is destroyed first: the engine holds a pointer to nowMs and can
    // reach devices through hostControl.
    std::unique_ptr<Engine> engine;
};

// The default device is the device it names: asked for as the default or by its id, one microphone,
// made once at the host under that id (the host's buffer calls find it by that id).
TEST_F(EngineAudioTest, MicrophonesAreSharedPerDevice)
{
    makeEngine();
    const int32_t input = registerDevice(1, true);
    const int32_t output = registerDevice(2, true);
    onMain([&] {
        AudioInput* first = engine->createAudioInput(0);
        AudioInput* again = engine->createAudioInput(0);
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(first, again);
        // Each successful create adds a use, even when it returns a microphone that exists
        // already, so the caller owes one release for each.
        EXPECT_EQ(2, first->useCount());
        EXPECT_NE(nullptr, dynamic_cast<ApplicationMicrophone*>(first));
        EXPECT_EQ(input, first->getDeviceId());

        AudioInput* byId = engine->createAudioInput(input);
        EXPECT_EQ(first, byId);
        EXPECT_EQ(3, first->useCount());

        // An output's id gives no input: never the default one in its place.
        EXPECT_EQ(nullptr, engine->createAudioInput(output));

        // Three creates, three releases: the count goes from 3 to 0 and only the last release
        // destroys the host's instance.
        for (AudioInput* microphone : {first, first, byId})
            engine->releaseAudioInput(microphone);
        // The one instance made at the host was destroyed there with its microphone.
        EXPECT_EQ(1, devices.count(1));
        EXPECT_EQ(1, devices.count(2));
    });
}

// Two different failures give the same null: first no input is registered, so the lookup for the
// default (id 0) fails; then the device is found but the host yields no instance. The log line
// tells them apart.
TEST_F(EngineAudioTest, CreateFailuresYieldNull)
{
    makeEngine();
    const std::string line = "createAudioInput could not find a device id of 0 in the registry";
    onMain([&] { EXPECT_EQ(nullptr, engine->createAudioInput(0)); });
    EXPECT_EQ(1, containing(ILogger::levelError, "Engine", line.c_str()));

    // Registered only now, so that the lookup succeeds and the failure can come only from the
    // create.
    registerDevice(1, true);
    devices.createAnswer = 0;
    onMain([&] { EXPECT_EQ(nullptr, engine->createAudioInput(0)); });
    EXPECT_EQ(1, containing(ILogger::levelError, "Engine", "could not create an instance"));
}

// With a delay of 15 s, the last unsubscribe leaves the device running for 15000 ms, and a new
// subscriber within that time takes it over without a second start. With a delay of 0 the
// unsubscribe itself stops it.
TEST_F(EngineAudioTest, DelayedClosureKeepsTheMicrophoneRunning)
{
    for (int delaySecs : {15, 0}) {
        SCOPED_TRACE(delaySecs);
        makeEngine(delaySecs, true);
        // The devices outlive the engine of each round; without this the second round would count
        // the first one's starts and stops too.
        devices.operations.clear();
        registerDevice(1, true);
        Target target;
        AudioInput* microphone = nullptr;
        onMain([&] {
            microphone = engine->createAudioInput(0);
            ASSERT_NE(nullptr, microphone);
            ASSERT_TRUE(engine->subscribeToAudioInput(microphone, &target));
            engine->unsubscribeFromAudioInput(microphone, &target);
        });
        EXPECT_EQ(1, devices.count(3));
        if (delaySecs == 0) {
            EXPECT_EQ(1,
                      log.logger.count(ILogger::levelDebug, "Engine", "unsubscribeFromAudioInput closing microphone"));
            EXPECT_EQ(1, devices.count(4));
        } else {
            EXPECT_EQ(0, devices.count(4));
            // 14000 ms is still inside the 15000 ms, so the subscriber below finds the microphone
            // running.
            nowMs += 14000;
            onMain([&] {
                ASSERT_TRUE(engine->subscribeToAudioInput(microphone, &target));
                engine->unsubscribeFromAudioInput(microphone, &target);
            });
            EXPECT_EQ(1, devices.count(3)); // taken back, not started again
            // Now 28999 ms after the first unsubscribe but 14999 ms after the second. That it
            // still runs shows the delay is counted from the latest one.
            nowMs += 14999;
            ASSERT_TRUE(engine->runHousekeepingPassForTesting());
            EXPECT_EQ(0, devices.count(4));
            // Exactly 15000 ms since the second unsubscribe: the limit itself is enough for the
            // pass to stop it.
            nowMs += 1;
            ASSERT_TRUE(engine->runHousekeepingPassForTesting());
            EXPECT_EQ(1, devices.count(4));
            EXPECT_EQ(1, containing(ILogger::levelDebug, "Engine", "checkOnDelayedAudioInputs stopping"));
        }
        Target invalid;
        invalid.codecType = 0;
        onMain([&] {
            EXPECT_FALSE(engine->subscribeToAudioInput(microphone, &invalid));
            engine->releaseAudioInput(microphone);
        });
        // Each round needs a fresh engine with its own delay, so this one is taken down here in
        // the order the fixture's destructor uses.
        engine->stop();
        engine->performCleanup();
        engine.reset();
        // The counts of exactly one log line must not include lines from the round before.
        log.logger.clear();
    }
}

// The virtual device comes as a facade around a NullSpeaker, while a host's speaker is returned as
// it is and shared by use count like a microphone.
TEST_F(EngineAudioTest, SpeakersByKind)
{
    makeEngine();
    const int32_t application = registerDevice(2, false);
    onMain([&] {
        AudioOutput* none = engine->createAudioOutput(virtualDeviceId());
        auto* facade = dynamic_cast<AbstractedSpeaker*>(none);
        ASSERT_NE(nullptr, facade);
        // The kind of speaker shows only behind the facade, so the cast is made on what it wraps.
        ASSERT_NE(nullptr, dynamic_cast<NullSpeaker*>(facade->getDeviceSpeaker()));
        EXPECT_TRUE(facade->getDeviceSpeaker()->isPullFromBuffer());

        AudioOutput* hostSpeaker = engine->createAudioOutput(application);
        EXPECT_NE(nullptr, dynamic_cast<ApplicationSpeaker*>(hostSpeaker));
        EXPECT_EQ(hostSpeaker, engine->createAudioOutput(application));
        EXPECT_EQ(2, hostSpeaker->useCount());
        // Two creates returned this speaker, so it takes two releases to let it go.
        engine->releaseAudioOutput(hostSpeaker);
        engine->releaseAudioOutput(hostSpeaker);
        engine->releaseAudioOutput(none);
    });
}

// A source that gives a constant, so a read shows the mix reached the host.
class ConstantSource : public IAudioSource {
public:
    // Not muted, both sides at 100 and no gain: the mix leaves the value 1000 unchanged, which is
    // what the host's read is compared with.
    void getSourceState(bool* muted, std::int32_t* left, std::int32_t* right, std::int32_t* gain) override
    {
        *muted = false;
        *left = 100;
        *right = 100;
        *gain = 0;
    }
    // Fills the whole request, so even the last sample of a read carries the constant.
    std::size_t pollSourceAudio(std::int16_t* destination, std::size_t count, bool) override
    {
        for (std::size_t i = 0; i < count; ++i)
            destination[i] = 1000;
        return count;
    }
};

TEST_F(EngineAudioTest, HostReadsReachTheApplicationSpeakerUntilItIsReleased)
{
    makeEngine();
    const int32_t id = registerDevice(2, false);
    ConstantSource source;
    AudioOutput* speaker = nullptr;
    onMain([&] {
        speaker = engine->createAudioOutput(id);
        ASSERT_NE(nullptr, speaker);
        speaker->addSource(&source);
    });
    // The ASSERT in the task above left only the lambda, so the pointer is checked again before
    // the test thread uses it.
    ASSERT_NE(nullptr, speaker);
    const auto instance = static_cast<int16_t>(speaker->getInstanceId());
    int16_t samples[320] = {};
    EXPECT_EQ(320, engine->audioDeviceReadBuffer(static_cast<int16_t>(id), instance, samples, 320));
    // The last of the 320 samples, which shows that the buffer was filled to its end.
    EXPECT_EQ(1000, samples[319]);
    // No speaker has this instance id, the next one after the only one made, and the read answers
    // -5.
    EXPECT_EQ(-5, engine->audioDeviceReadBuffer(static_cast<int16_t>(id), int16_t(instance + 1), samples, 320));

    // Reads on the host's thread while "engineMainQ" releases the speaker: each ends with audio,
    // 0 or -5, never with a freed speaker (ASan).
    std::atomic<bool> done{false};
    std::thread reader([&] {
        int16_t buffer[320];
        while (!done) {
            const int32_t got = engine->audioDeviceReadBuffer(static_cast<int16_t>(id), instance, buffer, 320);
            EXPECT_TRUE(got == 320 || got == 0 || got == -5) << got;
        }
    });
    // Gives the reader time to be well into its loop, so the release falls among running reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    onMain([&] {
        // The source is a local of this test, so it leaves the speaker before the speaker is let
        // go.
        speaker->removeSource(&source);
        engine->releaseAudioOutput(speaker);
    });
    // Set only after the release, so the reader goes on reading across it and beyond.
    done = true;
    reader.join();
    EXPECT_EQ(-5, engine->audioDeviceReadBuffer(static_cast<int16_t>(id), instance, samples, 320));
}

// A file that can't be read fails the test with its path but doesn't end it; the comparison in the
// caller then runs on whatever was read.
std::vector<int16_t> readSamples(const std::string& path)
{
    std::vector<int16_t> samples;
    int channels = 0;
    int rate = 0;
    EXPECT_TRUE(RiffUtils::readRiff(path, {.channels = &channels, .samplingRate = &rate, .samples = &samples})) << path;
    return samples;
}

// The closure delay is 0, so the microphone goes as soon as a recording ends, and the next
// recording gets a new instance at the host.
TEST_F(EngineAudioTest, FileRecordingsHoldWhatTheHostWrote)
{
    makeEngine(0, true);
    const int32_t input = registerDevice(1, true); // at the internal format
    const auto request = [](const char* id, const std::string& file) {
        return nlohmann::json{{"id", id}, {"fileName", file}}.dump();
    };
    // Runs on through both recordings, so a lost, repeated or swapped block shows in the
    // comparison. The first second takes 0 to 31999; the five blocks after it pass 32767 and go on
    // from -32768.
    int16_t counter = 0;
    // Writes blocks of 20 ms with the ids the host's create call got, and waits for the capture chain.
    const auto write = [&](int blocks) {
        std::vector<int16_t> written;
        for (int b = 0; b < blocks; ++b) {
            int16_t block[640];
            for (int16_t& sample : block)
                sample = counter++;
            // The newest instance is taken to be the recording's microphone, so a test must not
            // create another device between the begin and the write.
            EXPECT_EQ(0, engine->audioDeviceWriteBuffer(int16_t(input), int16_t(devices.nextInstance - 1), block, 640));
            written.insert(written.end(), block, block + 640);
        }
        // One round trip covers only what is already queued. Three also cover tasks that queue a
        // further one, to that depth.
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(engine->getMainQueue()->submitAndWait("drain", [] {}));
        return written;
    };
    const std::string first = dir.path("first.wav");
    const std::string duplicate = dir.path("duplicate.wav");
    ASSERT_TRUE(engine->beginFileRecording(request("A", first).c_str()));
    // The begin returns true although this id is running: the request is only handed over here,
    // and the refusal comes as a log line from the main queue.
    ASSERT_TRUE(engine->beginFileRecording(request("A", duplicate).c_str()));
    onMain([] {});
    EXPECT_EQ(1, containing(ILogger::levelError, "Engine", "file recording 'A' is already running"));
    const std::vector<int16_t> second = write(50); // 1 s
    ASSERT_TRUE(engine->endFileRecording("A"));
    ASSERT_TRUE(engine->endFileRecording("A")); // nothing left to end
    onMain([] {});
    // The order matters: the main queue must have dealt with the end before the slow queue, where
    // the file is written, is drained. Otherwise the file could be read too early.
    ASSERT_TRUE(engine->getSlowQueue()->submitAndWait("drain", [] {}));
    EXPECT_EQ(second, readSamples(first));
    EXPECT_FALSE(std::ifstream(duplicate).good());

    // An engine that stops mid-recording writes the file.
    const std::string atStop = dir.path("stop.wav");
    ASSERT_TRUE(engine->beginFileRecording(request("B", atStop).c_str()));
    onMain([] {});
    const std::vector<int16_t> some = write(5);
    // No endFileRecording() and no drain: the file must be complete when stop() returns.
    engine->stop();
    EXPECT_EQ(some, readSamples(atStop));
}

// Three requests fail in different ways: a maxMs of 60001, text that isn't JSON, and an empty file
// name. None may leave a microphone in use, a device running or a file behind.
TEST_F(EngineAudioTest, FileRecordingRequestsThatFailKeepNothing)
{
    makeEngine(0, true);
    registerDevice(1, true);
    const std::string tooLong =
        nlohmann::json{{"id", "L"}, {"fileName", dir.path("long.wav")}, {"maxMs", 60001}}.dump();
    for (const std::string& request : {tooLong, std::string("{not json"), std::string(R"({"id":"N","fileName":""})")}) {
        SCOPED_TRACE(request);
        devices.operations.clear();
        ASSERT_TRUE(engine->beginFileRecording(request.c_str()));
        onMain([&] {
            // The microphone made for the request is gone: the next request makes a new one.
            AudioInput* microphone = engine->createAudioInput(0);
            ASSERT_NE(nullptr, microphone);
            // Had the failed request kept its microphone, this create would have shared it and the
            // count would be 2.
            EXPECT_EQ(1, microphone->useCount());
            engine->releaseAudioInput(microphone);
        });
        // Not an equality with a fixed number, because a request may fail before it starts
        // anything; 0 starts and 0 stops is fine too.
        EXPECT_LE(devices.count(3), devices.count(4)); // every start stopped
        ASSERT_TRUE(engine->endFileRecording("L")); // nothing to end, nothing raised
    }
    EXPECT_FALSE(std::ifstream(dir.path("long.wav")).good());
    // The log is not cleared between the requests, so this also says that only the malformed one
    // is reported as unreadable.
    EXPECT_EQ(1, containing(ILogger::levelError, "Engine", "cannot read file recording request"));
}

TEST_F(EngineAudioTest, FileMicrophonesHaveKeysOfTheirOwn)
{
    makeEngine();
    registerDevice(1, true);
    onMain([&] {
        // The scheme is taken in any case and cut off, leaving "/x.wav". The second argument is
        // the repeat setting: -1 makes the microphone infinite.
        AudioInput* first = engine->createFileAudioInput("FILE:///x.wav", 0);
        AudioInput* second = engine->createFileAudioInput("file:///x.wav", -1);
        ASSERT_NE(nullptr, first);
        ASSERT_NE(nullptr, second);
        EXPECT_EQ("/x.wav", dynamic_cast<FileMicrophone&>(*first).getFileName());
        EXPECT_TRUE(dynamic_cast<FileMicrophone&>(*second).isInfinite());
        EXPECT_EQ(1, first->useCount());
        // Above every device key ((device id << 16) | instance id), and apart from each other.
        EXPECT_GE(first->getKey(), int64_t(1) << 32);
        // Device 3 with instance 2 has the key 196610, far below this limit of 4294967296, so a
        // file can't be mistaken for a device in a lookup by key.
        EXPECT_GE(second->getKey(), int64_t(1) << 32);
        EXPECT_NE(first->getKey(), second->getKey());
        // The default microphone is never a file.
        AudioInput* device = engine->createAudioInput(0);
        ASSERT_NE(nullptr, device);
        EXPECT_EQ(nullptr, dynamic_cast<FileMicrophone*>(device));
        EXPECT_EQ(nullptr, engine->createFileAudioInput(nullptr, 0));
        // A scheme with nothing after it is refused like a null name.
        EXPECT_EQ(nullptr, engine->createFileAudioInput("file://", 0));
        for (AudioInput* microphone : {first, second, device})
            engine->releaseAudioInput(microphone);
    });
}

TEST_F(EngineAudioTest, FileMicrophonePlaysOnTheEngineTimer)
{
    makeEngine(15, true);
    const std::string path = dir.path("three-blocks.raw");
    {
        // Three blocks of 1920 samples, 11520 bytes without a header. The stream is a temporary
        // that closes at the end of its statement, so the file is complete before a microphone
        // opens it.
        const std::vector<int16_t> samples(1920 * 3, 1000);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }
    Target target;
    EntityReports reports;
    AudioInput* microphone = nullptr;
    onMain([&] {
        microphone = engine->createFileAudioInput(path.c_str(), 0);
        ASSERT_NE(nullptr, microphone);
        // Set before the subscription, which starts the microphone; later, the started report
        // could be missed.
        microphone->setNotificationSink(&reports);
        ASSERT_TRUE(engine->subscribeToAudioInput(microphone, &target));
    });
    ASSERT_TRUE(eventually([&] { return reports.counts[IAudioEntityNotification::nePlaybackCompleted] == 1; },
                           std::chrono::seconds(30)));
    // Completion may be reported while the last block is still queued for the target, so the main
    // queue is passed once before counting.
    onMain([] {});
    EXPECT_EQ(3, target.blocks.load());
    EXPECT_EQ(1920u * 3, target.samples.load());
    EXPECT_EQ(1, reports.counts[IAudioEntityNotification::neStarted]);
    // The last subscriber leaving closes a file at once, whatever the closure delay.
    onMain([&] {
        engine->unsubscribeFromAudioInput(microphone, &target);
        EXPECT_EQ(1, reports.counts[IAudioEntityNotification::neStopped]);
        // Checked in the same task as the unsubscribe: the timer registration must be gone when
        // that call returns, not some time later.
        EXPECT_EQ(0u, engine->coreTimerRegistrantCount(FileMicrophone::tickPeriodNs));
        engine->releaseAudioInput(microphone);
    });
}

// Every loader is joined and no timer registration outlives its microphone: LeakSanitizer finds
// any microphone left held.
TEST_F(EngineAudioTest, ManyFileMicrophonesStoppedAtOnceLeaveNothing)
{
    makeEngine(15, true);
    const std::string path = dir.path("block.raw");
    {
        // One block repeated without end, so no microphone finishes by itself and each is ended by
        // its release.
        const std::vector<int16_t> samples(1920, 1000);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }
    constexpr int count = 1000;
    std::vector<AudioInput*> started;
    onMain([&] {
        for (int i = 0; i < count; ++i) {
            AudioInput* microphone = engine->createFileAudioInput(path.c_str(), -1);
            ASSERT_NE(nullptr, microphone);
            // Started directly and without a subscriber; its only use is the one from the create,
            // so a single release both stops and frees it.
            ASSERT_TRUE(microphone->start());
            // Half are stopped while their loader is still at work, half once all have started.
            if (i % 2 == 0)
                engine->releaseAudioInput(microphone);
            else
                started.push_back(microphone);
        }
        for (AudioInput* microphone : started)
            engine->releaseAudioInput(microphone);
        EXPECT_EQ(0u, engine->coreTimerRegistrantCount(FileMicrophone::tickPeriodNs));
    });
    // Nor does a registration come after the stops.
    onMain([] {});
    EXPECT_EQ(0u, engine->coreTimerRegistrantCount(FileMicrophone::tickPeriodNs));
}

} // namespace

} // namespace EngineAudioTests
