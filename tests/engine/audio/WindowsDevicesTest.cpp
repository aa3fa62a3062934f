/*
 * Runs the real microphone and speaker classes without sound hardware, in two ways. Some tests
 * point ALSA's default PCM at plain files through an .asoundrc in a temporary HOME, then compare
 * the samples that went in with those that came out. Others inject a FailingPcm through the PCM
 * factory and check the log line and fault time that follow. Configuration or factory must be in
 * place before a device starts, and since devices go on working after their start call returns,
 * results are awaited with eventually.
 */
#include "engine/audio/WindowsMicrophone.hpp"
#include "engine/audio/WindowsSpeaker.hpp"

#include "tests/engine/audio/AudioTestEngine.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace WindowsDevicesTests {

namespace {

using Clock = std::chrono::steady_clock;

// Collects what the capture chain hands its targets.
class CollectingTarget : public IAudioCapturedNotification {
public:
    // The lock is needed because the test polls size() while capture is still appending. Returning
    // false says that no encoded audio is wanted.
    bool onAudioCapturePreEncode(const std::int16_t* samples, std::size_t count, int) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        collected.insert(collected.end(), samples, samples + count);
        // Stamped once, by the block that first reaches the wanted amount; later blocks leave the
        // time alone.
        if (collected.size() >= wantedForTime && reachedAt == Clock::time_point())
            reachedAt = Clock::now();
        return false;
    }
    void onAudioCaptureEncoded(const std::uint8_t*, std::size_t, std::size_t, int) override {}
    std::uint32_t getCaptureCodecType() override { return 5; }
    int getCaptureFramingMs() override { return 20; }
    int getCaptureBlockCount() override { return 0; }
    bool getCaptureDtx() override { return false; }
    void onAudioCaptureProvidedInfo(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, double) override {}
    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return collected.size();
    }

    std::mutex mutex;
    std::vector<std::int16_t> collected;
    // To be set before registering: at 0 the first block delivered would already stamp the time.
    std::size_t wantedForTime = 0;
    Clock::time_point reachedAt;
};

// A talker whose audio is a ramp 1, 2, 3 ... count, then nothing.
class RampSource : public IAudioSource {
public:
    explicit RampSource(int count) : count(count) {}
    void getSourceState(bool* muted, std::int32_t* left, std::int32_t* right, std::int32_t* gain) override
    {
        *muted = false;
        *left = 100;
        *right = 100;
        *gain = 0;
    }
    // Near the end it returns fewer samples than wanted and leaves the rest of the destination
    // untouched. Values start at 1, so with counts within 16 bits a zero in the output can only be
    // silence.
    std::size_t pollSourceAudio(std::int16_t* destination, std::size_t wanted, bool) override
    {
        std::size_t n = 0;
        while (n < wanted && next <= count)
            destination[n++] = static_cast<std::int16_t>(next++);
        return n;
    }
    int count;
    int next = 1;
};

// A PCM that fails at the step it is told to.
class FailingPcm : public PcmDevice {
public:
    // Picks the one call that reports an error; every other call succeeds. Errors are negative
    // errno values, as in ALSA.
    enum Step { failNone, failOpen, failStart, failWrite, failRead, failWait };
    FailingPcm(Step failing, int writesBeforeFailing = 0) : failing(failing), writesLeft(writesBeforeFailing) {}
    int open(const Settings&) override { return failing == failOpen ? -EBUSY : 0; }
    int start() override { return failing == failStart ? -EIO : 0; }
    long write(const std::int16_t*, std::size_t frames) override
    {
        // Lets writesLeft writes through and fails each one after them: with 3 the fourth write is
        // the first to fail, with 0 the very first.
        if (failing == failWrite && writesLeft-- <= 0)
            return -EIO;
        return static_cast<long>(frames);
    }
    long read(std::int16_t*, std::size_t frames) override
    {
        return failing == failRead ? -EIO : static_cast<long>(frames);
    }
    // Recovery reports success but changes nothing, so a failing read or write fails again when
    // repeated.
    int recover(int) override { return 0; }
    // Reports ready at once without sleeping, and 0 after a stop was requested. A set failWait
    // comes first and errs even then.
    int wait(int) override { return failing == failWait ? -EIO : (stop ? 0 : 1); }
    void pause(int) override {}
    void requestStop() override { stop = true; }
    bool stopRequested() override { return stop; }
    void close() override {}
    Step failing;
    int writesLeft;
    // Atomic so that a stop requested on one thread is seen by another that is waiting or
    // transferring.
    std::atomic<bool> stop{false};
};

