/*
 * Pins down how encoders turn a requested framing into a stored one, and how they queue, cut and
 * drop pending samples. Encoders come from the shared helpers, so they are set up through a
 * payload manager in one of two internal formats. Samples are pushed in that internal format,
 * while payload sizes follow the codec, so the expected numbers differ on the two sides. Warnings
 * are read back from a capturing logger that each scope installs and removes.
 */
#include "CodecTestSupport.hpp"

#include "engine/codecs/OpusCodec.hpp"
#include "shared/logging/ILogger.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

namespace EncoderFramingTests {

using namespace CodecTestSupport;

namespace {

// Installs its own logger for the length of a scope. The destructor body runs before the member is
// destroyed, so the global pointer is cleared while the logger still exists.
class LoggerScope {
public:
    LoggerScope() { setLogger(&logger); }
    ~LoggerScope() { setLogger(nullptr); }
    CapturingLogger logger;
};

// One row: the framing asked for, the framing the encoder must then report, and the warning as a
// printf format that the test fills in.
struct FramingCase {
    const char* codec;
    Format format;
    std::uint16_t requested;
    std::uint16_t stored;
    const char* warning; // warning logged under the codec's tag, or null for none
};

const char* tagOf(IEncoder& encoder)
{
    return encoder.logTag();
}

} // namespace

TEST(EncoderFraming, FamilyRulesAndPayloadLimits)
{
    const char* const tooLarge = "framing of %ums gives payloads over 4096 bytes - selected 20ms";
    // Rows sit on both sides of the 4096-byte limit. PCM at 16000 Hz stereo takes 64 bytes per ms,
    // so 60 ms is 3840 bytes and passes while 70 ms is 4480 and falls back to 20. At 8000 Hz mono
    // it takes 16 per ms: 250 ms is 4000, 260 ms is 4160. G.711 takes 8 per ms whatever the
    // internal format: 510 ms is 4080, 520 ms is 4160. GSM and AMR rows with a null warning show
    // that some changes of framing are silent.
    const FramingCase cases[] = {
        {"ctPcm", kDefaultFormat, 60, 60, nullptr},
        {"ctPcm", kDefaultFormat, 70, 20, tooLarge},
        {"ctPcm", kRecorderFormat, 250, 250, nullptr},
        {"ctPcm", kRecorderFormat, 260, 20, tooLarge},
        {"ctG711ulaw", kDefaultFormat, 510, 510, nullptr},
        {"ctG711alaw", kRecorderFormat, 520, 20, tooLarge},
        {"ctGsm610", kDefaultFormat, 50, 20, nullptr},
        {"ctGsm610", kRecorderFormat, 60, 60, nullptr},
        {"ctGsm610", kRecorderFormat, 2480, 2480, nullptr},
        {"ctGsm610", kDefaultFormat, 2500, 20, tooLarge},
        {"ctSpxNb8000", kDefaultFormat, 50, 20, nullptr},
        {"ctSpxNb24600", kRecorderFormat, 160, 160, nullptr},
        {"ctSpxNb24600", kDefaultFormat, 180, 20, tooLarge},
        {"ctG729a", kRecorderFormat, 50, 20, "{%p} framingMs is not a multiple of 20 - defaulting to 20"},
        {"ctG729a", kDefaultFormat, 4080, 4080, nullptr},
        {"ctG729a", kRecorderFormat, 4100, 20, tooLarge},
        {"ctCvsd", kDefaultFormat, 4090, 4090, nullptr},
        {"ctCvsd", kRecorderFormat, 4100, 20, tooLarge},
        {"ctAmrNb12200", kDefaultFormat, 60, 20, nullptr},
        {"ctAmrNb4750", kRecorderFormat, 0, 20, nullptr},
        {"ctOpus16000", kDefaultFormat, 40, 40, nullptr},
        {"ctOpus16000", kRecorderFormat, 120, 120, nullptr},
        {"ctOpus8000", kDefaultFormat, 30, 60, "framing rate of %ums is not supported by Opus - selected 60ms"},
        {"ctOpus8000", kRecorderFormat, 0, 60, "framing rate of %ums is not supported by Opus - selected 60ms"},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.format.rate) + " Hz framing "
                     + std::to_string(c.requested));
        // Declared before the encoder, so the logger outlives it, and made anew for each row so
        // that warnings don't carry over.
        LoggerScope scope;
        auto encoder = makeEncoder(c.codec, c.format);
        ASSERT_NE(encoder, nullptr);
        encoder->setFramingMs(c.requested);
        EXPECT_EQ(encoder->getFramingMs(), c.stored);
        EXPECT_EQ(encoder->getBufferMs(), c.stored);
        const auto warnings = scope.logger.texts(ILogger::levelWarning, tagOf(*encoder));
        if (c.warning == nullptr) {
            // The streamed text is evaluated only when the check fails, so front() is not called
            // on an empty list.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            char expected[256];
            // The G.729 message prints the encoder's address, the others the requested framing, so
            // the argument passed must match the conversion in the format.
            if (std::string(c.warning).find("%p") != std::string::npos) {
                std::snprintf(expected, sizeof(expected), c.warning, static_cast<void*>(encoder.get()));
            } else {
                std::snprintf(expected, sizeof(expected), c.warning, static_cast<unsigned>(c.requested));
            }
            EXPECT_EQ(warnings.front(), expected);
        }
    }
}

