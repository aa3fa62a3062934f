/*
 * Pins down how single codecs behave at their edges: framing, log lines, decode status,
 * concealment, writing within capacity and decoding from inside an RTP packet. Encoders and
 * decoders are made by codec name and internal format, and are started before use. Samples go in
 * through pushSamples, encode hands out a payload once a whole framing is pending, and decode
 * writes into the caller's buffer up to a stated capacity. Pushed and decoded samples are
 * interleaved, so 20 ms is 640 samples at the default format (16000 Hz stereo) and 160 at the
 * recorder format (8000 Hz mono).
 */
#include "CodecTestSupport.hpp"

#include "engine/codecs/G711.hpp"
#include "engine/codecs/OpusCodec.hpp"
#include "shared/logging/ILogger.hpp"
#include "shared/packets/RtpPacket.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

namespace CodecBehaviourTests {

using namespace CodecTestSupport;

namespace {

// Installs its own logger for the length of a scope. The destructor clears the global pointer
// before the member is destroyed, so nothing logs into a dead object. Declare it ahead of the
// codecs: they are then destroyed first, while the logger still exists.
class CapturedLog {
public:
    CapturedLog() { setLogger(&logger); }
    ~CapturedLog() { setLogger(nullptr); }
    CapturingLogger logger;
};

} // namespace

TEST(CodecBehaviour, PcmCarriesInternalSamplesLittleEndian)
{
    auto encoder = makeEncoder("ctPcm", kDefaultFormat);
    encoder->setFramingMs(60);
    ASSERT_TRUE(encoder->start());
    // 60 ms at 16000 Hz stereo is 960 sample pairs, or 1920 interleaved samples, so 1919 leaves
    // the framing one sample short.
    std::vector<short> samples(1919);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<short>(i * 17 - 9000);
    }
    unsigned char payload[IEncoder::kMaxPayloadBytes];
    std::size_t samplesOut = 0;
    encoder->pushSamples(samples.data(), samples.size(), 0);
    // A short block yields 0 and stays pending in full; the single sample pushed next completes
    // it.
    EXPECT_EQ(encoder->encode(payload, sizeof(payload), &samplesOut), 0u);
    EXPECT_EQ(encoder->pendingSamples(), 1919u);
    const short last = 1234;
    encoder->pushSamples(&last, 1, 0);
    ASSERT_EQ(encoder->encode(payload, sizeof(payload), &samplesOut), 3840u);
    EXPECT_EQ(samplesOut, 1920u);
    EXPECT_EQ(encoder->pendingSamples(), 0u);
    // samples[0] is -9000, which is 0xDCD8 in 16 bits, so the payload must begin with 0xD8 and
    // then 0xDC. The cast to an unsigned type keeps the shift free of sign extension.
    EXPECT_EQ(payload[0], static_cast<unsigned char>(static_cast<std::uint16_t>(samples[0]) & 0xFF));
    EXPECT_EQ(payload[1], static_cast<unsigned char>(static_cast<std::uint16_t>(samples[0]) >> 8));

    auto decoder = makeDecoder("ctPcm", kDefaultFormat);
    ASSERT_TRUE(decoder->start());
    std::vector<short> pcm(4000);
    ASSERT_EQ(decoder->decode(payload, 3840, pcm.data(), pcm.size()), 1920);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), pcm.begin()));
    EXPECT_EQ(pcm[1919], last);
    // An odd length drops the unpaired last byte: 3839 / 2 gives 1919 samples.
    EXPECT_EQ(decoder->decode(payload, 3839, pcm.data(), pcm.size()), 1919);
}

TEST(CodecBehaviour, G711AtTheDefaultFormatConsumes640SamplesPerPayload)
{
    for (const char* codec : {"ctG711ulaw", "ctG711alaw"}) {
        SCOPED_TRACE(codec);
        CapturedLog log;
        auto encoder = makeEncoder(codec, kDefaultFormat);
        ASSERT_TRUE(encoder->start());
        // The tone length counts sample pairs: 320 * 5 pairs are 3200 interleaved samples, which
        // the loop pushes as five blocks of 640. Each block is 20 ms and becomes 160 samples at
        // 8000 Hz mono, one byte apiece.
        const auto input = tone(kDefaultFormat, 320 * 5);
        unsigned char payload[IEncoder::kMaxPayloadBytes];
        std::size_t produced = 0;
        std::size_t abandoned = 0;
        for (std::size_t offset = 0; offset < input.size(); offset += 640) {
            encoder->pushSamples(input.data() + offset, 640, 0);
            std::size_t samplesOut = 0;
            const std::size_t length = encoder->encode(payload, sizeof(payload), &samplesOut);
            // Every call consumes the block: a converter still filling its history abandons it.
            EXPECT_EQ(encoder->pendingSamples(), 0u);
            if (length == 0) {
                ++abandoned;
                continue;
            }
            ++produced;
            EXPECT_EQ(length, 160u);
            EXPECT_EQ(samplesOut, 160u);
        }
        // Of the five blocks at least one must be lost to the converter's start-up and at least
        // three must come through, so a second lost block is still accepted.
        EXPECT_GE(abandoned, 1u);
        EXPECT_GE(produced, 3u);
        const std::string tag =
            std::string("G711") + (std::string(codec) == "ctG711ulaw" ? "ulaw" : "alaw") + "Encoder";
        // Asks for at least one debug line more than there were abandoned blocks. The tag names
        // the law, so lines logged under another tag do not count.
        EXPECT_EQ(log.logger.texts(ILogger::levelDebug, tag).size() >= abandoned + 1, true);
    }
}

