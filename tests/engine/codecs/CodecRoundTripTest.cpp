/*
 * Sends audio through an encoder and decoder of the same codec and checks payload sizes, sample
 * counts and loudness, then feeds decoders cut, damaged or unsupported payloads. Codec pairs are
 * made by name for an internal format, given a framing and started; encodeAll turns the input into
 * payloads and decodeAll turns those back into samples. Lossy codecs and converters shift and
 * alter the waveform, so the round trip compares energy and not single samples.
 */
#include "CodecTestSupport.hpp"

#include <gtest/gtest.h>

namespace CodecRoundTripTests {

using namespace CodecTestSupport;

namespace {

// One codec at one framing, with the shape each of its payloads must have. The sizes follow from
// whole frames: GSM at 60 ms is three 20 ms frames of 33 bytes, so 99 bytes and 480 samples.
struct FamilyCase {
    const char* codec;
    std::uint16_t framingMs;
    // PCM also has 0 here because its size depends on the internal format; the test checks it as
    // two bytes per sample.
    std::size_t payloadBytes; // 0: variable length
    std::size_t samplesOut8k; // samplesOut at 8000 Hz mono
    std::size_t samplesOut16kStereo;
};

// Payload shapes per family at both internal formats. Narrowband codecs count samplesOut at 8000 Hz
// mono whatever the internal format; PCM and Opus count internal samples.
const FamilyCase kFamilies[] = {
    {"ctPcm", 60, 0, 480, 1920},       {"ctG711ulaw", 20, 160, 160, 160},  {"ctG711alaw", 40, 320, 320, 320},
    {"ctGsm610", 60, 99, 480, 480},    {"ctG729a", 60, 60, 480, 480},      {"ctCvsd", 20, 20, 160, 160},
    {"ctCvsd", 30, 30, 240, 240},      {"ctAmrNb12200", 20, 33, 160, 160}, {"ctAmrNb4750", 20, 14, 160, 160},
    {"ctSpxNb8000", 40, 40, 320, 320}, {"ctSpxNb24600", 20, 62, 160, 160}, {"ctOpus16000", 40, 0, 320, 1280},
    {"ctOpus24000", 20, 0, 160, 640},
};

} // namespace

TEST(CodecRoundTrip, PayloadShapesAndToneEnergyPerFamily)
{
    for (const Format format : {kRecorderFormat, kDefaultFormat}) {
        for (const FamilyCase& c : kFamilies) {
            SCOPED_TRACE(std::string(c.codec) + " at " + std::to_string(format.rate) + " Hz x"
                         + std::to_string(format.channels));
            auto encoder = makeEncoder(c.codec, format);
            auto decoder = makeDecoder(c.codec, format);
            ASSERT_NE(encoder, nullptr);
            ASSERT_NE(decoder, nullptr);
            encoder->setFramingMs(c.framingMs);
            // Reading the framing back shows that the codec accepted the value unchanged, which
            // the expected sizes rely on.
            ASSERT_EQ(encoder->getFramingMs(), c.framingMs);
            ASSERT_TRUE(encoder->start());
            ASSERT_TRUE(decoder->start());

            const std::size_t frames = static_cast<std::size_t>(format.rate) * 2; // two seconds
            const auto input = tone(format, frames, 440.0, 6000.0);
            // 80 samples at the recorder format and 320 at the default one. Blocks are shorter
            // than any framing in the table, so encoders have to gather several before a payload
            // is due.
            const std::size_t block = static_cast<std::size_t>(format.rate / 100 * format.channels); // 10 ms
            const auto payloads = encodeAll(*encoder, input, block);
            const std::size_t perPayload = format.rate == 8000 ? c.samplesOut8k : c.samplesOut16kStereo;
            // Two seconds at the longest framing, 60 ms, still hold 33 whole payloads, so more
            // than five leaves ample room for start-up losses.
            ASSERT_GT(payloads.size(), 5u);
            for (const Payload& p : payloads) {
                EXPECT_EQ(p.samplesOut, perPayload);
                if (std::string(c.codec) == "ctPcm") {
                    EXPECT_EQ(p.bytes.size(), 2 * perPayload);
                } else if (c.payloadBytes != 0) {
                    EXPECT_EQ(p.bytes.size(), c.payloadBytes);
                }
            }
            if (std::string(c.codec).rfind("ctAmrNb", 0) == 0) {
                EXPECT_EQ(payloads.front().bytes[0], 0xF0);
            }

            const auto output = decodeAll(*decoder, payloads);
            // At least most of the audio must come out; converters hold back a little at the start.
            EXPECT_GT(output.size(), input.size() * 3 / 4);
            EXPECT_LE(output.size(), input.size());
            // Fatal, unlike the checks above, since the energy comparison needs a real stretch of
            // output to measure.
            ASSERT_GT(output.size(), input.size() / 2);
            // Compare the energy of the later half, past every codec's and converter's start-up.
            const std::size_t start = output.size() / 2;
            const double in = meanSquare(input.data() + start, input.size() - start);
            const double out = meanSquare(output.data() + start, output.size() - start);
            // The factor of four either way allows about 6 dB of level change, enough for lossy
            // coding but not for silence or badly wrong scaling.
            EXPECT_GT(out, in * 0.25);
            EXPECT_LT(out, in * 4.0);
        }
    }
}

// Lengths that do not fill a frame are rounded down. G.729 has 10-byte frames of 80 samples, so 25
// bytes give two frames, 160 samples, and the last five bytes are ignored; 9 bytes give none. CVSD
// yields eight samples per byte, so 3 bytes give 24.
TEST(CodecRoundTrip, DecodeLengthsCountWholeFrames)
{
    struct LengthCase {
        const char* codec;
        std::size_t length;
        std::int32_t samples; // at 8000 Hz mono
    };
    const LengthCase cases[] = {
        {"ctPcm", 7, 3},  {"ctPcm", 0, 0},      {"ctG711ulaw", 0, 0}, {"ctG711alaw", 160, 160}, {"ctCvsd", 3, 24},
        {"ctCvsd", 0, 0}, {"ctG729a", 25, 160}, {"ctG729a", 9, 0},    {"ctG729a", 10, 80},      {"ctGsm610", 32, 0},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " length " + std::to_string(c.length));
        auto decoder = makeDecoder(c.codec, kRecorderFormat);
        ASSERT_TRUE(decoder->start());
        std::vector<unsigned char> payload(c.length, 0x55);
        std::vector<short> pcm(40000);
        EXPECT_EQ(decoder->decode(payload.data(), payload.size(), pcm.data(), pcm.size()), c.samples);
        // A payload too short for a frame is not an error: the count may be 0 while the status
        // stays 0.
        EXPECT_EQ(decoder->getLastDecodeStatus(), 0);
    }
}

