/*
 * Runs the whole-call encoder and decoder drivers on complete state blocks and checks what they
 * write, what they leave alone and what they carry over to the next call. The first test needs a
 * process in which no tables are installed yet, so it has to run before the others, which install
 * placeholder tables that stay in use. Buffers are filled with marker values beforehand, so that a
 * missing or surplus write shows up. For the carried state, the drivers are compared with the same
 * work done stage by stage on a second state.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeState.hpp"
#include "melpe/MelpeTables.hpp"

namespace MelpeFrameDriversTests {

namespace {

// Holds one encoder and one decoder state in byte vectors. The accessors work out their pointers
// on each call, so a copied Blocks is an independent snapshot that can be run on separately from
// the original.
struct Blocks {
    Blocks() : encBlock(kMelpeEncoderStateBytes), decBlock(kMelpeDecoderStateBytes)
    {
        melpeEncoderInit(enc());
        melpeDecoderInit(dec());
    }
    MelpeEncoderState* enc() { return reinterpret_cast<MelpeEncoderState*>(encBlock.data()); }
    MelpeDecoderState* dec() { return reinterpret_cast<MelpeDecoderState*>(decBlock.data()); }
    std::vector<unsigned char> encBlock;
    std::vector<unsigned char> decBlock;
};

// A repeatable test signal between -2000 and 2000: sample 0 is -2000 and sample 1 is 3918 - 2000 =
// 1918. The product stays within int up to about 271,000 samples, far above the lengths used here.
std::vector<std::int16_t> speech(int n)
{
    std::vector<std::int16_t> s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<std::int16_t>((i * 7919) % 4001 - 2000);
    return s;
}

TEST(MelpeFrameDriversTest, WithoutTablesTheEncoderWritesNothingAndTheDecoderSilence)
{
    ASSERT_EQ(melpeTablesInUse(), nullptr);
    Blocks b;
    std::vector<std::int16_t> in = speech(180);
    std::uint8_t out[7];
    std::memset(out, 0xEE, sizeof out);
    melpeEncodeFrame(b.enc(), in.data(), 0, 2400, out);
    for (std::uint8_t v : out)
        EXPECT_EQ(v, 0xEE);
    // The non-zero fill proves that the decoder really writes silence and does not just return.
    std::vector<std::int16_t> pcm(180, 0x777);
    melpeDecodeFrame(b.dec(), pcm.data(), 0, 180, 2400, out);
    for (std::int16_t v : pcm)
        EXPECT_EQ(v, 0);
}

TEST(MelpeFrameDriversTest, EncoderCodesWholeCallsAndMovesTheSpeechBuffer)
{
    ASSERT_TRUE(melpeTablesInstallPlaceholderForTesting(1));
    // Each call writes exactly its bytes, the same ones from the same state and input.
    for (int rate : {2400, 1200, 600}) {
        const int samples = melpeSamplesPerFrame(rate);
        // Both passes start from a newly initialised state, so any dependence on uninitialised
        // memory or on an earlier call could show as different text.
        std::string texts[2];
        for (std::string& text : texts) {
            Blocks b;
            std::vector<std::int16_t> in = speech(samples);
            // One byte more than the longest frame of 11, so the marker behind the frame can be
            // checked at each rate.
            std::uint8_t out[12];
            std::memset(out, 0xEE, sizeof out);
            melpeEncodeFrame(b.enc(), in.data(), 1, static_cast<std::int16_t>(rate), out);
            for (int i = 0; i < melpeFrameBytes(rate); ++i) {
                char t[4];
                std::snprintf(t, sizeof t, i ? " %02x" : "%02x", out[i]);
                text += t;
            }
            EXPECT_EQ(out[melpeFrameBytes(rate)], 0xEE) << rate;
            EXPECT_EQ(in, speech(samples)) << "skipNpp leaves the input alone";
        }
        EXPECT_EQ(texts[0], texts[1]) << rate;
    }
    // The high-passed input of a 1200 bit/s call ends up as the next call's history.
    Blocks b;
    // The reference state goes through the high-pass alone, with all three blocks in order so that
    // the filter has the same past. They land at 360, 540 and 720 in its buffer. The encoder then
    // moves its own buffer down by 540, so its first 360 samples must equal the reference from 540
    // on, which are the last two blocks.
    Blocks reference;
    std::vector<std::int16_t> in = speech(540);
    std::uint8_t out[11];
    melpeEncodeFrame(b.enc(), in.data(), 1, 1200, out);
    for (int j = 0; j < 3; ++j)
        melpeInputHighPass(reference.enc(), in.data() + 180 * j, static_cast<std::int16_t>(360 + 180 * j));
    for (int i = 0; i < 360; ++i)
        ASSERT_EQ(b.enc()->speechBuf[i], reference.enc()->speechBuf[540 + i]) << i;

    std::uint8_t untouched[7];
    std::memset(untouched, 0xEE, sizeof untouched);
    melpeEncodeFrame(b.enc(), in.data(), 1, 4800, untouched);
    for (std::uint8_t v : untouched)
        EXPECT_EQ(v, 0xEE);
}

TEST(MelpeFrameDriversTest, DecoderWritesCountSamplesAndCarriesTheLeftover)
{
    ASSERT_TRUE(melpeTablesInstallPlaceholderForTesting(1));
    std::mt19937 rng(3);
    for (int rate : {2400, 1200, 600}) {
        Blocks b;
        const int count = melpeSamplesPerFrame(rate);
        const int bytes = melpeFrameBytes(rate);
        std::uint8_t frame[11];
        // Eight marker samples behind the output reveal a write past the requested count.
        std::vector<std::int16_t> out(static_cast<std::size_t>(count) + 8, 0x777);
        for (int call = 0; call < 20; ++call) {
            for (int i = 0; i < bytes; ++i)
                frame[i] = static_cast<std::uint8_t>(rng());
            melpeDecodeFrame(b.dec(), out.data(), 0, static_cast<std::int16_t>(count), static_cast<std::int16_t>(rate),
                             frame);
            for (int i = count; i < count + 8; ++i)
                ASSERT_EQ(out[static_cast<std::size_t>(i)], 0x777) << rate;
        }

        // A wrong count or rate writes nothing.
        std::vector<std::int16_t> untouched(800, 0x777);
        // The count has to match the rate exactly; even one sample less makes the call leave the
        // output untouched.
        melpeDecodeFrame(b.dec(), untouched.data(), 0, static_cast<std::int16_t>(count - 1),
                         static_cast<std::int16_t>(rate), frame);
        melpeDecodeFrame(b.dec(), untouched.data(), 0, static_cast<std::int16_t>(count), 4800, frame);
        for (std::int16_t v : untouched)
            ASSERT_EQ(v, 0x777);

        // The tail of the last period opens the next block, inside a call and in the next call: the
        // same stream rendered by the stages one block at a time gives the same samples.
        Blocks staged = b;
        for (int call = 0; call < 3; ++call) {
            for (int i = 0; i < bytes; ++i)
                frame[i] = static_cast<std::uint8_t>(rng());
            melpeDecodeFrame(b.dec(), out.data(), 1, static_cast<std::int16_t>(count), static_cast<std::int16_t>(rate),
                             frame);
            MelpeDecoderState* s = staged.dec();
            // From here the driver's work is done by hand. The flag is cleared first because the
            // 600 bit/s branch does not set it, and a value from an earlier frame would otherwise
            // remain.
            s->frameErased = 0;
            if (rate == 2400) {
                s->frameErased = melpeUnpack2400(s, &s->indices, &s->frames[0], &s->prevFrame, frame);
                s->frames[0].uvFlag = static_cast<std::int16_t>(s->indices.uvFlags[0]);
            } else if (rate == 1200) {
                s->frameErased = melpeUnpack1200(s, &s->indices, s->frames, &s->prevFrame, frame);
            } else {
                melpeUnpack600(s, frame, &s->indices600);
            }
            for (int block = 0; block < count / 180; ++block) {
                std::int16_t expected[180];
                // The leftover must be copied out before synthesis, which stores its new tail in
                // the same place. With 50 samples carried, they become expected[0] to expected[49]
                // and synthesis has to supply the other 130.
                const int carried = s->leftoverCount;
                for (int i = 0; i < carried; ++i)
                    expected[i] = s->leftover[i];
                melpeSynthesizeFrame(s, &s->frames[block], expected, 1, static_cast<std::int16_t>(rate));
                for (int i = 0; i < 180; ++i)
                    ASSERT_EQ(out[static_cast<std::size_t>(180 * block + i)], expected[i])
                        << rate << " " << call << " " << block << " " << i;
            }
        }
    }
}

TEST(MelpeFrameDriversTest, RandomFramesLeaveTheDecoderUsable)
{
    ASSERT_TRUE(melpeTablesInstallPlaceholderForTesting(1));
    std::mt19937 rng(11);
    for (int rate : {2400, 1200, 600}) {
        Blocks b;
        const int count = melpeSamplesPerFrame(rate);
        // A call holds 1, 3 or 4 frames, so this gives 10000, 3333 or 2500 calls.
        const int calls = 10000 / (count / 180); // 10^4 frames
        std::vector<std::int16_t> out(static_cast<std::size_t>(count));
        std::uint8_t frame[11];
        for (int call = 0; call < calls; ++call) {
            for (int i = 0; i < melpeFrameBytes(rate); ++i)
                frame[i] = static_cast<std::uint8_t>(rng());
            melpeDecodeFrame(b.dec(), out.data(), 0, static_cast<std::int16_t>(count), static_cast<std::int16_t>(rate),
                             frame);
            // The leftover has to stay below 160 samples whatever the random bits decode to, so
            // that it fits into the next block of 180.
            ASSERT_GE(b.dec()->leftoverCount, 0);
            ASSERT_LT(b.dec()->leftoverCount, 160);
        }
        // A run of zero frames then sounds as it does from a fresh decoder: the quiet murmur of the
        // gain they carry (the lowest at 2400 bit/s), with nothing left ringing from the random ones.
        const std::uint8_t zeros[11] = {};
        // Plays 100 calls of zero frames and returns the largest magnitude of the last ten. The
        // first 90 give the state time to settle. Widening to int before abs keeps -32768 from
        // overflowing.
        auto peakOfZeroRun = [&](MelpeDecoderState* dec) {
            int peak = 0;
            for (int call = 0; call < 100; ++call) {
                melpeDecodeFrame(dec, out.data(), 0, static_cast<std::int16_t>(count), static_cast<std::int16_t>(rate),
                                 zeros);
                if (call < 90)
                    continue;
                for (std::int16_t v : out)
                    peak = std::max(peak, std::abs(static_cast<int>(v)));
            }
            return peak;
        };
        // A new decoder sets the yardstick. The used one may reach twice its peak plus 8, which
        // leaves room for small differences even if the fresh peak is 0; with a fresh peak of 63
        // the limit would be 134.
        Blocks fresh;
        const int quiet = peakOfZeroRun(fresh.dec());
        EXPECT_LT(quiet, 64) << rate;
        EXPECT_LE(peakOfZeroRun(b.dec()), 2 * quiet + 8) << rate;
    }
}

} // namespace

} // namespace MelpeFrameDriversTests