TEST(CodecBehaviour, G711DecoderUsesTheLawTables)
{
    auto mu = makeDecoder("ctG711ulaw", kRecorderFormat);
    auto a = makeDecoder("ctG711alaw", kRecorderFormat);
    ASSERT_TRUE(mu->start());
    ASSERT_TRUE(a->start());
    EXPECT_STREQ(mu->logTag(), "G711ulawDecoder");
    EXPECT_STREQ(a->logTag(), "G711alawDecoder");
    // The first four codes are for mu-law, the last four for A-law. Each group holds a value at or
    // next to zero and both extremes. A set top bit means a positive sample in both laws: 0x80
    // gives 32124 and 0x00 gives -32124.
    const unsigned char codes[] = {0xFF, 0x7E, 0x80, 0x00, 0xD5, 0x55, 0xAA, 0x2A};
    short pcm[8];
    ASSERT_EQ(mu->decode(codes, 4, pcm, 8), 4);
    EXPECT_EQ(pcm[0], 0);
    EXPECT_EQ(pcm[1], -8);
    EXPECT_EQ(pcm[2], 32124);
    EXPECT_EQ(pcm[3], -32124);
    ASSERT_EQ(a->decode(codes + 4, 4, pcm, 8), 4);
    EXPECT_EQ(pcm[0], 8);
    EXPECT_EQ(pcm[1], -8);
    EXPECT_EQ(pcm[2], 32256);
    EXPECT_EQ(pcm[3], -32256);
}

TEST(CodecBehaviour, ConverterStillFillingReportsStatusTwo)
{
    auto decoder = makeDecoder("ctG711ulaw", kDefaultFormat);
    ASSERT_TRUE(decoder->start());
    // Four codes are 0.5 ms at 8000 Hz, too little for the conversion to 16000 Hz stereo to give
    // output. The call returns 0, and the status tells this apart from an empty payload.
    const unsigned char codes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<short> pcm(40000);
    EXPECT_EQ(decoder->decode(codes, sizeof(codes), pcm.data(), pcm.size()), 0);
    EXPECT_EQ(decoder->getLastDecodeStatus(), IDecoder::kStatusNoConverterOutput);
    // The next call starts from status 0 again.
    std::vector<unsigned char> more(160, 0xFF);
    EXPECT_GT(decoder->decode(more.data(), more.size(), pcm.data(), pcm.size()), 0);
    EXPECT_EQ(decoder->getLastDecodeStatus(), 0);
}

TEST(CodecBehaviour, CvsdEncoderLogsPayloadsAtDebugAndContinuesItsStream)
{
    CapturedLog log;
    auto encoder = makeEncoder("ctCvsd", kRecorderFormat);
    ASSERT_TRUE(encoder->start());
    const std::vector<short> zeros(320, 0);
    const auto payloads = encodeAll(*encoder, zeros, 160);
    // 320 samples at 8000 Hz make two 20 ms payloads. CVSD spends one bit per sample, so 160
    // samples fill 20 bytes, and silence makes the bits alternate, which reads as 0xAA.
    ASSERT_EQ(payloads.size(), 2u);
    for (const Payload& p : payloads) {
        for (unsigned char b : p.bytes) {
            EXPECT_EQ(b, 0xAA);
        }
    }
    // Counted before the second round of encoding below, which would add to the number.
    EXPECT_EQ(log.logger.count(ILogger::levelDebug, "CVSDEncoder", "produced 20 bytes"), 2);
    EXPECT_TRUE(log.logger.texts(ILogger::levelError, "CVSDEncoder").empty());
    // Stopping and starting again does not reset the coding state.
    encoder->stop();
    ASSERT_TRUE(encoder->start());
    const auto after = encodeAll(*encoder, zeros, 160);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].bytes[0], 0xAA);
}