class WindowsDevicesTest : public ::testing::Test {
protected:
    WindowsDevicesTest()
    {
        const char* home = std::getenv("HOME");
        savedHome = home != nullptr ? home : "";
        // Kept apart from the text, because an unset HOME and an empty one have to be restored
        // differently.
        hadHome = home != nullptr;
        // ALSA looks for .asoundrc in HOME, so this directs it to the test's directory.
        setenv("HOME", audio.dir.path().c_str(), 1);
        // ALSA caches its configuration for the process; dropping it makes the next open read the
        // files again.
        snd_config_update_free_global();
    }
    ~WindowsDevicesTest() override
    {
        if (hadHome)
            setenv("HOME", savedHome.c_str(), 1);
        else
            unsetenv("HOME");
        // Without this a later test could still get the PCM defined in this test's directory.
        snd_config_update_free_global();
    }

    // Makes the default PCM a file PCM over the null device.
    void writeAsoundrc(const std::string& infile)
    {
        std::ofstream rc(audio.dir.path(".asoundrc"));
        // The file plugin writes what is played to out.raw and, given an infile, returns its
        // content as captured audio. The null slave below it never waits for hardware, so the pace
        // has to come from the device class.
        rc << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << audio.dir.path("out.raw") << "\"\n";
        if (!infile.empty())
            rc << "  infile \"" << infile << "\"\n";
        rc << "  format \"raw\"\n}\n";
    }

    template <class Device> Device* make(int channels)
    {
        auto* device = new Device();
        device->addRef();
        device->setEngine(&audio.engine);
        device->setInternalFormat(16000, channels);
        device->setSamplingRate(16000);
        device->setChannels(channels);
        // Zero for both leaves the choice to the device, which the tests see in its log line as
        // three buffers of 50 ms, a lag of 150 ms.
        device->setBufferMs(0);
        device->setBufferCount(0);
        device->setHardwareId("");
        return device;
    }

    std::size_t fileSize(const std::string& path)
    {
        // Opened at its end, so the position is the size; a file not yet created counts as 0
        // bytes.
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        return in ? static_cast<std::size_t>(in.tellg()) : 0;
    }

    ScopedCapturingLogger log;
    AudioTestEngine audio;
    std::string savedHome;
    bool hadHome = false;
};