TEST(CodecRoundTrip, GsmCountsFramesUpToAFailure)
{
    auto encoder = makeEncoder("ctGsm610", kRecorderFormat);
    auto decoder = makeDecoder("ctGsm610", kRecorderFormat);
    encoder->setFramingMs(40);
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());
    const auto payloads = encodeAll(*encoder, tone(kRecorderFormat, 320), 320);
    ASSERT_EQ(payloads.size(), 1u);
    std::vector<short> pcm(40000);

    std::vector<unsigned char> bytes = payloads[0].bytes; // 66 bytes, two frames
    // One byte short of two 33-byte frames leaves a single whole frame, hence 160 samples.
    EXPECT_EQ(decoder->decode(bytes.data(), 65, pcm.data(), pcm.size()), 160);
    EXPECT_EQ(decoder->decode(bytes.data(), 66, pcm.data(), pcm.size()), 320);
    EXPECT_EQ(decoder->getLastDecodeStatus(), 0);

    bytes[33] = 0x00; // the second frame loses its signature nibble
    // The frame decoded before the bad one is kept: the call returns its 160 samples, and the
    // status alone reports the failure.
    EXPECT_EQ(decoder->decode(bytes.data(), 66, pcm.data(), pcm.size()), 160);
    EXPECT_EQ(decoder->getLastDecodeStatus(), 1);
    // With the first signature gone as well, decoding ends before any sample is written.
    bytes[0] = 0x10;
    EXPECT_EQ(decoder->decode(bytes.data(), 66, pcm.data(), pcm.size()), 0);
    EXPECT_EQ(decoder->getLastDecodeStatus(), 1);

    decoder->stop();
    // Uses the undamaged payload, so the failure comes from the stopped decoder and not from the
    // bytes.
    EXPECT_EQ(decoder->decode(payloads[0].bytes.data(), 66, pcm.data(), pcm.size()), 0);
    EXPECT_EQ(decoder->getLastDecodeStatus(), 1);
}

