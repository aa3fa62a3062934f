/*
 * Checks the base shared by audio devices and codecs through a minimal subclass: its settings and
 * key, the optional resampler, denoiser and gain control, the raw save file and the notifications.
 * The stages follow one pattern: setting one replaces the previous one, and a format it cannot use
 * leaves none. Buffer duration and denoiser options are read when a stage is created, so they have
 * to be set before it. The save file is checked through the bytes on disk and the flags of its
 * descriptor.
 */
#include "engine/audio/AudioEntity.hpp"

#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace AudioEntityTests {

namespace {

// Inputs, outputs and codecs add the device work; the base only needs start and stop.
class TestEntity : public AudioEntity {
public:
    bool start() override { return true; }
    void stop() override {}
    // Opens the inherited descriptor to the tests, which need it to query the close-on-exec flag.
    int saveDescriptor() const { return saveFd_; }
};

// Keeps the codes in order of arrival, but only the latest sender.
class RecordingSink : public IAudioEntityNotification {
public:
    void onAudioEntityNotification(AudioEntity* entity, int code) override
    {
        lastEntity = entity;
        codes.push_back(code);
    }
    AudioEntity* lastEntity = nullptr;
    std::vector<int> codes;
};

// Installs the capturing logger for one scope. The destructor body runs before the member is
// destroyed, so the logger is uninstalled while it still exists.
class LoggerScope {
public:
    LoggerScope() { setLogger(&logger); }
    ~LoggerScope() { setLogger(nullptr); }
    CapturingLogger logger;
};

// Binary mode keeps the bytes as they are; a file that cannot be opened reads as an empty string.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AudioEntity, StartsInTheDefaultFormatWithoutStages)
{
    TestEntity e;
    EXPECT_EQ(e.getSamplingRate(), 16000);
    EXPECT_EQ(e.getChannels(), 2);
    EXPECT_EQ(e.getDirection(), 0);
    EXPECT_EQ(e.useCount(), 0);
    EXPECT_EQ(e.getKeyBase(), 0);
    // Duration and count read 0 until they are set; the defaults of 50 ms and 3 buffers come in
    // when a setter gets an unusable value.
    EXPECT_EQ(e.getBufferMs(), 0);
    EXPECT_EQ(e.getBufferCount(), 0);
    EXPECT_EQ(e.defaultBufferMs(), 50);
    EXPECT_EQ(e.defaultBufferCount(), 3);
    EXPECT_FALSE(e.getDenoise());
    EXPECT_EQ(e.resampler(), nullptr);
    EXPECT_EQ(e.denoiser(), nullptr);
    EXPECT_EQ(e.agc(), nullptr);
    EXPECT_FALSE(e.hasSaveFile());
    // The descriptor class itself keeps its 0 defaults.
    EXPECT_EQ(ConfigurationObjects::AudioDeviceDescriptor().samplingRate, 0);

    // Two uses taken and one given back leave 1.
    e.addUse();
    e.addUse();
    e.releaseUse();
    EXPECT_EQ(e.useCount(), 1);
}

// Zero and negative values select the default, while any positive value is kept, down to 1. Each
// case passes the same number to both setters, so -5 gives 50 ms and 3 buffers, and 20 gives 20 of
// each.
TEST(AudioEntity, BufferSettingsFallBackToTheDefaults)
{
    struct Case {
        int given;
        int ms;
        int count;
    };
    const Case cases[] = {{0, 50, 3}, {-5, 50, 3}, {20, 20, 20}, {1, 1, 1}};
    for (const Case& c : cases) {
        TestEntity e;
        e.setBufferMs(c.given);
        e.setBufferCount(c.given);
        EXPECT_EQ(e.getBufferMs(), c.ms) << c.given;
        EXPECT_EQ(e.getBufferCount(), c.count) << c.given;
    }
}

// The key is the base plus the device id in bits 16 to 31 and the instance id in bits 0 to 15.
// Device 3 with instance 2 gives 0x30002. An instance of -1 is cut to 0xFFFF and must not spill
// its sign into the device part. The bases used here lie above bit 31, so they cannot collide with
// the ids.
TEST(AudioEntity, KeysCombineBaseDeviceAndInstance)
{
    struct Case {
        std::int64_t keyBase;
        int deviceId;
        int instanceId;
        std::int64_t key;
    };
    const Case cases[] = {
        {0, 3, 0, 0x30000},
        {0, 3, 2, 0x30002},
        {0, 0x12345, 0x10001, 0x23450001}, // each id keeps its low 16 bits
        {0, 0, -1, 0xFFFF},
        {std::int64_t{1} << 32, 0, 0, std::int64_t{1} << 32},
        {std::int64_t{2} << 32, 0, 0, std::int64_t{2} << 32},
    };
    for (const Case& c : cases) {
        TestEntity e;
        e.setKeyBase(c.keyBase);
        e.setDeviceId(c.deviceId);
        e.setInstanceId(c.instanceId);
        EXPECT_EQ(e.getKey(), c.key) << std::hex << c.keyBase << " " << c.deviceId << " " << c.instanceId;
        // The static function must agree with the member, so a key can be worked out without an
        // entity.
        EXPECT_EQ(AudioEntity::makeKey(c.keyBase, c.deviceId, c.instanceId), c.key);
    }
}

TEST(AudioEntity, DescriptorFieldsRoundTrip)
{
    TestEntity e;
    e.setBoostPercentage(25);
    e.setChannels(1);
    e.setSamplingRate(8000);
    e.setDirection(2);
    e.setHardwareId("hw:1");
    e.setInternalFormat(8000, 1);
    EXPECT_EQ(e.getBoostPercentage(), 25);
    EXPECT_EQ(e.getChannels(), 1);
    EXPECT_EQ(e.getSamplingRate(), 8000);
    EXPECT_EQ(e.getDirection(), 2);
    EXPECT_STREQ(e.getHardwareId(), "hw:1");
    EXPECT_EQ(e.descriptor().hardwareId, "hw:1");
    EXPECT_EQ(e.getInternalRate(), 8000);
    EXPECT_EQ(e.getInternalChannels(), 1);
    // A null id is stored as an empty string, so the getter still returns a valid C string.
    e.setHardwareId(nullptr);
    EXPECT_STREQ(e.getHardwareId(), "");
}

TEST(AudioEntity, SetResamplerReplacesTheConverterWithTheBufferDurationInForce)
{
    TestEntity e;
    // The duration goes first because setResampler() sizes the output from it; changing it later
    // does not resize an existing converter.
    e.setBufferMs(20);
    e.setResampler(8000, 1, 16000, 2);
    ASSERT_NE(e.resampler(), nullptr);
    // 20 ms at 16000 Hz are 320 frames, times two channels makes 640 samples. The array behind it
    // holds twice that, 1280.
    EXPECT_EQ(e.resamplerOutputCapacity(), 640u);
    EXPECT_EQ(e.resamplerOutputSize(), 1280u);

    e.setBufferMs(50);
    e.setResampler(16000, 2, 8000, 1);
    ASSERT_NE(e.resampler(), nullptr);
    EXPECT_EQ(e.resampler()->sourceRate(), 16000);
    EXPECT_EQ(e.resampler()->targetChannels(), 1);
    // 50 ms at 8000 Hz mono are 400 samples, so the new duration and the new target format both
    // took effect.
    EXPECT_EQ(e.resamplerOutputCapacity(), 400u);

    // The output array takes twice the capacity: writing all of it is legal (ASan checks).
    std::vector<short> block(1600, 100);
    const std::size_t n =
        e.resampler()->process(block.data(), block.size(), e.resamplerOutput(), e.resamplerOutputSize());
    EXPECT_LE(n, e.resamplerOutputSize());

    e.removeResampler();
    EXPECT_EQ(e.resampler(), nullptr);
    EXPECT_EQ(e.resamplerOutput(), nullptr);
    EXPECT_EQ(e.resamplerOutputCapacity(), 0u);
}

// Working stages are created first, so their absence afterwards shows that an unusable format
// removes the old stage rather than keeping it.
TEST(AudioEntity, UnusableFormatsLeaveStagesAbsentWithAWarning)
{
    LoggerScope log;
    TestEntity e;
    e.setBufferMs(20);
    e.setResampler(8000, 1, 16000, 1);
    ASSERT_NE(e.resampler(), nullptr);
    // A module codec names no rate as -1; that must not divide by zero or keep the old converter.
    e.setResampler(-1, 1, 16000, 1);
    EXPECT_EQ(e.resampler(), nullptr);
    EXPECT_EQ(e.resamplerOutputCapacity(), 0u);
    e.setResampler(16000, 1, 0, 2);
    EXPECT_EQ(e.resampler(), nullptr);

    e.setDenoiser(16000, 1);
    ASSERT_NE(e.denoiser(), nullptr);
    e.setDenoiser(0, 1);
    EXPECT_EQ(e.denoiser(), nullptr);
    e.setDenoiser(-1, 2);
    EXPECT_EQ(e.denoiser(), nullptr);

    // Two refused resamplers and two refused denoisers, each with a warning of its own.
    EXPECT_GE(log.logger.texts(ILogger::levelWarning, "AudioEntity").size(), 4u);
}

TEST(AudioEntity, DenoiserTakesTheStoredOptions)
{
    TestEntity e;
    e.setDenoiserOptions(0.25f, nullptr, 0.5f);
    // A null model file is stored as an empty name.
    EXPECT_EQ(e.getDenoiserModelFile(), "");
    e.setDenoiser(8000, 2);
    ASSERT_NE(e.denoiser(), nullptr);
    EXPECT_FLOAT_EQ(e.denoiser()->mix(), 0.25f);
    EXPECT_FLOAT_EQ(e.denoiser()->voiceGate(), 0.5f);
    EXPECT_EQ(e.denoiser()->channels(), 2);
    EXPECT_EQ(e.denoiser()->rate(), 8000);

    // Options change only the next denoiser.
    e.setDenoiserOptions(1.0f, nullptr, 0.0f);
    // The running denoiser keeps the mix it was created with; the stored 1.0 shows up only after
    // the next setDenoiser().
    EXPECT_FLOAT_EQ(e.denoiser()->mix(), 0.25f);
    e.setDenoiser(16000, 1);
    EXPECT_FLOAT_EQ(e.denoiser()->mix(), 1.0f);
    e.removeDenoiser();
    EXPECT_EQ(e.denoiser(), nullptr);
}

// 16000 and 8000 Hz are accepted and 32000 Hz is refused. The refused call must also drop the gain
// control that worked before, as that one was set up for another format.
TEST(AudioEntity, GainControlIsDroppedWhenItsConfigurationFails)
{
    TestEntity e;
    e.setAgc(16000, 1, 2, 0, 255, 9, true, 3);
    ASSERT_NE(e.agc(), nullptr);
    e.setAgc(32000, 1, 2, 0, 255, 9, true, 3);
    EXPECT_EQ(e.agc(), nullptr);
    e.setAgc(8000, 2, 2, 0, 255, 9, true, 3);
    ASSERT_NE(e.agc(), nullptr);
    EXPECT_EQ(e.agc()->channels(), 2);
    e.removeAgc();
    EXPECT_EQ(e.agc(), nullptr);
}

// Samples are written as plain 16-bit values without a header, and opening discards whatever the
// file held.
TEST(AudioEntity, SaveFileIsRawLittleEndianTruncatedAndClosedOnExec)
{
    TemporaryDirectory dir;
    const std::string path = dir.path("input.pcm");
    {
        std::ofstream old(path, std::ios::binary);
        old << "previous content that must go";
    }
    TestEntity e;
    ASSERT_TRUE(e.openSaveFile(path.c_str()));
    ASSERT_TRUE(e.hasSaveFile());
    // With this flag a program started by exec does not inherit the open file.
    EXPECT_EQ(fcntl(e.saveDescriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const short block[] = {1, -2, 0x1234};
    e.writeToSaveFile(block, 3);
    e.writeToSaveFile(block, 1);
    e.closeSaveFile();
    EXPECT_FALSE(e.hasSaveFile());
    // 1, -2 and 0x1234 become 01 00, FE FF and 34 12, and the second write appends 01 00. The
    // length 8 is given because the text contains zero bytes, which would otherwise end it early.
    EXPECT_EQ(readAll(path), std::string("\x01\x00\xFE\xFF\x34\x12\x01\x00", 8));
    e.writeToSaveFile(block, 3); // closed: nothing, no crash

    // Reopening replaces the file; destruction closes it.
    {
        TestEntity other;
        ASSERT_TRUE(other.openSaveFile(path.c_str()));
        // Only the third sample is written, and the entity is destroyed before the file is read,
        // so two bytes must remain of the earlier eight.
        other.writeToSaveFile(block + 2, 1);
    }
    EXPECT_EQ(readAll(path), std::string("\x34\x12", 2));

    // Missing directories are not created; a failed open returns false and leaves no file open.
    EXPECT_FALSE(e.openSaveFile(dir.path("missing/dir/input.pcm").c_str()));
    EXPECT_FALSE(e.hasSaveFile());
    EXPECT_FALSE(e.openSaveFile(""));
    EXPECT_FALSE(e.openSaveFile(nullptr));
}

// A plain open of a FIFO for writing waits until a reader appears, which would hang the caller. A
// non-blocking open fails at once, and that has to be reported like any other failure.
TEST(AudioEntity, SaveFileOnAFifoWithoutReaderFailsInsteadOfBlocking)
{
    TemporaryDirectory dir;
    const std::string path = dir.path("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    TestEntity e;
    EXPECT_FALSE(e.openSaveFile(path.c_str()));
    EXPECT_FALSE(e.hasSaveFile());
}

TEST(AudioEntity, NotificationsReachTheSinkWithTheirNames)
{
    TestEntity e;
    // Sent before a sink is set, so it must be dropped and not delivered later: the list below
    // holds two codes, not three.
    e.notify(IAudioEntityNotification::neStarted); // no sink: nothing
    RecordingSink sink;
    e.setNotificationSink(&sink);
    e.notify(IAudioEntityNotification::neStarted);
    e.notify(IAudioEntityNotification::nePlaybackCompleted);
    EXPECT_EQ(sink.lastEntity, &e);
    EXPECT_EQ(sink.codes, (std::vector<int>{2, 4}));

    // The position in this array is the code, so it pins the numbers as well as the names, such as
    // 2 for neStarted and 4 for nePlaybackCompleted.
    const char* names[] = {"neNone", "neStartFailed", "neStarted", "neStopped", "nePlaybackCompleted"};
    for (int code = 0; code < 5; ++code) {
        EXPECT_STREQ(IAudioEntityNotification::codeName(code), names[code]);
    }
    // The first value past the end and a negative one must not index outside the names.
    EXPECT_STREQ(IAudioEntityNotification::codeName(5), "neUnknown");
    EXPECT_STREQ(IAudioEntityNotification::codeName(-1), "neUnknown");
}

// Both are plain stored values that start cleared, and setting one leaves the other alone.
TEST(AudioEntity, DeviceFaultTimeAndStartingFlag)
{
    TestEntity e;
    EXPECT_EQ(e.getDeviceFaultTime(), 0u);
    EXPECT_FALSE(e.isStarting());
    e.setDeviceFaultTime(1234);
    e.setStarting(true);
    EXPECT_EQ(e.getDeviceFaultTime(), 1234u);
    EXPECT_TRUE(e.isStarting());
}

} // namespace

} // namespace AudioEntityTests