TEST_F(WindowsDevicesTest, MicrophoneDeliversItsInputAtRealSpeedThenSilence)
{
    // Half a second of mono, numbered 1 to 8000 with no zero among them, so the silence after it
    // can be told from input.
    std::vector<std::int16_t> input(8000);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<std::int16_t>(i + 1);
    {
        std::ofstream in(audio.dir.path("in.raw"), std::ios::binary);
        in.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 2));
    }
    writeAsoundrc(audio.dir.path("in.raw"));
    auto* microphone = make<WindowsMicrophone>(1);
    CollectingTarget target;
    target.wantedForTime = input.size();
    bool added = false;
    bool failed = false;
    // Registered before start, or the first samples could be delivered with nobody to collect them
    // and the comparison from the first sample on would fail.
    microphone->registerNotificationTarget(&target, &added, &failed);
    const Clock::time_point started = Clock::now();
    ASSERT_TRUE(microphone->start());
    EXPECT_EQ(
        1, log.logger.count(ILogger::levelInformation, WindowsMicrophone::logTag, "opening: count=3, ms=50, lag=150"));
    // 1600 samples more than the input are 100 ms in which the microphone must go on delivering
    // after the file has ended.
    ASSERT_TRUE(eventually([&] { return target.size() >= input.size() + 1600; }, std::chrono::seconds(20)));
    microphone->stop();
    audio.drain();

    // Taken only after stop and drain, because a delivery still under way needs the same mutex.
    std::lock_guard<std::mutex> lock(target.mutex);
    ASSERT_GE(target.collected.size(), input.size() + 1600);
    EXPECT_TRUE(std::equal(input.begin(), input.end(), target.collected.begin()));
    EXPECT_TRUE(
        std::all_of(target.collected.begin() + 8000, target.collected.end(), [](std::int16_t s) { return s == 0; }));
    // Half a second of input may run at most three 50 ms periods ahead of the clock.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(target.reachedAt - started).count();
    // The input lasts 500 ms and may run 3 * 50 = 150 ms ahead, which makes 350 ms the earliest;
    // 300 leaves some room for timing.
    EXPECT_GE(took, 300);
    bool removed = false;
    // The target lives on this stack, so it has to be unregistered before the test returns.
    microphone->unregisterNotificationTarget(&target, &removed);
    microphone->release();
}

TEST_F(WindowsDevicesTest, SpeakerPlaysPrimedSilenceThenItsSourceInOrder)
{
    writeAsoundrc("");
    auto* speaker = make<WindowsSpeaker>(2);
    RampSource source(16000);
    audio.onMainQueue([&] { speaker->addSource(&source); });
    EXPECT_EQ(1,
              log.logger.count(ILogger::levelInformation, WindowsSpeaker::logTag, "opening: count=3, ms=50, lag=150"));
    // One 50 ms period of stereo is 1600 samples. Three primed periods, the 16000 of the ramp and
    // one period after it make 22400 samples, or 44800 bytes.
    const std::size_t wanted = (4800 + 16000 + 1600) * sizeof(std::int16_t);
    ASSERT_TRUE(eventually([&] { return fileSize(audio.dir.path("out.raw")) >= wanted; }, std::chrono::seconds(20)));
    // The speaker is stopped before the file is read, so nothing is appended during the
    // comparison.
    audio.onMainQueue([&] {
        speaker->removeSource(&source);
        speaker->stop();
    });

    std::ifstream in(audio.dir.path("out.raw"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> played(bytes.size() / 2);
    std::memcpy(played.data(), bytes.data(), played.size() * 2);
    const auto firstSound = std::find_if(played.begin(), played.end(), [](std::int16_t s) { return s != 0; });
    // Sound may come later than the three primed periods but never within them.
    EXPECT_GE(firstSound - played.begin(), 4800);
    std::vector<std::int16_t> sounding;
    // Zeros are left out, so silence between mixed periods is tolerated, while a lost, repeated or
    // swapped sample breaks the ramp.
    std::copy_if(played.begin(), played.end(), std::back_inserter(sounding), [](std::int16_t s) { return s != 0; });
    ASSERT_EQ(sounding.size(), 16000u);
    for (std::size_t i = 0; i < sounding.size(); ++i)
        ASSERT_EQ(sounding[i], static_cast<std::int16_t>(i + 1)) << i;
    speaker->release();
}

TEST_F(WindowsDevicesTest, WithoutAConfiguredDeviceOpeningFailsQuietly)
{
    // No .asoundrc is written in this test, so the default PCM depends on the machine's own
    // configuration, and the test expects that to offer no usable device.
    auto* speaker = make<WindowsSpeaker>(2);
    auto* microphone = make<WindowsMicrophone>(1);
    // ALSA prints its errors to stderr by default. Capturing around both opens shows that the
    // failure reaches only the logger.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(speaker->startDevice());
    EXPECT_FALSE(microphone->start());
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderrText, "");
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, WindowsSpeaker::logTag, "waveOutOpen failed"));
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, WindowsMicrophone::logTag, "waveInOpen failed"));
    // A failed open counts as a fault as well, stamped in the same field as one that happens while
    // playing.
    EXPECT_NE(speaker->getDeviceFaultTime(), 0u);
    speaker->release();
    microphone->release();
}

