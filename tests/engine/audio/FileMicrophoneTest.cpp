/*
 * Plays files through a microphone that is ticked by hand and checks the blocks it sends and the
 * codes it reports. load() starts the microphone, a loader reads the file and reports success or
 * failure, and ticks then send whole blocks to the `blocks` target. `reports` may be written from
 * another thread and is therefore locked, while `blocks` has no lock and is read after the main
 * queue has drained. Starts, ticks and stops go through that queue.
 */
#include "engine/audio/FileMicrophone.hpp"

#include "engine/timeline/RiffUtils.hpp"
#include "tests/engine/audio/AudioTestEngine.hpp"
#include "tests/engine/dsp/Signals.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace FileMicrophoneTests {

namespace {

constexpr std::size_t block = 1920; // 60 ms at 16000 Hz, 2 channels
// 60 ms per block at 10 ms per tick.
constexpr int ticksPerBlock = 6;

// What the microphone reported to its group, from whichever thread.
class Reports : public IAudioEntityNotification {
public:
    void onAudioEntityNotification(AudioEntity*, int code) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
        changed.notify_all();
    }
    // Waits for the load's outcome: "neStarted" or "neStartFailed".
    void awaitLoad()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate looks at the codes already recorded, so a report that arrives before the
        // wait begins is not missed. After 30 seconds the assertion fails instead of hanging the
        // run.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                     [this] { return countLocked(neStarted) + countLocked(neStartFailed) > 0; }));
    }
    int count(int code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return countLocked(code);
    }
    void clear()
    {
        // Needed between loads in one test: an outcome left from the previous load would end
        // awaitLoad() at once.
        std::lock_guard<std::mutex> lock(mutex);
        codes.clear();
    }

private:
    // The caller holds the mutex. awaitLoad() counts through this method because count() would
    // lock the same mutex again on the same thread.
    int countLocked(int code)
    {
        int n = 0;
        for (int c : codes)
            n += c == code ? 1 : 0;
        return n;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> codes;
};

// Records each block the capture chain hands over: its length and first sample. Wants none, so
// nothing is encoded.
class Blocks : public IAudioCapturedNotification {
public:
    bool onAudioCapturePreEncode(const std::int16_t* samples, std::size_t count, int) override
    {
        lengths.push_back(count);
        firsts.push_back(samples[0]);
        return false;
    }
    void onAudioCaptureEncoded(const std::uint8_t*, std::size_t, std::size_t, int) override {}
    // Registration needs a codec the engine knows even though nothing is encoded; make() asserts
    // that the target was added.
    std::uint32_t getCaptureCodecType() override { return 5; }
    int getCaptureFramingMs() override { return 20; }
    int getCaptureBlockCount() override { return 0; }
    bool getCaptureDtx() override { return false; }
    void onAudioCaptureProvidedInfo(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, double) override {}

    std::vector<std::size_t> lengths;
    std::vector<std::int16_t> firsts;
};

// Samples counting up from 0, so a block's first sample tells where in the file it began.
void writeCounter(const std::string& path, std::size_t count)
{
    std::vector<std::int16_t> samples(count);
    // The modulo keeps values within 16 bits; below 30000 samples, value and file position are the
    // same.
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(i % 30000);
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // loader opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(count * 2));
}

// The engine is not started: nothing registers on its timer, and each test ticks by hand on
// "engineMainQ" as the timer would.
class FileMicrophoneTest : public ::testing::Test {
protected:
    ~FileMicrophoneTest() override
    {
        // A test that does not call make() has no microphone. Otherwise it is stopped and `blocks`
        // unsubscribed on the main queue, then the queue is drained, all while the members it
        // reports to still exist.
        if (microphone) {
            audio.onMainQueue([&] {
                microphone->stop();
                bool removed = false;
                microphone->unregisterNotificationTarget(&blocks, &removed);
            });
            audio.drain();
        }
    }