TEST(CodecBehaviour, OpusEncodesExactlyOneFramingPerPayload)
{
    auto encoder = makeEncoder("ctOpus16000", kDefaultFormat);
    encoder->setFramingMs(40);
    ASSERT_TRUE(encoder->start());
    // One 40 ms framing is 640 pairs or 1280 samples. The input holds 2020 pairs, or 4040 samples,
    // so three payloads take 3840 and 200 remain.
    const auto input = speechLike(kDefaultFormat, 640 * 3 + 100);
    encoder->pushSamples(input.data(), input.size(), 0);
    unsigned char payload[IEncoder::kMaxPayloadBytes];
    for (int i = 0; i < 3; ++i) {
        std::size_t samplesOut = 0;
        ASSERT_GT(encoder->encode(payload, sizeof(payload), &samplesOut), 0u) << i;
        EXPECT_EQ(samplesOut, 1280u);
    }
    std::size_t samplesOut = 0;
    // The remainder is neither padded nor dropped: encode returns 0 and the 200 samples wait for
    // more input.
    EXPECT_EQ(encoder->encode(payload, sizeof(payload), &samplesOut), 0u);
    EXPECT_EQ(encoder->pendingSamples(), 200u);
}

TEST(CodecBehaviour, OpusConcealsOnlyAfterAFrameAndWithinCapacity)
{
    CapturedLog log;
    auto encoder = makeEncoder("ctOpus24000", kDefaultFormat);
    auto decoder = makeDecoder("ctOpus24000", kDefaultFormat);
    ASSERT_TRUE(encoder->start()); // 60 ms frames: 960 samples at 16000 Hz
    ASSERT_TRUE(decoder->start());
    EXPECT_TRUE(decoder->supportsConcealment());
    std::vector<short> pcm(40000);
    // Before the first decoded frame there is no frame size to conceal with, so the result is 0.
    EXPECT_EQ(decoder->conceal(pcm.data(), pcm.size()), 0);

    const auto payloads = encodeAll(*encoder, speechLike(kDefaultFormat, 960 * 2), 640);
    ASSERT_EQ(payloads.size(), 2u);
    const std::int32_t decoded =
        decoder->decode(payloads[0].bytes.data(), payloads[0].bytes.size(), pcm.data(), pcm.size());
    EXPECT_EQ(decoded, 1920);
    // The frame size counts samples per channel, whereas decode returned both channels: 960 * 2 =
    // 1920.
    EXPECT_EQ(dynamic_cast<OpusCodecDecoder*>(decoder.get())->getLastFrameSize(), 960);

    // The refusal writes a warning and leaves the decoder able to conceal: the same request with
    // enough room succeeds next.
    EXPECT_EQ(decoder->conceal(pcm.data(), 500), 0);
    EXPECT_EQ(
        log.logger.count(ILogger::levelWarning, "OpusCodecDecoder", "PLC frame size 960 exceeds output capacity 500"),
        1);
    EXPECT_EQ(decoder->conceal(pcm.data(), pcm.size()), 1920);
    EXPECT_EQ(decoder->conceal(nullptr, pcm.size()), 0);

    // A payload that is no Opus packet fails with status 1; an empty one is no request to conceal.
    const unsigned char junk[] = {0xFF, 0xFF, 0xFF};
    EXPECT_LE(decoder->decode(junk, sizeof(junk), pcm.data(), pcm.size()), 0);
    EXPECT_EQ(decoder->getLastDecodeStatus(), 1);
    EXPECT_EQ(decoder->decode(junk, 0, pcm.data(), pcm.size()), 0);
    EXPECT_EQ(decoder->getLastDecodeStatus(), 1);

    decoder->stop();
    // Stopping ends concealment too, although a frame was decoded earlier.
    EXPECT_EQ(decoder->conceal(pcm.data(), pcm.size()), 0);
}

