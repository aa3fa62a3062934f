/*
 * Loads short files into an in-memory audio resource and converts them between formats, checking
 * samples, rate and channel count. Loading comes first, since it sets the format that a conversion
 * starts from; a load or conversion that fails must leave the held audio as it was. Resampling is
 * detected through its warning in the captured log.
 */
#include "engine/audio/CachedAudioResource.hpp"

#include "engine/timeline/RiffUtils.hpp"
#include "tests/engine/dsp/Signals.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace CachedAudioResourceTests {

namespace {

class CachedAudioResourceTest : public ::testing::Test {
protected:
    // Writes the samples as bare 16-bit data with no header. `oddByte` makes the file one byte
    // longer than a whole number of samples.
    std::string writeRaw(const std::string& name, const std::vector<short>& samples, bool oddByte = false)
    {
        const std::string path = dir.path(name);
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
        if (oddByte)
            file.put('x');
        return path;
    }

    ScopedCapturingLogger log;
    TemporaryDirectory dir;
};

TEST_F(CachedAudioResourceTest, LoadsRecordingsAndRawFiles)
{
    const std::vector<short> tone = AudioTestSignals::tone(8000, 440.0, 800);
    const std::string wav = dir.path("tone.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(wav, 1, 8000, tone.data(), tone.size(), "{}", nullptr));
    CachedAudioResource resource;
    EXPECT_TRUE(CachedAudioResource::isRiffWave(wav));
    ASSERT_TRUE(resource.loadRiff(wav));
    EXPECT_EQ(8000, resource.samplingRate());
    EXPECT_EQ(1, resource.channels());
    ASSERT_EQ(tone.size(), resource.sampleCount());
    EXPECT_EQ(tone, std::vector<short>(resource.samples(), resource.samples() + resource.sampleCount()));

    // A raw file's odd last byte is no sample.
    const std::string raw = writeRaw("tone.raw", tone, true);
    EXPECT_FALSE(CachedAudioResource::isRiffWave(raw));
    EXPECT_FALSE(resource.loadRiff(raw));
    EXPECT_EQ(8000, resource.samplingRate()); // a failed load changes nothing
    // Raw files carry no format, so the caller's rate and channels are taken as given and nothing
    // is converted: the 800 samples come back unchanged.
    ASSERT_TRUE(resource.loadRaw(raw, 16000, 2));
    EXPECT_EQ(16000, resource.samplingRate());
    EXPECT_EQ(2, resource.channels());
    ASSERT_EQ(tone.size(), resource.sampleCount());
    EXPECT_EQ(tone, std::vector<short>(resource.samples(), resource.samples() + resource.sampleCount()));
}

TEST_F(CachedAudioResourceTest, ConvertsToTheInternalFormat)
{
    const std::string raw = writeRaw("second.raw", AudioTestSignals::tone(8000, 440.0, 8000));
    CachedAudioResource resource;
    ASSERT_TRUE(resource.loadRaw(raw, 8000, 1));
    // The format already matches, so this succeeds without resampling and the warning count stays
    // 0.
    EXPECT_TRUE(resource.convertTo(8000, 1));
    EXPECT_EQ(0,
              log.logger.count(ILogger::levelWarning, "CachedAudioResource",
                               "CachedAudioResource has incurred a performance hit by resampling source audio file"));

    ASSERT_TRUE(resource.convertTo(16000, 2));
    EXPECT_EQ(16000, resource.samplingRate());
    EXPECT_EQ(2, resource.channels());
    // A second at most: the converter's filter holds back its last few milliseconds.
    EXPECT_LE(resource.sampleCount(), 32000u);
    // One second of mono becomes at most 16000 * 2 = 32000 samples. The lower bound allows 500
    // missing frames, about 31 ms, and the even count below means that no frame is cut in half.
    EXPECT_GE(resource.sampleCount(), 31000u);
    EXPECT_EQ(0u, resource.sampleCount() % 2);
    EXPECT_EQ(1,
              log.logger.count(ILogger::levelWarning, "CachedAudioResource",
                               "CachedAudioResource has incurred a performance hit by resampling source audio file"));
}

TEST_F(CachedAudioResourceTest, FailedConversionsKeepTheHeldAudio)
{
    // Two seconds at 8000 Hz mono, long enough for the converter to ask `proceed` a second time.
    const std::vector<short> samples = AudioTestSignals::tone(8000, 440.0, 16000);
    const std::string raw = writeRaw("two-seconds.raw", samples);
    const struct {
        const char* name;
        int heldRate;
        int heldChannels;
        int rate;
        int channels;
        bool abandon;
    } cases[] = {
        {"held rate 0", 0, 1, 16000, 2, false},       {"held channels 0", 8000, 0, 16000, 2, false},
        {"three channels", 8000, 3, 16000, 2, false}, {"target rate 0", 8000, 1, 0, 2, false},
        {"abandoned", 8000, 1, 16000, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CachedAudioResource resource;
        // loadRaw() accepts a rate or channel count of 0; it is convertTo() that refuses them.
        ASSERT_TRUE(resource.loadRaw(raw, c.heldRate, c.heldChannels));
        int asked = 0;
        // In the abandoned case the first question gets true and the second false, so the
        // conversion stops after it has begun, and its partial result must not replace the held
        // samples.
        const auto proceed = [&] { return c.abandon ? ++asked < 2 : true; };
        EXPECT_FALSE(resource.convertTo(c.rate, c.channels, proceed));
        EXPECT_EQ(c.heldRate, resource.samplingRate());
        EXPECT_EQ(c.heldChannels, resource.channels());
        ASSERT_EQ(samples.size(), resource.sampleCount());
        EXPECT_EQ(samples, std::vector<short>(resource.samples(), resource.samples() + resource.sampleCount()));
    }
}

} // namespace

} // namespace CachedAudioResourceTests
