/*
 * Tests the MELPe encoder and decoder in two ways: with a fake vocoder core, to check how frames
 * are counted, cut and placed, and with the built-in core, to check what happens with no tables,
 * unreadable tables and test tables. A codec takes its core by reference, while the payload
 * manager takes one through a static setter, so tests that use the setter must undo it. The table
 * path comes from an environment variable, which tests set or clear before they start a built-in
 * codec.
 */
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/codecs/G711Codec.hpp"
#include "engine/codecs/MelpeCodec.hpp"
#include "engine/codecs/RtpPayloadManager.hpp"
#include "melpe/Melpe.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

namespace MelpeCodecTests {

namespace {

// Stands in for the vocoder core with its frame table: a frame's bytes hold the frame's index,
// a decoded frame is its first byte repeated.
class FakeMelpeCore : public IMelpeCore {
public:
    // The sizes only need to be plausible: the fake neither initialises nor reads the state it is
    // handed.
    int encoderStateSize() override { return 24864; }
    int decoderStateSize() override { return 1512; }
    void encoderInit(void*) override {}
    void decoderInit(void*) override {}
    void encodeFrame(void*, std::int16_t*, int skip, int rate, unsigned char* frame) override
    {
        // Keeps each skip argument so that a test can check both its value and how many frames
        // were encoded.
        skips.push_back(skip);
        // Fills the whole frame with a running index, so the position of a frame in a payload can
        // be read from its first byte. The index is stored as a byte and would wrap after 256
        // frames.
        std::memset(frame, static_cast<int>(encoded++), static_cast<size_t>(frameBytes(rate)));
    }
    void decodeFrame(void*, std::int16_t* pcm, int, int samples, int, const unsigned char* frame) override
    {
        for (int i = 0; i < samples; ++i)
            pcm[i] = frame[0];
    }
    // An unknown rate yields 0 here, as it does for the duration and the sample count.
    int frameBytes(int rate) override { return rate == 1200 ? 11 : rate == 600 || rate == 2400 ? 7 : 0; }
    double frameDurationMs(int rate) override
    {
        return rate == 600 ? 90.0 : rate == 1200 ? 67.5 : rate == 2400 ? 22.5 : 0.0;
    }
    // Agrees with the durations at 8000 Hz: 22.5 ms is 180 samples, 67.5 ms is 540 and 90 ms is
    // 720. The two must stay in step if a rate is changed.
    int samplesPerFrame(int rate) override { return rate == 600 ? 720 : rate == 1200 ? 540 : rate == 2400 ? 180 : 0; }