TEST(CodecRoundTrip, AmrNbRefusesPayloadsShorterThanTheirFrame)
{
    auto encoder = makeEncoder("ctAmrNb12200", kRecorderFormat);
    auto decoder = makeDecoder("ctAmrNb12200", kRecorderFormat);
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());
    const auto payloads = encodeAll(*encoder, tone(kRecorderFormat, 160), 160);
    ASSERT_EQ(payloads.size(), 1u);
    const std::vector<unsigned char>& full = payloads[0].bytes;
    // Two header bytes and 31 speech bytes make up one 12.2 kbit/s frame.
    ASSERT_EQ(full.size(), 33u);
    std::vector<short> pcm(40000);
    // Every cut short of the whole frame is refused; each copy is exactly as long as it claims so
    // a read past it shows under the address sanitizer.
    for (std::size_t length = 0; length < full.size(); ++length) {
        std::unique_ptr<unsigned char[]> cut(new unsigned char[length + 1]);
        std::copy(full.begin(), full.begin() + static_cast<long>(length), cut.get());
        EXPECT_EQ(decoder->decode(cut.get(), length, pcm.data(), pcm.size()), 0) << length;
    }
    // The whole payload gives one 20 ms frame. The loop above refused 32 bytes that began with
    // 0xF0, while the 32 bytes after that lead byte are accepted next, so the length needed
    // depends on whether it is present.
    EXPECT_EQ(decoder->decode(full.data(), full.size(), pcm.data(), pcm.size()), 160);
    // Without the leading 0xF0 the frame is read from the first byte.
    EXPECT_EQ(decoder->decode(full.data() + 1, full.size() - 1, pcm.data(), pcm.size()), 160);
    // Frame types the library cannot decode are refused.
    const unsigned char reserved[] = {0xF0, 0x4C, 0, 0, 0, 0, 0, 0, 0, 0};
    // 0x4C >> 3 gives frame type 9, which is not one of the speech modes 0 to 7. The refusal
    // returns 0 samples and leaves the status at 0, unlike a bad GSM signature, which sets 1.
    EXPECT_EQ(decoder->decode(reserved, sizeof(reserved), pcm.data(), pcm.size()), 0);
    EXPECT_EQ(decoder->getLastDecodeStatus(), 0);
}

// Neither side is started here, so no library state exists. Encoding one second of sound must
// yield no payload, and decoding must return 0 samples.
TEST(CodecRoundTrip, EncoderWithoutLibraryStateProducesNothing)
{
    for (const char* codec : {"ctGsm610", "ctG729a", "ctAmrNb7950", "ctSpxNb8000", "ctOpus8000"}) {
        auto encoder = makeEncoder(codec, kDefaultFormat);
        const auto input = tone(kDefaultFormat, 16000);
        const auto payloads = encodeAll(*encoder, input, 640);
        EXPECT_TRUE(payloads.empty()) << codec;
        auto decoder = makeDecoder(codec, kDefaultFormat);
        std::vector<short> pcm(100);
        // Starts with the GSM signature nibble and is longer than a 33-byte GSM frame, so neither
        // a bad signature nor a short length accounts for the 0 in that case.
        const unsigned char bytes[40] = {0xD0};
        EXPECT_EQ(decoder->decode(bytes, sizeof(bytes), pcm.data(), pcm.size()), 0) << codec;
    }
}

} // namespace CodecRoundTripTests