TEST(EncoderFraming, OpusKeepsFrameDurationWithFraming)
{
    auto encoder = makeEncoder("ctOpus24000", kDefaultFormat);
    auto* opus = dynamic_cast<OpusCodecEncoder*>(encoder.get());
    ASSERT_NE(opus, nullptr);
    EXPECT_EQ(opus->getFramingMs(), 60);
    // The multiplier is timestamp ticks per millisecond. Opus uses a 48000 Hz RTP clock whatever
    // the coding rate, hence 48 for a 24000 codec.
    EXPECT_EQ(opus->getRtpTsMultiplier(), 48);
    // The codes are libopus frame-size constants, one up for every 20 ms: 20 ms is 5004 and 120 ms
    // is 5009.
    const std::pair<std::uint16_t, int> codes[] = {{20, 5004}, {40, 5005},  {60, 5006},
                                                   {80, 5007}, {100, 5008}, {120, 5009}};
    for (const auto& [ms, code] : codes) {
        opus->setFramingMs(ms);
        EXPECT_EQ(opus->getFrameDurationCode(), code) << ms;
    }
}

// A framing that never cuts a payload (0, used with block counts) must not let pending audio grow
// without bound: the oldest samples go, and they are counted.
TEST(EncoderFraming, PendingAudioIsHeldToOneSecondBeyondAPayload)
{
    LoggerScope scope;
    auto encoder = makeEncoder("ctPcm", kDefaultFormat);
    encoder->setFramingMs(0);
    ASSERT_TRUE(encoder->start());
    // 646 does not divide 32000, so the cut falls inside a block, and each sample's value is its
    // index, which shows where the kept audio begins.
    std::vector<short> block(646);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<short>(i);
    }
    unsigned char payload[IEncoder::kMaxPayloadBytes];
    for (int i = 0; i < 300; ++i) {
        encoder->pushSamples(block.data(), block.size(), 0);
        std::size_t samplesOut = 0;
        EXPECT_EQ(encoder->encode(payload, sizeof(payload), &samplesOut), 0u);
    }
    // With framing 0 the payload part of the limit is nothing, leaving one second: 16000 frames of
    // 2 samples.
    EXPECT_EQ(encoder->pendingSamples(), 32000u);
    EXPECT_EQ(encoder->overflowedSamples(), 300u * 646u - 32000u);
    // The newest samples are the ones kept.
    encoder->setFramingMs(20);
    ASSERT_EQ(encoder->encode(payload, sizeof(payload), nullptr), 1280u);
    // 300 pushes give 193800 samples, of which 161800 were dropped. 161800 % 646 = 300, so the
    // oldest kept sample is block[300], sent as bytes 0x2C, 0x01.
    const std::size_t blockOffset = (300 * block.size() - 32000) % block.size();
    EXPECT_EQ(static_cast<short>(payload[0] | payload[1] << 8), block[blockOffset]);
}

TEST(EncoderFraming, EncodeRefusesADestinationTooSmall)
{
    auto encoder = makeEncoder("ctG711ulaw", kRecorderFormat);
    ASSERT_TRUE(encoder->start());
    const auto samples = tone(kRecorderFormat, 160);
    encoder->pushSamples(samples.data(), samples.size(), 0);
    unsigned char payload[160];
    std::size_t samplesOut = 0;
    // A payload here is 160 bytes, one per sample. At 159 the call returns 0 and must leave the
    // samples pending, so that the retry with enough room gets the whole payload.
    EXPECT_EQ(encoder->encode(payload, 159, &samplesOut), 0u);
    EXPECT_EQ(encoder->pendingSamples(), 160u);
    EXPECT_EQ(encoder->encode(payload, 160, &samplesOut), 160u);
    EXPECT_EQ(samplesOut, 160u);
}

TEST(EncoderFraming, NullPushReservesWithoutLosingPendingAudioAndFreesWithZero)
{
    auto encoder = makeEncoder("ctPcm", kRecorderFormat);
    const auto samples = tone(kRecorderFormat, 100);
    encoder->pushSamples(samples.data(), samples.size(), 0);
    // A null pointer with a count only reserves room, so the 100 pending samples stay. A null
    // pointer with count 0 empties the queue, and later pushes work again.
    encoder->pushSamples(nullptr, 100000, 0);
    EXPECT_EQ(encoder->pendingSamples(), 100u);
    encoder->pushSamples(nullptr, 0, 0);
    EXPECT_EQ(encoder->pendingSamples(), 0u);
    encoder->pushSamples(samples.data(), samples.size(), 0);
    EXPECT_EQ(encoder->pendingSamples(), 100u);
    encoder->dropSamples(30);
    EXPECT_EQ(encoder->pendingSamples(), 70u);
    encoder->reset();
    EXPECT_EQ(encoder->pendingSamples(), 0u);
}

// The converter's output area is sized from the framing at start; a framing changed afterwards
// must still produce whole payloads instead of abandoning every block.
TEST(EncoderFraming, FramingChangedAfterStartStillCutsPayloads)
{
    auto encoder = makeEncoder("ctG711alaw", kDefaultFormat);
    ASSERT_TRUE(encoder->start());
    encoder->setFramingMs(60);
    // 1920 samples are 60 ms at 16000 Hz stereo, so one second holds 16 whole payloads at most.
    // Asking for 10 leaves room for audio the converter holds back.
    const auto payloads = encodeAll(*encoder, tone(kDefaultFormat, 16000), 1920);
    ASSERT_GE(payloads.size(), 10u);
    for (const Payload& p : payloads) {
        // 60 ms at 8000 Hz mono is 480 samples of one byte each.
        EXPECT_EQ(p.bytes.size(), 480u);
        EXPECT_EQ(p.samplesOut, 480u);
    }
}

} // namespace EncoderFramingTests