    unsigned encoded = 0;
    std::vector<int> skips;
};

TEST(MelpeCodecTest, EncoderCutsBlocksOfFramesAtTheInternalFormat)
{
    FakeMelpeCore core;
    MelpeEncoder encoder(2400, core);
    encoder.setInternalFormat(16000, 2);
    encoder.setBlockCount(3);
    ASSERT_TRUE(encoder.start());
    // Three frames of 22.5 ms make 67.5 ms. The framing is a whole number and drops the half,
    // while the smoothing time keeps it.
    EXPECT_EQ(encoder.getFramingMs(), 67);
    EXPECT_DOUBLE_EQ(encoder.getSmoothingTxMs(), 67.5);
    EXPECT_EQ(encoder.getRtpTsMultiplier(), 8);
    const std::vector<int16_t> samples(2160, 100);
    // 67.5 ms at 16000 Hz stereo is 67.5 * 32 = 2160 samples. One fewer must give no payload.
    encoder.pushSamples(samples.data(), 2159, 2);
    unsigned char payload[64];
    size_t samplesOut = 0;
    EXPECT_EQ(encoder.encode(payload, sizeof payload, &samplesOut), 0u);
    encoder.pushSamples(samples.data(), 1, 2);
    // Whatever the converter keeps back at first, a payload comes once enough is pending.
    size_t length = 0;
    // Rate conversion may hold some samples back, so up to four attempts are made, with another
    // block pushed after each empty one.
    for (int i = 0; i < 4 && length == 0; ++i) {
        length = encoder.encode(payload, sizeof payload, &samplesOut);
        if (length == 0)
            encoder.pushSamples(samples.data(), samples.size(), 2);
    }
    // Three frames of 7 bytes, made from 3 * 180 = 540 samples at the codec's rate rather than the
    // 2160 pushed.
    ASSERT_EQ(length, 21u);
    EXPECT_EQ(samplesOut, 540u);
    EXPECT_EQ(core.skips, (std::vector<int>{0, 0, 0}));
    // Frame indexes 0, 1, 2 at every seventh byte show that the frames lie in order and that the
    // refused call above encoded none.
    EXPECT_EQ(payload[0], 0);
    EXPECT_EQ(payload[7], 1);
    EXPECT_EQ(payload[14], 2);
}

TEST(MelpeCodecTest, BlockCountsAreMendedAndCutToTheDestination)
{
    ScopedCapturingLogger log;
    FakeMelpeCore core;
    MelpeEncoder encoder(1200, core);
    encoder.setInternalFormat(8000, 1);
    encoder.setBlockCount(0);
    ASSERT_TRUE(encoder.start());
    // A block count of 0 has become 1 by the time start() returns, and one 1200 frame of 67.5 ms
    // again reports 67.
    EXPECT_EQ(encoder.getBlockCount(), 1);
    EXPECT_EQ(encoder.getFramingMs(), 67);
    encoder.setBlockCount(4);
    const std::vector<int16_t> samples(4 * 540, 1);
    encoder.pushSamples(samples.data(), samples.size(), 2);
    unsigned char payload[30];
    size_t samplesOut = 0;
    // Four frames would need 44 bytes. Only two of 11 fit into 30, so 22 bytes come out for 2 *
    // 540 samples.
    EXPECT_EQ(encoder.encode(payload, sizeof payload, &samplesOut), 22u);
    EXPECT_EQ(samplesOut, 1080u);
    // The cut is lasting: the encoder's own block count is lowered, not just this payload.
    EXPECT_EQ(encoder.getBlockCount(), 2);
    EXPECT_EQ(log.logger.texts(ILogger::levelWarning, "MelpeEncoder").size(), 1u);
    unsigned char tiny[5];
    // Five bytes cannot hold even one frame of 11, so the result is 0.
    EXPECT_EQ(encoder.encode(tiny, sizeof tiny, &samplesOut), 0u);
}

TEST(MelpeCodecTest, DecoderTakesWholeFramesThatFit)
{
    FakeMelpeCore core;
    MelpeDecoder decoder(1200, core);
    decoder.setSamplingRate(8000);
    decoder.setChannels(1);
    decoder.setInternalFormat(8000, 1);
    ASSERT_TRUE(decoder.start());
    // Two frames of 11 bytes, marked 5 and 6 in their first bytes, which the fake repeats over
    // each frame's 540 samples.
    std::vector<unsigned char> payload(22, 0);
    payload[0] = 5;
    payload[11] = 6;
    std::vector<int16_t> pcm(2000, -1);
    EXPECT_EQ(decoder.decode(payload.data(), 22, pcm.data(), pcm.size()), 1080);
    EXPECT_EQ(pcm[539], 5);
    EXPECT_EQ(pcm[540], 6);
    // Only whole frames count: 21 bytes hold one frame and ten left over, which are ignored.
    EXPECT_EQ(decoder.decode(payload.data(), 21, pcm.data(), pcm.size()), 540);
    // Room for one frame only: the second is not decoded, nothing is written past the room.
    std::fill(pcm.begin(), pcm.end(), -1);
    // Room for 600 samples is less than the 1080 of two frames. The -1 at index 540 shows that the
    // second frame was not written in part.
    EXPECT_EQ(decoder.decode(payload.data(), 22, pcm.data(), 600), 540);
    EXPECT_EQ(pcm[540], -1);
    EXPECT_EQ(decoder.decode(payload.data(), 10, pcm.data(), pcm.size()), 0);
    // A payload too short for one frame gives 0 samples but is not reported as a failure.
    EXPECT_EQ(decoder.getLastDecodeStatus(), IDecoder::kStatusOk);
}

TEST(MelpeCodecTest, TheTableMakesMelpeCodecsOnlyForAKnownRate)
{
    ScopedCapturingLogger log;
    RtpPayloadManager manager;
    manager.setInternalFormat(16000, 2);
    std::vector<ConfigurationObjects::RtpMapEntry> table = RtpPayloadManager::defaultCodecList();
    // An entry with a MELPe-style name but a rate the codec does not have; it may sit in the
    // table, yet no codec can be made from it.
    ConfigurationObjects::RtpMapEntry odd;
    odd.ostrelType = 99;
    odd.rtpPayloadType = 99;
    odd.name = "ctMelpe999";
    table.push_back(odd);
    FakeMelpeCore core;
    RtpPayloadManager::setMelpeCore(&core);
    // A failed ASSERT returns early, so a destructor clears the static core pointer. It is
    // declared after the core and so runs before the core is destroyed.
    struct Restore {
        ~Restore() { RtpPayloadManager::setMelpeCore(nullptr); }
    } restore;
    manager.setCodecTable(table);
    auto decoder = manager.createDecoderForPayloadType(77);
    ASSERT_NE(decoder, nullptr);
    EXPECT_STREQ(decoder->logTag(), "MelpeDecoder");
    EXPECT_TRUE(decoder->start());
    EXPECT_NE(manager.createEncoder(manager.keyForCodecName("ctMelpe1200"), false), nullptr);
    EXPECT_EQ(manager.createEncoder(manager.keyForCodecName("ctMelpe999"), false), nullptr);
    EXPECT_EQ(manager.createDecoderForPayloadType(99), nullptr);
    // Destroyed before the core is taken away, so the decoder does not outlast the core setting it
    // was made under.
    decoder.reset();
    RtpPayloadManager::setMelpeCore(nullptr);
    EXPECT_EQ(log.logger.texts(ILogger::levelWarning, "RtpPayloadManager").size(), 2u) << "the two ctMelpe999 requests";
}

// The engine as the operator runs it without a table file (each test runs in a process of its own).
TEST(MelpeCodecTest, WithoutTablesMelpeStartsNowhereAndSaysSoOnce)
{
    unsetenv("OSTREL_MELPE_TABLES");
    ScopedCapturingLogger log;
    RtpPayloadManager manager;
    manager.setInternalFormat(8000, 1);
    manager.setCodecTable(RtpPayloadManager::defaultCodecList());
    for (const auto& [key, entry] : manager.getCodecs()) {
        // rfind with position 0 matches only at the start of the name, so this is a prefix test.
        const bool melpe = entry.name.rfind("ctMelpe", 0) == 0;
        EXPECT_EQ(entry.available, !melpe) << entry.name;
    }
    // Built directly, because the manager makes no MELPe codec without tables. The encoder must
    // start first: the first failure is the one logged as information, and the decoder's later one
    // goes to debug level.
    MelpeEncoder encoder(2400, builtInMelpeCore());
    EXPECT_FALSE(encoder.start());
    MelpeDecoder decoder(1200, builtInMelpeCore());
    EXPECT_FALSE(decoder.start());
    std::vector<int16_t> pcm(540, -1);
    const unsigned char frame[11] = {};
    // Decoding after a failed start gives 0 samples and leaves the output alone, as the -1 shows.
    EXPECT_EQ(decoder.decode(frame, sizeof frame, pcm.data(), pcm.size()), 0);
    EXPECT_EQ(pcm[0], -1);
    // The table builds no MELPe codec for a packet or a transmission, and says nothing more.
    for (int packet = 0; packet < 3; ++packet)
        EXPECT_EQ(manager.createDecoderForPayloadType(78), nullptr);
    EXPECT_EQ(manager.createEncoder(manager.keyForCodecName("ctMelpe600"), false), nullptr);
    const std::vector<std::string> said = log.logger.texts(ILogger::levelInformation, "MelpeEncoder");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("MELPe unavailable: no table file configured", 0), 0u) << said[0];
    EXPECT_TRUE(log.logger.texts(ILogger::levelInformation, "MelpeDecoder").empty());
    EXPECT_EQ(log.logger.texts(ILogger::levelDebug, "MelpeDecoder").size(), 1u);
    EXPECT_TRUE(log.logger.texts(ILogger::levelError, "MelpeEncoder").empty());
    EXPECT_TRUE(log.logger.texts(ILogger::levelInformation, "RtpPayloadManager").empty());

