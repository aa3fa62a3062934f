/*
 * Drives a Recording by hand over a microphone owned by the fixture, then judges it by the log,
 * the microphone's subscription count and the WAV file left on disk. A recording subscribes in
 * start, takes samples through onAudioCapturePreEncode, unsubscribes in stop and puts its audio on
 * disk in writeFile. Those calls run inside audio.onMainQueue, and the log and file are looked at
 * only after that call returns.
 */
#include "engine/audio/Recording.hpp"

#include "engine/audio/AudioInput.hpp"
#include "engine/timeline/RiffUtils.hpp"
#include "tests/engine/audio/AudioTestEngine.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace RecordingTests {

namespace {

class TestMicrophone : public AudioInput {
public:
    bool start() override
    {
        ++starts;
        return AudioInput::start();
    }
    void stop() override
    {
        ++stops;
        AudioInput::stop();
    }
    int starts = 0;
    int stops = 0;
};

class RecordingTest : public ::testing::Test {
protected:
    RecordingTest()
    {
        microphone = RefPtr<TestMicrophone>(new TestMicrophone());
        microphone->setEngine(&audio.engine);
        // Internal and device format agree at 16 kHz with two channels, so a second of audio is
        // 32000 samples; the sizes in the tests below are counted on that.
        microphone->setInternalFormat(16000, 2);
        microphone->setSamplingRate(16000);
        microphone->setChannels(2);
    }

    // A failed stat for whatever reason counts as missing, and a directory counts as existing.
    static bool exists(const std::string& path)
    {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0;
    }

    // Declared before the microphone, so it is destroyed after it: the microphone keeps a pointer
    // to this engine.
    AudioTestEngine audio;
    ScopedCapturingLogger log;
    RefPtr<TestMicrophone> microphone;
};

TEST_F(RecordingTest, StartChecksTheRequest)
{
    const std::string tooLong = "no more than 60 seconds of recording is allowed";
    struct Case {
        std::string name; // "" and "null" as they are, others inside the test's directory
        int64_t maxMs;
        bool started;
        std::string error;
        bool fileWritten;
    };
    // The limit is inclusive: 60000 ms starts and 60001 does not, while -1 is refused with the
    // same text as a too long request. "NULL" and "nullx" do get files, so only the exact
    // lower-case word "null" records without writing.
    const Case cases[] = {
        {"a.wav", 60000, true, "", true},     {"b.wav", 60001, false, tooLong, false},
        {"c.wav", -1, false, tooLong, false}, {"", 1000, false, "no file name specified for recording", false},
        {"null", 1000, true, "", false},      {"NULL", 1000, true, "", true},
        {"nullx", 1000, true, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.maxMs));
        // The logger is shared by the whole loop, and the counts below are meant for one case.
        log.logger.clear();
        const std::string path = c.name.empty() || c.name == "null" ? c.name : audio.dir.path(c.name);
        audio.onMainQueue([&] {
            Recording recording(audio.engine, microphone.get(), path, c.maxMs);
            EXPECT_EQ(c.started, recording.start());
            EXPECT_EQ(c.started ? 1 : 0, static_cast<int>(microphone->subscriptionCount()));
            // Called for refused recordings as well: stop and writeFile after a failed start must
            // leave neither a subscription nor a file.
            recording.stop();
            recording.writeFile();
            EXPECT_EQ(0, static_cast<int>(microphone->subscriptionCount()));
        });
        // The whole list of errors is compared, so a second or unexpected error fails the case
        // too.
        const std::vector<std::string> errors = log.logger.texts(ILogger::levelError, Recording::logTag);
        EXPECT_EQ(c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error}, errors);
        // Every recording started ends once in the log, one to "null" too.
        EXPECT_EQ(c.started ? 1 : 0,
                  log.logger.count(ILogger::levelDebug, Recording::logTag, "ended recording to '" + path + "'"));
        if (!path.empty() && path != "null") {
            EXPECT_EQ(c.fileWritten, exists(path));
        }
    }
    // The special name must not turn into a real file, either in the working directory or in the
    // test's own.
    EXPECT_FALSE(exists("null"));
    EXPECT_FALSE(exists(audio.dir.path("null")));
    // Stopped at once: a header and no samples.
    struct stat info;
    ASSERT_EQ(0, ::stat(audio.dir.path("a.wav").c_str(), &info));
    // A PCM WAV header takes 12 bytes for RIFF and WAVE, 24 for the format chunk and 8 for the
    // data chunk's head, 44 in all.
    EXPECT_EQ(44, info.st_size);
}

TEST_F(RecordingTest, KeepsTheNewestAudioUpToItsDuration)
{
    const std::string path = audio.dir.path("counter.wav");
    const size_t perSecond = 16000 * 2;
    audio.onMainQueue([&] {
        Recording recording(audio.engine, microphone.get(), path, 30000);
        ASSERT_TRUE(recording.start());
        // 640 samples are 20 ms of this format. 90 seconds are 2880000 samples, exactly 4500
        // blocks, so the loop feeds no partial or extra block.
        std::vector<int16_t> block(640);
        // Counts across blocks without a reset; the cast below keeps its low 16 bits, so the
        // values repeat every 65536 samples.
        uint32_t counter = 0;
        for (size_t written = 0; written < 90 * perSecond; written += block.size()) {
            for (int16_t& sample : block)
                sample = static_cast<int16_t>(counter++);
            // A recording never asks for encoded audio.
            EXPECT_FALSE(recording.onAudioCapturePreEncode(block.data(), block.size(), 0));
        }
        recording.stop();
        recording.writeFile();
        recording.writeFile(); // once only
    });
    int channels = 0;
    int rate = 0;
    std::vector<int16_t> samples;
    ASSERT_TRUE(RiffUtils::readRiff(path, {.channels = &channels, .samplingRate = &rate, .samples = &samples}));
    EXPECT_EQ(2, channels);
    EXPECT_EQ(16000, rate);
    // Of the 90 seconds fed, the file holds 30, which is 960000 samples: the limit bounds what is
    // kept, not how long audio may arrive.
    ASSERT_EQ(30 * perSecond, samples.size());
    bool inOrder = true;
    // The first 60 seconds must be gone, so sample 0 is number 1920000 of the counter, which is
    // 19456 in 16 bits. The loop ends at the first mismatch, giving one failure instead of
    // hundreds of thousands.
    for (size_t i = 0; i < samples.size() && inOrder; ++i)
        inOrder = samples[i] == static_cast<int16_t>(60 * perSecond + i);
    EXPECT_TRUE(inOrder);
}

TEST_F(RecordingTest, DestructionEndsARecordingNotStopped)
{
    const std::string path = audio.dir.path("dropped.wav");
    audio.onMainQueue([&] {
        {
            // The inner scope makes the destructor run here on the main queue, with neither stop
            // nor writeFile called before it.
            Recording recording(audio.engine, microphone.get(), path, 1000);
            ASSERT_TRUE(recording.start());
            const int16_t block[4] = {1, 2, 3, 4};
            recording.onAudioCapturePreEncode(block, 4, 0);
        }
        // The microphone outlives the recording, so the destructor has to take the subscription
        // back.
        EXPECT_EQ(0, static_cast<int>(microphone->subscriptionCount()));
    });
    int channels = 0;
    int rate = 0;
    std::vector<int16_t> samples;
    ASSERT_TRUE(RiffUtils::readRiff(path, {.channels = &channels, .samplingRate = &rate, .samples = &samples}));
    // The destructor also wrote the file, with all four samples, although the limit of 1000 ms was
    // far from reached.
    EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 4}), samples);
}

} // namespace

} // namespace RecordingTests