TEST_F(WindowsDevicesTest, DeviceFailuresAreLoggedWithTheirCalls)
{
    struct Case {
        FailingPcm::Step step;
        bool speaker;
        bool opens;
        const char* line;
    };
    // The opens column tells when a step is reached. The speaker writes its primed periods inside
    // startDevice, so a failing write already refuses the start, while a failing wait shows only
    // after it returned true. The microphone likewise starts its PCM inside start and reads only
    // later. Log lines carry the waveOut and waveIn names, not those of the PCM calls.
    const std::vector<Case> cases = {
        {FailingPcm::failOpen, true, false, "waveOutOpen failed"},
        {FailingPcm::failWrite, true, false, "waveOutWrite failed"},
        {FailingPcm::failWait, true, true, "waveOutUnprepareHeader failed"},
        {FailingPcm::failOpen, false, false, "waveInOpen failed"},
        {FailingPcm::failStart, false, false, "waveInStart failed"},
        {FailingPcm::failRead, false, true, "waveInUnprepareHeader failed, currentIndex=0, mmrc=5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.logger.clear();
        const char* tag = c.speaker ? WindowsSpeaker::logTag : WindowsMicrophone::logTag;
        if (c.speaker) {
            auto* speaker = make<WindowsSpeaker>(2);
            speaker->setPullFromBuffer(true);
            // The reference is to an element of cases, which outlives the device made in this
            // round.
            speaker->setPcmFactoryForTesting([&c] { return std::make_unique<FailingPcm>(c.step); });
            EXPECT_EQ(speaker->startDevice(), c.opens);
            // Waited for because a failing wait is noticed only after startDevice has returned.
            EXPECT_TRUE(eventually([&] { return speaker->getDeviceFaultTime() != 0; }, std::chrono::seconds(10)));
            speaker->stopDevice();
            speaker->release();
        } else {
            auto* microphone = make<WindowsMicrophone>(1);
            microphone->setPcmFactoryForTesting([&c] { return std::make_unique<FailingPcm>(c.step); });
            EXPECT_EQ(microphone->start(), c.opens);
            // The microphone branch waits for the log line itself instead of a fault time.
            EXPECT_TRUE(eventually([&] { return log.logger.count(ILogger::levelError, tag, c.line) == 1; },
                                   std::chrono::seconds(10)));
            microphone->stop();
            microphone->release();
        }
        // Counted again after stopping, which must not report the same failure a second time.
        EXPECT_EQ(1, log.logger.count(ILogger::levelError, tag, c.line));
    }
}

TEST_F(WindowsDevicesTest, SpeakerFailingWhileRunningRecordsAFault)
{
    auto* speaker = make<WindowsSpeaker>(2);
    speaker->setPullFromBuffer(true);
    // The three primed periods go in; the first mixed one fails.
    speaker->setPcmFactoryForTesting([] { return std::make_unique<FailingPcm>(FailingPcm::failWrite, 3); });
    // Succeeds because priming uses up exactly the three writes allowed, so the failure falls into
    // the running phase.
    EXPECT_TRUE(speaker->startDevice());
    ASSERT_TRUE(eventually([&] { return speaker->getDeviceFaultTime() != 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, WindowsSpeaker::logTag, "waveOutWrite failed"));
    // A speaker that has already faulted is still stopped before its release, as a working one
    // would be.
    speaker->stopDevice();
    speaker->release();
}

} // namespace

} // namespace WindowsDevicesTests