    void make(const std::string& uri, std::int32_t repeatCount)
    {
        // Replaces the microphone of an earlier load, and the destructor stops only the last one,
        // so a test that loads repeatedly has to stop the old one first.
        microphone = RefPtr<FileMicrophone>(new FileMicrophone());
        microphone->setEngine(&audio.engine);
        microphone->setInternalFormat(16000, 2);
        microphone->setSamplingRate(16000);
        microphone->setChannels(2);
        microphone->setUri(uri);
        microphone->setRepeatCount(repeatCount);
        microphone->setNotificationSink(&reports);
        bool added = false;
        bool failed = false;
        audio.onMainQueue([&] { microphone->registerNotificationTarget(&blocks, &added, &failed); });
        ASSERT_TRUE(added);
    }
    // Starts the microphone and waits until its loader has reported.
    void load(const std::string& uri, std::int32_t repeatCount)
    {
        make(uri, repeatCount);
        bool started = false;
        // A true result only means that loading has begun; an unreadable file also gets this far
        // and shows up later as neStartFailed.
        audio.onMainQueue([&] { started = microphone->start(); });
        ASSERT_TRUE(started);
        reports.awaitLoad();
    }
    void tick(int n)
    {
        // The ticks run in one main-queue task; the drain then lets any tasks they queued finish,
        // so `blocks` is up to date.
        audio.onMainQueue([&] {
            for (int i = 0; i < n; ++i)
                microphone->onTick(FileMicrophone::tickPeriodNs, 0);
        });
        audio.drain();
    }
    int lines(int level, const char* tag, const std::string& text) { return log.logger.count(level, tag, text); }

    ScopedCapturingLogger log;
    AudioTestEngine audio;
    Reports reports;
    Blocks blocks;
    RefPtr<FileMicrophone> microphone;
};

TEST_F(FileMicrophoneTest, LoopsWholeBlocksAsOftenAsAsked)
{
    const std::string path = audio.dir.path("counter.raw");
    writeCounter(path, block * 21 / 2); // 10.5 blocks
    // One repeat means two passes of ten whole blocks. The half block at the end of each pass is
    // not sent, so 20 blocks arrive although 26 block intervals are ticked.
    load(path, 1);
    ASSERT_EQ(1, reports.count(IAudioEntityNotification::neStarted));

    tick(ticksPerBlock - 1);
    EXPECT_TRUE(blocks.lengths.empty());
    tick(1);
    ASSERT_EQ(1u, blocks.lengths.size());

    tick(ticksPerBlock * 25);
    ASSERT_EQ(20u, blocks.lengths.size());
    for (std::size_t i = 0; i < blocks.lengths.size(); ++i) {
        EXPECT_EQ(block, blocks.lengths[i]);
        // Block 9 begins at 9 * 1920 = 17280 and block 10 at 0 again, the start of the second
        // pass.
        EXPECT_EQ(static_cast<std::int16_t>(i % 10 * block), blocks.firsts[i]) << i;
    }
    EXPECT_EQ(1, lines(ILogger::levelDebug, "FileMicrophone",
                       "restarting looped streaming on '" + path + "', 0 repeats left"));
    EXPECT_EQ(1, reports.count(IAudioEntityNotification::nePlaybackCompleted));
    EXPECT_FALSE(microphone->isStreaming());
}

TEST_F(FileMicrophoneTest, EndlessRepeatNeverCompletes)
{
    const std::string path = audio.dir.path("two-blocks.raw");
    writeCounter(path, block * 2);
    load(path, -1);
    // 50 blocks from a two-block file are 25 passes, with no completion reported.
    tick(ticksPerBlock * 50);
    EXPECT_EQ(50u, blocks.lengths.size());
    EXPECT_EQ(0, reports.count(IAudioEntityNotification::nePlaybackCompleted));
    EXPECT_TRUE(microphone->isStreaming());
}

