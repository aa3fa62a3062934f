/*
 * Checks the host-driven speaker and microphone against a recording device-control function and a
 * test engine whose main queue mixes the audio. A host read waits for a poll on that queue, so
 * several tests block the queue with a task that spins, act while reads are pending, then let the
 * queue go and drain it. Buffers are prefilled with 0x5555 to show whether a read wrote to them.
 * Source lists are changed on the main queue, or from the test thread while that queue is held.
 * The recorded calls and the start result are globals, which the fixture resets before each test.
 */
#include "engine/audio/ApplicationMicrophone.hpp"
#include "engine/audio/ApplicationSpeaker.hpp"

#include "tests/engine/audio/AudioTestEngine.hpp"
#include "tests/engine/dsp/Signals.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace ApplicationDevicesTests {

namespace {

// The host's device-control function: records every call.
std::mutex callsLock;
// Each entry is device id, instance id, operation, argument, in the order the calls came. Guarded
// by callsLock, since a device may call from the main queue as well as from the test's thread.
std::vector<std::array<int, 4>> calls;
int startResult = 0;

// Operation 3 answers with startResult, so a test can make a start fail by setting it negative;
// the other operations succeed with 0.
int32_t recordControl(int16_t deviceId, int16_t instanceId, int32_t operation, intptr_t argument)
{
    std::lock_guard<std::mutex> lock(callsLock);
    calls.push_back({deviceId, instanceId, operation, static_cast<int>(argument)});
    return operation == 3 ? startResult : 0;
}

// Returns the calls since the last take and leaves the list empty, so that each expectation covers
// just its own stretch of the test.
std::vector<std::array<int, 4>> takeCalls()
{
    std::lock_guard<std::mutex> lock(callsLock);
    return std::exchange(calls, {});
}

// A talker that never runs dry.
class EndlessSource : public IAudioSource {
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
        // With full levels on both sides and no gain, the mix of this single source is expected to
        // be 9 throughout. A test can therefore count the nines to tell mixed samples from its own
        // prefill.
        std::fill(destination, destination + count, std::int16_t(9));
        return count;
    }
};

// Stands in for a transmitting group: adds up the samples the microphone hands over before
// encoding and ignores the rest.
class CountingTarget : public IAudioCapturedNotification {
public:
    bool onAudioCapturePreEncode(const std::int16_t*, std::size_t count, int) override
    {
        samples += count;
        return false;
    }
    void onAudioCaptureEncoded(const std::uint8_t*, std::size_t, std::size_t, int) override {}
    std::uint32_t getCaptureCodecType() override { return 5; }
    int getCaptureFramingMs() override { return 20; }
    int getCaptureBlockCount() override { return 0; }
    bool getCaptureDtx() override { return false; }
    void onAudioCaptureProvidedInfo(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, double) override {}
    // Not atomic: the test reads it after draining the engine.
    std::size_t samples = 0;
};

class ApplicationDevicesTest : public ::testing::Test {
protected:
    ApplicationDevicesTest()
    {
        // Drops what an earlier test left behind, as the list outlives the fixture.
        takeCalls();
        startResult = 0;
    }
    // Builds a device with one reference held by the test, which must give it back with release().
    // The zeros for buffer duration and count ask for the defaults. Without the control function
    // the device has no host to start.
    template <class Device> Device* make(int deviceId, int instanceId, bool withFunction = true)
    {
        auto* device = new Device();
        device->addRef();
        device->setEngine(&audio.engine);
        device->setInternalFormat(16000, 2);
        device->setDeviceId(deviceId);
        device->setInstanceId(instanceId);
        device->setBufferMs(0);
        device->setBufferCount(0);
        if (withFunction)
            device->setDeviceCtlFunc(recordControl);
        return device;
    }

    // Declared before the engine, so it is constructed first and still exists while the engine is
    // torn down.
    ScopedCapturingLogger log;
    AudioTestEngine audio{16000, 1};
};