    // Missing MELPe tables must not affect other codecs.
    auto g711 = manager.createEncoder(manager.keyForCodecName("ctG711ulaw"), false);
    ASSERT_NE(g711, nullptr);
    EXPECT_TRUE(g711->start());
}

TEST(MelpeCodecTest, RefusedTablesAreAnError)
{
    // The path is configured but cannot be opened. Unlike having no path at all, this is logged as
    // an error that names the file.
    setenv("OSTREL_MELPE_TABLES", "/nonexistent/melpe-tables", 1);
    ScopedCapturingLogger log;
    MelpeDecoder decoder(600, builtInMelpeCore());
    EXPECT_FALSE(decoder.start());
    const std::vector<std::string> said = log.logger.texts(ILogger::levelError, "MelpeDecoder");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("cannot open /nonexistent/melpe-tables"), std::string::npos) << said[0];
    unsetenv("OSTREL_MELPE_TABLES");
}

TEST(MelpeCodecTest, WithTheTestTablesTheVocoderRunsEndToEnd)
{
    // Installed before the manager gets its codec table, so that MELPe entries are then listed as
    // available.
    ASSERT_TRUE(melpeTablesInstallPlaceholderForTesting(1));
    RtpPayloadManager manager;
    manager.setInternalFormat(8000, 1);
    manager.setCodecTable(RtpPayloadManager::defaultCodecList());
    EXPECT_TRUE(manager.getCodecs().at(manager.keyForCodecName("ctMelpe1200")).available);
    auto encoder = manager.createEncoder(manager.keyForCodecName("ctMelpe2400"), false);
    ASSERT_NE(encoder, nullptr);
    ASSERT_TRUE(encoder->start());
    // 180 samples are exactly one 2400 frame at 8000 Hz mono, which is also the internal format,
    // so one push is enough for a payload.
    std::vector<int16_t> samples(180);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    encoder->pushSamples(samples.data(), samples.size(), 2);
    unsigned char payload[16];
    size_t samplesOut = 0;
    ASSERT_EQ(encoder->encode(payload, sizeof payload, &samplesOut), 7u);
    EXPECT_EQ(samplesOut, 180u);

    auto decoder = manager.createDecoderForPayloadType(77);
    ASSERT_NE(decoder, nullptr);
    ASSERT_TRUE(decoder->start());
    std::vector<int16_t> pcm(400, -1);
    EXPECT_EQ(decoder->decode(payload, 7, pcm.data(), pcm.size()), 180);
    // A frame cut short is not decoded; a damaged one (pitch code of two 1 bits) is concealed.
    EXPECT_EQ(decoder->decode(payload, 6, pcm.data(), pcm.size()), 0);
    const unsigned char damaged[7] = {0x04, 0x20, 0, 0, 0, 0, 0};
    // Concealment still yields a full frame of 180 samples, so playback timing holds, and pcm[180]
    // shows that nothing is written beyond it.
    EXPECT_EQ(decoder->decode(damaged, 7, pcm.data(), pcm.size()), 180);
    EXPECT_EQ(pcm[180], -1);
}

} // namespace

} // namespace MelpeCodecTests