// A file shorter than one block sends nothing, however often it is repeated (it once sent a whole
// block from the start of the file, reading past it); its passes still count down.
TEST_F(FileMicrophoneTest, FileShorterThanABlockSendsNothing)
{
    const struct {
        std::int32_t repeatCount;
        int completedAfterBlocks; // 0: never
    } cases[] = {{0, 1}, {2, 3}, {-1, 0}};
    const std::string path = audio.dir.path("half.raw");
    writeCounter(path, block / 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repeatCount);
        reports.clear();
        load(path, c.repeatCount);
        for (int b = 1; b <= 10; ++b) {
            tick(ticksPerBlock);
            // Each pass takes one block interval even though nothing is sent. With repeatCount 2
            // there are three passes, so the count is 0 for b = 1 and 2, and 1 from b = 3 on; it
            // must not rise again.
            const int expected = c.completedAfterBlocks != 0 && b >= c.completedAfterBlocks ? 1 : 0;
            EXPECT_EQ(expected, reports.count(IAudioEntityNotification::nePlaybackCompleted)) << b;
        }
        EXPECT_TRUE(blocks.lengths.empty());
        audio.onMainQueue([&] { microphone->stop(); });
    }
}

TEST_F(FileMicrophoneTest, UnreadableFilesFailToStart)
{
    // A recording with a rate and channel count of 0 in its header.
    const std::string zeroFormat = audio.dir.path("zero-format.wav");
    {
        const std::vector<std::int16_t> samples(block * 4, 100);
        ASSERT_TRUE(RiffUtils::writeRiff(zeroFormat, 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
        std::fstream file(zeroFormat, std::ios::in | std::ios::out | std::ios::binary);
        // These iterators read the stream buffer directly and set no end-of-file flag on the
        // stream, so it can still be written below.
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::size_t fmt = bytes.find("fmt ");
        ASSERT_NE(std::string::npos, fmt);
        const char zeros[6] = {};
        // Skips the 4-byte chunk id, the 4-byte chunk size and the 2-byte format tag. The end of
        // the scope closes the file, so the change is written out before the file is loaded.
        file.seekp(static_cast<std::streamoff>(fmt + 8 + 2)); // channels (2 bytes), then the rate (4)
        file.write(zeros, sizeof(zeros));
    }
    // `make` creates the file at the given path, `tag` is the log tag expected with the error, and
    // `line` is a printf format that takes the path.
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* tag;
        const char* line;
    } cases[] = {
        {"missing", [](const std::string&) {}, "CachedAudioResource", "cannot open file '%s'"},
        {"empty", [](const std::string& p) { std::ofstream{p}; }, "CachedAudioResource",
         "ftell() failed or returned 0 for file '%s'"},
        {"one-byte", [](const std::string& p) { std::ofstream{p} << 'x'; }, "CachedAudioResource",
         "no samples in file '%s'"},
        // Opening a FIFO for reading would wait for a writer, and the stop that joins the loader
        // with it.
        {"fifo", [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }, "CachedAudioResource",
         "cannot open file '%s'"},
        {"folder", [](const std::string& p) { ASSERT_EQ(0, mkdir(p.c_str(), 0700)); }, "CachedAudioResource",
         "cannot open file '%s'"},
        // A recording that cannot be read is not played as raw samples, header and all.
        {"damaged.wav",
         [](const std::string& p) {
             // The length 16 is given because the text holds zero bytes, at which the string would
             // otherwise end. The 8000 bytes after it are 4000 samples, enough for two blocks if
             // the file were played as raw.
             std::ofstream{p} << std::string("RIFF\x10\0\0\0WAVEjunk", 16) << std::string(8000, 'x');
         },
         "FileMicrophone", "cannot read recording file '%s'"},
        {"zero-format.wav", [](const std::string&) {}, "FileMicrophone", "unsupported format for '%s'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = audio.dir.path(c.name);
        c.make(path);
        reports.clear();
        load(path, 0);
        char line[512];
        std::snprintf(line, sizeof(line), c.line, path.c_str());
        EXPECT_EQ(1, lines(ILogger::levelError, c.tag, line));
        EXPECT_EQ(1, reports.count(IAudioEntityNotification::neStartFailed));
        EXPECT_EQ(0, reports.count(IAudioEntityNotification::neStarted));
        tick(ticksPerBlock * 3);
        EXPECT_TRUE(blocks.lengths.empty());
        audio.onMainQueue([&] { microphone->stop(); });
    }
}

TEST_F(FileMicrophoneTest, RecordingInAnotherFormatIsConvertedOnce)
{
    const std::string path = audio.dir.path("tone-8k-mono.wav");
    const std::vector<short> tone = AudioTestSignals::tone(8000, 440.0, 8000);
    // One second of mono at 8000 Hz is close to 32000 samples after conversion, well over the
    // three blocks of 1920 checked here.
    ASSERT_TRUE(RiffUtils::writeRiff(path, 1, 8000, tone.data(), tone.size(), nullptr, nullptr));
    load(path, 0);
    ASSERT_EQ(1, reports.count(IAudioEntityNotification::neStarted));
    EXPECT_EQ(1, lines(ILogger::levelWarning, "CachedAudioResource",
                       "CachedAudioResource has incurred a performance hit by resampling source audio file"));
    tick(ticksPerBlock * 3);
    EXPECT_EQ((std::vector<std::size_t>{block, block, block}), blocks.lengths);
}

TEST_F(FileMicrophoneTest, StopReportsEvenUnstartedAndEndsTheStream)
{
    make(audio.dir.path("never.raw"), 0);
    // stop() without a start still reports neStopped, which is why the count is 2 after the second
    // stop below.
    audio.onMainQueue([&] { microphone->stop(); });
    EXPECT_EQ(1, reports.count(IAudioEntityNotification::neStopped));

    const std::string path = audio.dir.path("counter.raw");
    writeCounter(path, block * 4);
    load(path, 0);
    tick(ticksPerBlock);
    audio.onMainQueue([&] { microphone->stop(); });
    EXPECT_EQ(2, reports.count(IAudioEntityNotification::neStopped));
    // The file has three blocks left, so the absence of further blocks comes from the stop and not
    // from reaching the end.
    tick(ticksPerBlock * 3);
    EXPECT_EQ(1u, blocks.lengths.size());
    EXPECT_EQ(0, reports.count(IAudioEntityNotification::nePlaybackCompleted));
}

TEST_F(FileMicrophoneTest, IntervalsBelowOneTickStreamEveryTick)
{
    // Repeats the test engine's own policy and adds an interval of 5 ms. It is set before load(),
    // so the microphone starts under it.
    nlohmann::json policy = {
        {"dataDirectory", audio.dir.path("data")},
        {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
        {"timelines", {{"disableSigningAndVerification", true}}},
        {"internals", {{"watchdog", {{"enabled", false}}}, {"uriStreamingIntervalMs", 5}}},
        {"audio", {{"internalRate", 16000}, {"internalChannels", 2}}}};
    ASSERT_TRUE(audio.engine.setPolicy(policy.dump().c_str()));
    const std::string path = audio.dir.path("counter.raw");
    writeCounter(path, block * 4);
    load(path, 0);
    // 10 ms at 16000 Hz and 2 channels are 320 samples, so three ticks give three blocks of that
    // size.
    tick(3);
    EXPECT_EQ((std::vector<std::size_t>{320, 320, 320}), blocks.lengths);
    EXPECT_EQ(1, lines(ILogger::levelWarning, "FileMicrophone",
                       "uriStreamingIntervalMs 5 is below 10, streaming '" + path + "' every 10 ms"));
}

TEST_F(FileMicrophoneTest, UriPrefixIsDroppedInAnyCase)
{
    const struct {
        const char* uri;
        const char* file;
    } cases[] = {{"file:///x.wav", "/x.wav"}, {"FILE:///x.wav", "/x.wav"}, {"/y.raw", "/y.raw"}, {"fIlE://", ""}};
    for (const auto& c : cases) {
        FileMicrophone microphone;
        microphone.setUri(c.uri);
        EXPECT_EQ(c.file, microphone.getFileName()) << c.uri;
    }
}

} // namespace

} // namespace FileMicrophoneTests