// A start is reported as 3, a stop as 4 and the end of the device as 2. One explicit stop still
// yields two 4s by the time the last reference is gone. The closing 2 is expected only when both
// the device id and the instance id are nonzero. Speaker and microphone must produce the same
// sequence.
TEST_F(ApplicationDevicesTest, ControlCallsFollowTheLifecycle)
{
    using Calls = std::vector<std::array<int, 4>>;
    struct Case {
        int deviceId;
        int instanceId;
        bool destroys;
    };
    for (const Case c : {Case{7, 2, true}, Case{0, 2, false}, Case{7, 0, false}}) {
        // Labels a failure with its case: 702, 2 or 700.
        SCOPED_TRACE(c.deviceId * 100 + c.instanceId);
        const Calls expected = c.destroys ? Calls{{c.deviceId, c.instanceId, 3, 0},
                                                  {c.deviceId, c.instanceId, 4, 0},
                                                  {c.deviceId, c.instanceId, 4, 0},
                                                  {c.deviceId, c.instanceId, 2, 0}}
                                          : Calls{{c.deviceId, c.instanceId, 3, 0},
                                                  {c.deviceId, c.instanceId, 4, 0},
                                                  {c.deviceId, c.instanceId, 4, 0}};
        auto* speaker = make<ApplicationSpeaker>(c.deviceId, c.instanceId);
        EXPECT_TRUE(speaker->startDevice());
        speaker->stopDevice();
        speaker->release();
        // Taken after release(), because the last calls come only once the device is gone; it also
        // empties the list for the microphone.
        EXPECT_EQ(takeCalls(), expected);

        auto* microphone = make<ApplicationMicrophone>(c.deviceId, c.instanceId);
        EXPECT_TRUE(microphone->start());
        microphone->stop();
        microphone->release();
        EXPECT_EQ(takeCalls(), expected);
    }
}

TEST_F(ApplicationDevicesTest, WithoutAFunctionOrAStartNothingPlays)
{
    auto* speaker = make<ApplicationSpeaker>(7, 1, false);
    auto* microphone = make<ApplicationMicrophone>(7, 1, false);
    EXPECT_FALSE(speaker->startDevice());
    EXPECT_FALSE(microphone->start());
    std::int16_t buffer[160];
    // A speaker that does not run answers 0 at once instead of waiting for a block.
    EXPECT_EQ(speaker->readBuffer(buffer, 160), 0);
    speaker->release();
    microphone->release();

    // Now the function exists but refuses the start, and its negative answer must surface as a
    // failed startDevice().
    startResult = -1;
    speaker = make<ApplicationSpeaker>(7, 1);
    EXPECT_FALSE(speaker->startDevice());
    speaker->release();
}

TEST_F(ApplicationDevicesTest, ReadBufferReturnsTheMix)
{
    auto* speaker = make<ApplicationSpeaker>(7, 1);
    EndlessSource source;
    // Adding the first source is enough to start the speaker: the test never calls startDevice(),
    // yet the read below gets its block.
    audio.onMainQueue([&] { speaker->addSource(&source); });
    std::vector<std::int16_t> buffer(320, 0);
    EXPECT_EQ(speaker->readBuffer(buffer.data(), buffer.size()), 320);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 9), 320);
    // The source lives on this stack frame, so it has to leave the speaker before the test
    // returns.
    audio.onMainQueue([&] {
        speaker->removeSource(&source);
        speaker->stop();
    });
    speaker->release();
}

TEST_F(ApplicationDevicesTest, StopWakesAWaitingRead)
{
    auto* speaker = make<ApplicationSpeaker>(7, 1);
    EndlessSource source;
    audio.onMainQueue([&] { speaker->addSource(&source); });
    // Hold the main queue so the read's poll stays queued.
    std::atomic<bool> release{false};
    // The task keeps a reference to the local flag, so the flag must be set and the queue drained
    // before the test ends.
    audio.engine.getMainQueue()->submit("hold", [&] {
        while (!release)
            std::this_thread::yield();
    });
    std::vector<std::int16_t> buffer(320, 0x5555);
    // -1 marks a read that has not returned; a stopped read returns 0.
    std::atomic<int> result{-1};
    std::thread host([&] { result = speaker->readBuffer(buffer.data(), buffer.size()); });
    while (audio.engine.getMainQueue()->getStatistics().normalPriorityQueueDepth < 1)
        std::this_thread::yield();
    speaker->removeSource(&source);
    speaker->stop();
    // Joined while the queue is still held: the read can only have returned because of the stop,
    // as its poll has had no chance to run.
    host.join();
    release = true;
    // Lets the abandoned poll run before the buffer is checked. It must notice that its read is
    // over and leave all 320 samples at 0x5555.
    audio.drain();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5555), 320);
    speaker->release();
}

