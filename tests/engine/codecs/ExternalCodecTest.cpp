/*
 * Runs the external encoder and decoder against real shared libraries loaded from a build
 * directory. The configuration string handed to a module selects how it behaves, for example which
 * count it answers or which step it fails. The tests then check the wrappers' return values,
 * status and log lines. Lines logged by the module itself serve as evidence of when instances are
 * destroyed and when the module shuts down, so lifetimes are tested by ending them in a set order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/codecs/ExternalCodec.hpp"
#include "engine/codecs/ExternalCodecModule.hpp"
#include "engine/codecs/RtpPayloadManager.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

namespace ExternalCodecTests {

namespace {

// The name is given without its extension. OSTREL_CODEC_MODULE_DIR must be a string literal
// defined by the build.
std::string modulePath(const char* name = "ostrel_test_codec_module")
{
    return std::string(OSTREL_CODEC_MODULE_DIR) + "/" + name + ".so";
}

// Returns an empty pointer when open() fails, so a caller can test the result for both outcomes.
// The module object made for the failed attempt is released on return.
RefPtr<ExternalCodecModule> openModule(const std::string& configuration, const char* file = "ostrel_test_codec_module")
{
    ConfigurationObjects::ExternalModule entry;
    entry.name = "testCodec";
    entry.file = modulePath(file);
    entry.configuration = configuration;
    RefPtr<ExternalCodecModule> module(new ExternalCodecModule(entry));
    if (!module->open())
        return RefPtr<ExternalCodecModule>();
    return module;
}

// Despite its name this does not call start(); it only makes the codec and sets 16000 Hz stereo.
// Each test calls start() itself because some expect it to fail.
template <class Codec> std::unique_ptr<Codec> started(ExternalCodecModule* module)
{
    auto codec = std::make_unique<Codec>(module);
    codec->setInternalFormat(16000, 2);
    return codec;
}

// Counts exact matches of the whole line, not of a part of it.
int countLines(CapturingLogger& logger, int level, const char* tag, const std::string& text)
{
    int n = 0;
    for (const auto& line : logger.texts(level, tag))
        n += line == text ? 1 : 0;
    return n;
}

TEST(ExternalCodecTest, SamplesGoThroughTheModuleBothWays)
{
    ScopedCapturingLogger log;
    RefPtr<ExternalCodecModule> module = openModule("plain");
    ASSERT_TRUE(module);
    EXPECT_EQ(module->descriptor().rtpPayloadType, 96);
    auto encoder = started<ExternalEncoder>(module.get());
    auto decoder = started<ExternalDecoder>(module.get());
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());
    // 16 ticks per millisecond match the 16000 Hz codec rate checked below.
    EXPECT_EQ(encoder->getRtpTsMultiplier(), 16);
    EXPECT_EQ(encoder->getSmoothingTxMs(), 0.0);
    EXPECT_EQ(encoder->getCodecSamplingRate(), 16000);

    // Three samples travel as three bytes. Multiples of 256 have an empty low byte, so one byte
    // per sample can carry them and the comparison at the end can be exact.
    const std::vector<int16_t> samples = {256, 512, 768};
    encoder->pushSamples(samples.data(), samples.size(), 2);
    unsigned char payload[16] = {};
    size_t samplesOut = 0;
    ASSERT_EQ(encoder->encode(payload, sizeof payload, &samplesOut), 3u);
    EXPECT_EQ(samplesOut, 3u);
    int16_t pcm[8] = {};
    EXPECT_EQ(decoder->decode(payload, 3, pcm, 8), 3);
    EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusOk);
    EXPECT_EQ(std::vector<int16_t>(pcm, pcm + 3), samples);

    // The codecs are destroyed while the test still holds the module, so the two destroy lines
    // come from the instances and not from unloading.
    encoder.reset();
    decoder.reset();
    EXPECT_EQ(countLines(log.logger, ILogger::levelDebug, "CodecModule", "destroy encoder"), 1);
    EXPECT_EQ(countLines(log.logger, ILogger::levelDebug, "CodecModule", "destroy decoder"), 1);
}

// A module's answers are believed only within the buffers it was given.
TEST(ExternalCodecTest, ResultsOutsideTheBuffersFail)
{
    ScopedCapturingLogger log;
    struct Row {
        const char* configuration;
        int32_t decoded;
        int32_t status;
    };
    // The output has room for 8 samples: a negative answer and 9 are refused and reported as 0
    // samples with a failed status, while 8, exactly full, is accepted.
    for (const Row& row : {Row{"decode=-5", 0, IDecoder::kStatusCodecFailed},
                           Row{"decode=9", 0, IDecoder::kStatusCodecFailed}, Row{"decode=8", 8, IDecoder::kStatusOk}}) {
        RefPtr<ExternalCodecModule> module = openModule(row.configuration);
        ASSERT_TRUE(module);
        auto decoder = started<ExternalDecoder>(module.get());
        ASSERT_TRUE(decoder->start());
        const unsigned char payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        int16_t pcm[8] = {};
        EXPECT_EQ(decoder->decode(payload, sizeof payload, pcm, 8), row.decoded) << row.configuration;
        EXPECT_EQ(decoder->getLastDecodeStatus(), row.status) << row.configuration;
        // The second call must give the same result, and it lets the count below show that a
        // decoder does not log the failure again.
        EXPECT_EQ(decoder->decode(payload, sizeof payload, pcm, 8), row.decoded) << row.configuration;
    }
    // Two failing decodes of one decoder: one error line.
    EXPECT_EQ(log.logger.texts(ILogger::levelError, "ExternalDecoder").size(), 2u);

    RefPtr<ExternalCodecModule> module = openModule("encode=40");
    auto encoder = started<ExternalEncoder>(module.get());
    ASSERT_TRUE(encoder->start());
    const std::vector<int16_t> samples(10, 256);
    encoder->pushSamples(samples.data(), samples.size(), 2);
    unsigned char payload[32] = {};
    // 77 is a marker: an answer of 40 bytes for a 32-byte buffer must fail without touching the
    // caller's sample count.
    size_t samplesOut = 77;
    EXPECT_EQ(encoder->encode(payload, sizeof payload, &samplesOut), 0u);
    EXPECT_EQ(samplesOut, 77u);
    EXPECT_EQ(log.logger.texts(ILogger::levelError, "ExternalEncoder").size(), 1u);
}

TEST(ExternalCodecTest, MissingEntriesAndTimestampMultiplier)
{
    ScopedCapturingLogger log;
    RefPtr<ExternalCodecModule> noCreate = openModule("no-create");
    ASSERT_TRUE(noCreate);
    // A module that opens may still be unable to make codecs, and that shows up only at start().
    EXPECT_FALSE(started<ExternalEncoder>(noCreate.get())->start());
    EXPECT_FALSE(started<ExternalDecoder>(noCreate.get())->start());

    RefPtr<ExternalCodecModule> noTs = openModule("no-ts");
    ASSERT_TRUE(noTs);
    auto encoder = started<ExternalEncoder>(noTs.get());
    ASSERT_TRUE(encoder->start());
    // Without a multiplier from the module the encoder still starts, uses 8 and logs one warning.
    EXPECT_EQ(encoder->getRtpTsMultiplier(), 8);
    EXPECT_EQ(log.logger.texts(ILogger::levelWarning, "ExternalEncoder").size(), 1u);

    struct Row {
        const char* file;
        const char* configuration;
        const char* line;
    };
    const std::string file = modulePath();
    // The rows reach three stages: loading the file, initialising it and getting its descriptor.
    // Separate files and configuration strings lead to the same line for a stage, so the log alone
    // does not tell those causes apart.
    for (const Row& row :
         {Row{"ostrel_test_codec_module_no_init", "x", "initializeModule() failed for module '%s'"},
          Row{"ostrel_test_codec_module", "fail-init", "initializeModule() failed for module '%s'"},
          Row{"ostrel_test_codec_module_no_descriptor", "x", "getModuleDescriptor() failed for module '%s'"},
          Row{"ostrel_test_codec_module", "no-descriptor", "getModuleDescriptor() failed for module '%s'"},
          Row{"ostrel_test_codec_module", "bad-descriptor", "getModuleDescriptor() failed for module '%s'"},
          Row{"no_such_module", "x", "cannot load module '%s'"}}) {
        // Cleared for each row, since several rows expect the same text and the count must be 1
        // for this row alone.
        log.logger.clear();
        EXPECT_FALSE(openModule(row.configuration, row.file)) << row.file << " " << row.configuration;
        char expected[512];
        std::snprintf(expected, sizeof expected, row.line, modulePath(row.file).c_str());
        EXPECT_EQ(countLines(log.logger, ILogger::levelFatal, "Engine", expected), 1) << expected;
    }
}

// The table makes module codecs while the module is bound; an unbound entry makes none, and a
// codec made before keeps its module loaded until it goes.
TEST(ExternalCodecTest, CodecsHoldTheirModulePastUnbinding)
{
    ScopedCapturingLogger log;
    RtpPayloadManager manager;
    manager.setInternalFormat(16000, 2);
    manager.setCodecTable(RtpPayloadManager::defaultCodecList());
    RefPtr<ExternalCodecModule> module = openModule("pt=101");
    ASSERT_TRUE(module);
    ASSERT_TRUE(manager.registerExternalCodec(module.get()));
    auto decoder = manager.createDecoderForPayloadType(101);
    ASSERT_NE(decoder, nullptr);
    ASSERT_TRUE(decoder->start());
    EXPECT_EQ(decoder->rtpPayloadType, 101);
    // First the table lets go, then the test's own pointer. From here the decoder alone keeps the
    // module loaded, which is why no shutDown line may appear yet and decoding must still work.
    manager.unbindModule(module.get());
    module = RefPtr<ExternalCodecModule>();
    EXPECT_EQ(manager.createDecoderForPayloadType(101), nullptr);
    EXPECT_EQ(countLines(log.logger, ILogger::levelDebug, "CodecModule", "shutDown"), 0);
    const unsigned char payload[2] = {1, 2};
    int16_t pcm[2] = {};
    EXPECT_EQ(decoder->decode(payload, 2, pcm, 2), 2);
    decoder.reset();
    // The instance went before the module's shut-down, and nothing came after it.
    const auto lines = log.logger.texts(ILogger::levelDebug, "CodecModule");
    // Looking at the last two lines checks the order: the instance is destroyed first, as its code
    // lives in the module, and shutDown is the final line.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "destroy decoder");
    EXPECT_EQ(lines.back(), "shutDown");
}

} // namespace

} // namespace ExternalCodecTests