// Whatever a payload holds, no decoder writes past the capacity it is given: the area is framed
// by guard values and the result never exceeds capacity.
TEST(CodecBehaviour, DecodersStayWithinCapacity)
{
    const char* const codecs[] = {"ctPcm",  "ctG711ulaw",   "ctG711alaw",  "ctGsm610",     "ctG729a",
                                  "ctCvsd", "ctAmrNb12200", "ctSpxNb2150", "ctSpxNb24600", "ctOpus8000"};
    const std::size_t capacities[] = {1, 7, 100, 333, 1000, 40000};
    for (const Format format : {kRecorderFormat, kDefaultFormat}) {
        for (const char* codec : codecs) {
            // Real payloads of two seconds packed into one long payload (Speex packs many frames
            // into one bit stream) as well as each payload alone.
            auto encoder = makeEncoder(codec, format);
            // The prefix test gives Opus 60 ms, PCM gets 20 ms and the other codecs 160 ms, so
            // that most payloads here hold several codec frames.
            encoder->setFramingMs(std::string(codec).rfind("ctOpus", 0) == 0 ? 60
                                  : std::string(codec) == "ctPcm"            ? 20
                                                                             : 160);
            ASSERT_TRUE(encoder->start());
            const auto payloads = encodeAll(*encoder, speechLike(format, static_cast<std::size_t>(format.rate) * 2),
                                            static_cast<std::size_t>(format.rate / 50 * format.channels));
            ASSERT_FALSE(payloads.empty()) << codec;
            // Joining the payloads makes an input whose audio far exceeds the smaller capacities,
            // so the decoder has to stop by its own count.
            std::vector<unsigned char> joined;
            for (const Payload& p : payloads) {
                joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
            }
            for (const std::size_t capacity : capacities) {
                SCOPED_TRACE(std::string(codec) + " capacity " + std::to_string(capacity) + " at "
                             + std::to_string(format.rate));
                auto decoder = makeDecoder(codec, format);
                ASSERT_TRUE(decoder->start());
                // 32 guard values lie on each side of the usable samples. With capacity 7 the area
                // has 71 entries, and decoding may touch indexes 32 to 38.
                std::vector<short> area(capacity + 64, 0x5A5A);
                // The cast gives both pointers the same const type, without which the braced list
                // has no common element type. The single payload goes first, and the same decoder
                // then takes the joined bytes.
                for (const std::vector<unsigned char>* bytes :
                     {&payloads.front().bytes, static_cast<const std::vector<unsigned char>*>(&joined)}) {
                    const std::int32_t n = decoder->decode(bytes->data(), bytes->size(), area.data() + 32, capacity);
                    EXPECT_LE(n, static_cast<std::int32_t>(capacity));
                    // Concealment follows each decode because it can depend on the frame before
                    // it, and it must respect the same limit.
                    const std::int32_t c = decoder->conceal(area.data() + 32, capacity);
                    EXPECT_LE(c, static_cast<std::int32_t>(capacity));
                }
                for (std::size_t i = 0; i < 32; ++i) {
                    ASSERT_EQ(area[i], 0x5A5A);
                    ASSERT_EQ(area[32 + capacity + i], 0x5A5A);
                }
            }
        }
    }
}

TEST(CodecBehaviour, SpeexLongPayloadDecodesOnlyFramesThatFit)
{
    auto encoder = makeEncoder("ctSpxNb2150", kRecorderFormat);
    // One second at 8000 Hz is 8000 samples, or 50 Speex frames of 160, all in a single payload.
    encoder->setFramingMs(1000);
    ASSERT_TRUE(encoder->start());
    const auto payloads = encodeAll(*encoder, speechLike(kRecorderFormat, 8000), 160);
    ASSERT_EQ(payloads.size(), 1u);
    auto decoder = makeDecoder("ctSpxNb2150", kRecorderFormat);
    ASSERT_TRUE(decoder->start());
    std::vector<short> pcm(40000);
    EXPECT_EQ(decoder->decode(payloads[0].bytes.data(), payloads[0].bytes.size(), pcm.data(), pcm.size()), 8000);
    // Six frames make 960 samples. A seventh would need 1120, so decoding stops there and does not
    // write part of a frame.
    EXPECT_EQ(decoder->decode(payloads[0].bytes.data(), payloads[0].bytes.size(), pcm.data(), 1000), 960);
}

// The recorder's road: an RTP packet of payload type 0 decoded through the packet's decode contract
// by the decoder the table builds for that payload type, at 8000 Hz mono.
TEST(CodecBehaviour, RtpPacketDecodesThroughTheTablesG711Decoder)
{
    auto manager = makeManager(kRecorderFormat);
    std::unique_ptr<CodecDecoder> decoder = manager->createDecoderForPayloadType(0);
    ASSERT_NE(decoder, nullptr);
    ASSERT_TRUE(decoder->start());
    EXPECT_EQ(decoder->rtpPayloadType, 0);
    // Codes 0 to 159 cover every code with the top bit clear and 32 with it set, so both signs are
    // compared with the table.
    std::vector<unsigned char> payload(160);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<unsigned char>(i);
    }
    std::unique_ptr<std::int16_t[]> area(new std::int16_t[RtpPacket::kDecodeAreaSamples]);
    RtpPacket packet;
    // The packet is lent this buffer through a raw pointer while the unique_ptr keeps ownership,
    // hence the reset to null at the end.
    packet.decodeArea = area.get();
    ASSERT_TRUE(packet.setPayload(0, payload.data(), payload.size()));
    ASSERT_TRUE(packet.buildHeader(0, false, 0x01020304, 1, 160, nullptr, 0, 0));
    ASSERT_EQ(packet.decode(decoder.get()), 160u);
    ASSERT_EQ(packet.pcm.length(), 160u);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        EXPECT_EQ(packet.pcm[i], G711::ulawDecodeTable[payload[i]]) << i;
    }
    packet.decodeArea = nullptr;
}

} // namespace CodecBehaviourTests