// Host reads on threads of their own, each waiting for its poll while "engineMainQ" is held by a
// task of the test, so that whatever the test does next happens under reads that wait.
class HeldReads {
public:
    HeldReads(AudioTestEngine& audio, ApplicationSpeaker* speaker, int readers)
        : results(static_cast<std::size_t>(readers)), buffers(static_cast<std::size_t>(readers)), audio(audio)
    {
        // Once this task runs, whatever is submitted later stays queued until release().
        audio.engine.getMainQueue()->submit("hold", [this] {
            holding = true;
            while (!released)
                std::this_thread::yield();
        });
        // The queue must be blocked before the readers start, or an early poll would be served and
        // its read would not wait.
        while (!holding)
            std::this_thread::yield();
        // The results and buffers got their full size in the initializer list and must not be
        // resized afterwards, because the threads write to their elements.
        for (std::size_t i = 0; i < results.size(); ++i) {
            results[i] = -1;
            buffers[i].assign(320, 0x5555);
            threads.emplace_back(
                [this, speaker, i] { results[i] = speaker->readBuffer(buffers[i].data(), buffers[i].size()); });
        }
        // Each waiting read has one queued poll, so three readers are all waiting once three tasks
        // are queued. A failure is recorded here but does not end the test.
        EXPECT_TRUE(eventually([&] { return audio.engine.getMainQueue()->queuedTaskCount() >= results.size(); }))
            << "the reads did not all wait for a poll";
    }
    // The holding task has ended before its flags go.
    ~HeldReads()
    {
        release();
        audio.drain();
    }

    void release() { released = true; }
    // Counts a read as returned once its result is no longer the initial -1; 0 from a stopped
    // speaker counts too.
    bool allReturned() const
    {
        return std::all_of(results.begin(), results.end(), [](const std::atomic<int>& r) { return r.load() >= 0; });
    }
    // Joins the readers; readers still waiting are first woken by stops of the speaker, so that a
    // failing check ends instead of hanging.
    void join(ApplicationSpeaker* speaker)
    {
        if (!eventually([this] { return allReturned(); })) {
            // At most 100 stops, 10 ms apart, so about a second of attempts. They are repeated
            // because a reader may need more than one to be woken.
            for (int stops = 0; stops < 100 && !allReturned(); ++stops) {
                speaker->stopDevice();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        for (std::thread& thread : threads)
            thread.join();
        threads.clear();
    }

    std::vector<std::atomic<int>> results;
    std::vector<std::vector<std::int16_t>> buffers;

private:
    AudioTestEngine& audio;
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    std::vector<std::thread> threads;
};

// A pending read must survive a moment without any source and get its whole block from the source
// that replaced the first.
TEST_F(ApplicationDevicesTest, SourcesComingAndGoingLeaveAWaitingReadItsBlock)
{
    auto* speaker = make<ApplicationSpeaker>(7, 1);
    EndlessSource first;
    EndlessSource second;
    audio.onMainQueue([&] { speaker->addSource(&first); });
    // Discards the start caused by the first source, so that any call found at the end comes from
    // the swap.
    takeCalls();
    {
        HeldReads reads(audio, speaker, 1);
        // The queue is held, so the source list is the test's meanwhile. The new source is the
        // only one again: the speaker runs on, and the host's device is not started twice.
        speaker->removeSource(&first);
        speaker->addSource(&second);
        reads.release();
        EXPECT_TRUE(eventually([&] { return reads.allReturned(); }));
        reads.join(speaker);
        EXPECT_EQ(reads.results[0].load(), 320);
        EXPECT_EQ(std::count(reads.buffers[0].begin(), reads.buffers[0].end(), 9), 320);
    }
    // The held reads are gone and the queue is drained by now, so a late stop or start would have
    // been recorded.
    EXPECT_TRUE(takeCalls().empty());
    audio.onMainQueue([&] {
        speaker->removeSource(&second);
        speaker->stop();
    });
    speaker->release();
}

// Three reads wait at once, first for blocks and then for a stop. Waking just one of them, or
// handing one block to several, would fail here.
TEST_F(ApplicationDevicesTest, EveryWaitingReadIsWokenByItsOwnBlockAndByStop)
{
    auto* speaker = make<ApplicationSpeaker>(7, 1);
    EndlessSource source;
    audio.onMainQueue([&] { speaker->addSource(&source); });
    {
        HeldReads reads(audio, speaker, 3);
        reads.release();
        EXPECT_TRUE(eventually([&] { return reads.allReturned(); }));
        reads.join(speaker);
        for (std::size_t i = 0; i < reads.results.size(); ++i) {
            EXPECT_EQ(reads.results[i].load(), 320) << i;
            EXPECT_EQ(std::count(reads.buffers[i].begin(), reads.buffers[i].end(), 9), 320) << i;
        }
    }
    // Running, whatever the reads above left behind.
    audio.onMainQueue([&] { speaker->startDevice(); });
    {
        HeldReads reads(audio, speaker, 3);
        speaker->removeSource(&source);
        speaker->stop();
        // Checked before the queue is released, so it is the stop that wakes the three reads, not
        // their polls.
        EXPECT_TRUE(eventually([&] { return reads.allReturned(); }));
        reads.join(speaker);
        reads.release();
        // The three outdated polls run now, and the buffers are compared only afterwards to catch
        // a late write.
        audio.drain();
        for (std::size_t i = 0; i < reads.results.size(); ++i) {
            EXPECT_EQ(reads.results[i].load(), 0) << i;
            EXPECT_EQ(std::count(reads.buffers[i].begin(), reads.buffers[i].end(), 0x5555), 320) << i;
        }
    }
    speaker->release();
}

// One thread reads without pause while the test stops and restarts the speaker 200 times, from the
// main queue and from its own thread. A read may return anything from 0 to 320, but nothing may
// touch its buffer once it has returned.
TEST_F(ApplicationDevicesTest, ReadsRacingStopsWriteNothingAfterReturning)
{
    auto* speaker = make<ApplicationSpeaker>(7, 1);
    EndlessSource source;
    audio.onMainQueue([&] { speaker->addSource(&source); });
    constexpr std::size_t guard = 64;
    constexpr std::size_t count = 320;
    std::atomic<bool> done{false};
    std::atomic<int> corrupted{0};
    std::thread host([&] {
        while (!done) {
            // A fresh buffer per read, freed as soon as the read returns: a late write is a
            // use after free (ASan) or hits the guard bytes.
            auto* block = new std::int16_t[guard + count + guard];
            // The block is 64 guard samples, 320 for the read and 64 more guards, 448 in all. The
            // read gets the middle part, so index 63 and index 384 are the nearest guards.
            std::fill(block, block + guard + count + guard, std::int16_t(0x5555));
            const int n = speaker->readBuffer(block + guard, count);
            if (n < 0 || n > static_cast<int>(count))
                ++corrupted;
            for (std::size_t i = 0; i < guard; ++i)
                if (block[i] != 0x5555 || block[guard + count + i] != 0x5555)
                    ++corrupted;
            delete[] block;
        }
    });
    for (int round = 0; round < 200; ++round) {
        audio.onMainQueue([&] { speaker->stopDevice(); });
        speaker->stop();
        audio.onMainQueue([&] { speaker->startDevice(); });
    }
    // Leaves the speaker stopped before done is set, so the last read returns and the reader can
    // be joined.
    audio.onMainQueue([&] {
        speaker->removeSource(&source);
        speaker->stop();
    });
    done = true;
    host.join();
    // Polls left over from stopped reads still run here, while the speaker exists.
    audio.drain();
    EXPECT_EQ(corrupted.load(), 0);
    speaker->release();
}

TEST_F(ApplicationDevicesTest, MicrophoneConvertsLongHostBlocksWhole)
{
    auto* microphone = make<ApplicationMicrophone>(7, 3);
    // Mono replaces the stereo format set by make(), so the conversion changes only the rate, from
    // 8000 to 16000 Hz.
    microphone->setInternalFormat(16000, 1);
    microphone->setSamplingRate(8000);
    microphone->setChannels(1);
    CountingTarget target;
    audio.onMainQueue([&] {
        bool added = false;
        bool failed = false;
        microphone->registerNotificationTarget(&target, &added, &failed);
        // A failed ASSERT leaves only this lambda; the test itself goes on.
        ASSERT_TRUE(microphone->start());
    });
    // The engine finds the microphone by device id in the upper and instance id in the low 16
    // bits, here 0x70003, matching the ids 7 and 3 of the write below.
    audio.engine.setMicrophoneForTesting((7u << 16) | 3u, microphone);
    const auto block = AudioTestSignals::tone(8000, 440, 4000);
    ASSERT_EQ(audio.engine.audioDeviceWriteBuffer(7, 3, block.data(), static_cast<int32_t>(block.size())), 0);
    audio.drain();
    audio.drain();
    // Doubling the rate turns 4000 host samples into at most 8000. The lower limit leaves room for
    // fewer than 500 samples still inside the converter, while a block cut short would fall well
    // below it.
    EXPECT_GT(target.samples, 7500u);
    EXPECT_LE(target.samples, 8000u);
    // Takes the microphone out of the engine before the test gives up its reference.
    audio.engine.setMicrophoneForTesting((7u << 16) | 3u, nullptr);
    audio.onMainQueue([&] { microphone->stop(); });
    audio.drain();
    microphone->release();
}

} // namespace

} // namespace ApplicationDevicesTests
