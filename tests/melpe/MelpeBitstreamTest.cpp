/*
 * Checks that parameter indices survive being packed into 2400, 1200 and 600 bit/s frames and read
 * back, and that damaged frames are corrected, flagged or erased as expected. Most tests fill an
 * index structure, pack a copy of it with the encoder state, read the bytes with the decoder state
 * and compare the result with the untouched original. The 2400 and 1200 bit/s calls need state
 * blocks that have been initialised, which a small fixture provides; the 600 bit/s calls take no
 * state. Damage is made by flipping chosen bits between packing and reading, or by building a
 * frame field by field without the packer.
 */
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeBitstream.hpp"

namespace MelpeBitstreamTests {

namespace {

// Blocks as the codec wrapper allocates them.
struct Codec {
    // The vectors fix the block sizes before the init calls run, so both accessors already point
    // at full-sized storage here.
    Codec() : encBlock(kMelpeEncoderStateBytes), decBlock(kMelpeDecoderStateBytes)
    {
        melpeEncoderInit(enc());
        melpeDecoderInit(dec());
    }
    // The state is a typed view of the byte block, valid as long as the vector is neither resized
    // nor destroyed.
    MelpeEncoderState* enc() { return reinterpret_cast<MelpeEncoderState*>(encBlock.data()); }
    MelpeDecoderState* dec() { return reinterpret_cast<MelpeDecoderState*>(decBlock.data()); }
    std::vector<unsigned char> encBlock;
    std::vector<unsigned char> decBlock;
};

// Where each 2400 bit/s parameter bit travels.
const int kOrder2400[54] = {0,  17, 9,  28, 34, 3,  4,  39, 1,  2,  13, 38, 14, 10, 11, 40, 15, 21,
                            27, 45, 12, 26, 25, 33, 20, 24, 23, 32, 44, 46, 22, 31, 53, 52, 51, 7,
                            6,  19, 18, 29, 37, 30, 36, 35, 43, 42, 16, 41, 50, 49, 48, 47, 8,  5};

// Searches the table backwards: the index i that holds p is the bit's place in the frame, counted
// from the lowest bit of byte 0. Parameter bit 10 stands at index 13, so the call flips bit 5 of
// byte 1, mask 0x20.
void flipParameterBit2400(std::uint8_t* bytes, int p)
{
    for (int i = 0; i < 54; ++i)
        if (kOrder2400[i] == p)
            bytes[i / 8] ^= static_cast<std::uint8_t>(1 << (i % 8));
}

// Turns a frame into text so that a failed comparison shows all its bytes at once. The
// four-character buffer just holds a space, two digits and the terminator.
std::string hex(const std::uint8_t* b, int n)
{
    std::string s;
    char t[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, i ? " %02x" : "%02x", b[i]);
        s += t;
    }
    return s;
}

TEST(MelpeBitstreamTest, Frames2400CarryTheSyncBitAndPitchCode)
{
    Codec c;
    MelpeQuantIndices voiced{};
    std::uint8_t out[7];
    melpePack2400(c.enc(), &voiced, out);
    // Read through the order table, 04 and 60 are parameter bits 9, 10 and 11, so pitch index 0
    // travels as pitch code 7. The 20 in the last byte is index 53, parameter bit 5, the sync bit.
    EXPECT_EQ(hex(out, 7), "04 60 00 00 00 00 20");
    Codec u;
    MelpeQuantIndices unvoiced{};
    // An unvoiced frame sends pitch code 0, which leaves the sync bit as the one bit set.
    unvoiced.uvFlags[0] = 1;
    melpePack2400(u.enc(), &unvoiced, out);
    EXPECT_EQ(hex(out, 7), "00 00 00 00 00 00 20");
    // The packer gets a non-const pointer, so the indices are reset before they are used again.
    // The encoder state is kept on purpose: the sync bit has to change from 1 to 0 between two
    // frames of the same encoder.
    unvoiced = MelpeQuantIndices{};
    unvoiced.uvFlags[0] = 1;
    melpePack2400(u.enc(), &unvoiced, out);
    EXPECT_EQ(hex(out, 7), "00 00 00 00 00 00 00");
}

TEST(MelpeBitstreamTest, Read2400DecidesVoicingAndErasure)
{
    Codec c;
    const std::uint8_t zeros[7] = {};
    MelpeQuantIndices x;
    // Filling the structure with a non-zero pattern shows that the reader writes the fields
    // checked below, zeros included, and does not rely on a cleared structure.
    std::memset(&x, 0x5a, sizeof x);
    EXPECT_EQ(melpeRead2400(c.dec(), &x, zeros), 0);
    EXPECT_EQ(x.uvFlags[0], 1);
    EXPECT_EQ(x.jitterIndex[0], 1);
    EXPECT_EQ(x.pitchIndex, 0);
    EXPECT_EQ(x.gainIndex[0] | x.gainIndex[1] | x.bpvcIndex[0] | x.fsmagIndex, 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(x.lsfIndex[i], 0);

    std::uint8_t twoOnes[7] = {};
    flipParameterBit2400(twoOnes, 9);
    flipParameterBit2400(twoOnes, 10); // pitch code 3
    // A pitch code with two ones fits neither the unvoiced code 0 nor a voiced pitch, so the
    // reader returns 1 for an erased frame and leaves the voicing flag at voiced.
    EXPECT_EQ(melpeRead2400(c.dec(), &x, twoOnes), 1);
    EXPECT_EQ(x.uvFlags[0], 0);
}

TEST(MelpeBitstreamTest, UnvoicedFrames2400CorrectOneErrorAndEraseTwo)
{
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        Codec c;
        MelpeQuantIndices sent{};
        sent.uvFlags[0] = 1;
        sent.lsfIndex[0] = static_cast<std::uint16_t>(rng() % 128);
        for (int s = 1; s < 4; ++s)
            sent.lsfIndex[s] = static_cast<std::uint16_t>(rng() % 64);
        sent.gainIndex[0] = static_cast<std::uint16_t>(rng() % 8);
        sent.gainIndex[1] = static_cast<std::uint16_t>(rng() % 32);
        // The packer works on a copy, so that the checks compare against values it cannot have
        // changed.
        MelpeQuantIndices packed = sent;
        std::uint8_t frame[7];
        melpePack2400(c.enc(), &packed, frame);
        MelpeQuantIndices got{};
        ASSERT_EQ(melpeRead2400(c.dec(), &got, frame), 0);
        ASSERT_EQ(got.uvFlags[0], 1);
        for (int s = 0; s < 4; ++s)
            ASSERT_EQ(got.lsfIndex[s], sent.lsfIndex[s]);
        ASSERT_EQ(got.gainIndex[0], sent.gainIndex[0]);
        ASSERT_EQ(got.gainIndex[1], sent.gainIndex[1]);
        // One error among lsfIndex[0] bits 6..3 (P24..P27) and their parity (bpvc, P17..P20).
        for (int p : {24, 25, 26, 27, 17, 18, 19, 20}) {
            // Each position starts from a new copy of the good frame; otherwise the errors would
            // add up and the second pass would already hold two.
            std::uint8_t hit[7];
            std::memcpy(hit, frame, 7);
            flipParameterBit2400(hit, p);
            ASSERT_EQ(melpeRead2400(c.dec(), &got, hit), 0) << p;
            ASSERT_EQ(got.lsfIndex[0], sent.lsfIndex[0]) << p;
        }
        // Both flipped bits lie in the same protected word of four data and four parity bits. That
        // word can repair one error but only detect two, so the whole frame is reported as erased.
        std::uint8_t two[7];
        std::memcpy(two, frame, 7);
        flipParameterBit2400(two, 24);
        flipParameterBit2400(two, 27);
        ASSERT_EQ(melpeRead2400(c.dec(), &got, two), 1);
        // One error in a gain bit is corrected by its (7,4) code.
        std::uint8_t gain[7];
        std::memcpy(gain, frame, 7);
        flipParameterBit2400(gain, 2);
        ASSERT_EQ(melpeRead2400(c.dec(), &got, gain), 0);
        ASSERT_EQ(got.gainIndex[1], sent.gainIndex[1]);
    }
}

// A voiced frame has no room for parity: 25 LSF bits, 8 gain bits, 1 jitter, 4 bpvc, 8 fsmag and 1
// sync bit leave 7 of the 54 for the pitch code. All fields must therefore come back exactly, for
// each of the 99 pitch indices.
TEST(MelpeBitstreamTest, VoicedFrames2400RoundTrip)
{
    std::mt19937 rng(5);
    Codec c;
    for (int trial = 0; trial < 100000; ++trial) {
        MelpeQuantIndices sent{};
        sent.pitchIndex = static_cast<std::uint16_t>(rng() % 99);
        sent.lsfIndex[0] = static_cast<std::uint16_t>(rng() % 128);
        for (int s = 1; s < 4; ++s)
            sent.lsfIndex[s] = static_cast<std::uint16_t>(rng() % 64);
        sent.gainIndex[0] = static_cast<std::uint16_t>(rng() % 8);
        sent.gainIndex[1] = static_cast<std::uint16_t>(rng() % 32);
        sent.jitterIndex[0] = static_cast<std::uint16_t>(rng() % 2);
        sent.bpvcIndex[0] = static_cast<std::uint16_t>(rng() % 16);
        sent.fsmagIndex = static_cast<std::uint16_t>(rng() % 256);
        MelpeQuantIndices packed = sent;
        std::uint8_t frame[7];
        melpePack2400(c.enc(), &packed, frame);
        // 54 bits fill six bytes and the low six bits of the seventh, so the top two bits must
        // stay clear.
        ASSERT_EQ(frame[6] & 0xc0, 0);
        MelpeQuantIndices got{};
        ASSERT_EQ(melpeRead2400(c.dec(), &got, frame), 0);
        ASSERT_EQ(got.uvFlags[0], 0);
        ASSERT_EQ(got.pitchIndex, sent.pitchIndex);
        for (int s = 0; s < 4; ++s)
            ASSERT_EQ(got.lsfIndex[s], sent.lsfIndex[s]);
        ASSERT_EQ(got.gainIndex[0], sent.gainIndex[0]);
        ASSERT_EQ(got.gainIndex[1], sent.gainIndex[1]);
        ASSERT_EQ(got.jitterIndex[0], sent.jitterIndex[0]);
        ASSERT_EQ(got.bpvcIndex[0], sent.bpvcIndex[0]);
        ASSERT_EQ(got.fsmagIndex, sent.fsmagIndex);
    }
}

// Nine information bits, the width of an unvoiced LSF index at 1200 bit/s, get four parity bits.
// The test goes through all 512 values and all 13 positions of a single error.
TEST(MelpeBitstreamTest, CyclicCodeDetectsEverySingleError)
{
    EXPECT_EQ(melpeCyclicCode(1), 15);
    EXPECT_EQ(melpeCyclicCode(256), 12);
    EXPECT_EQ(melpeCyclicCode(511), 13);
    for (int u = 0; u < 512; ++u) {
        const std::uint16_t code = melpeCyclicCode(static_cast<std::uint16_t>(u));
        std::uint8_t word[13];
        // The syndrome works on one bit per byte, parity first and high bit first in both parts.
        // For u = 1 the code is 15, so the word reads 1111 000000001.
        for (int i = 0; i < 4; ++i)
            word[i] = static_cast<std::uint8_t>((code >> (3 - i)) & 1);
        for (int i = 0; i < 9; ++i)
            word[4 + i] = static_cast<std::uint8_t>((u >> (8 - i)) & 1);
        ASSERT_EQ(melpeCyclicSyndrome(word, 13), 0) << u;
        for (int b = 0; b < 13; ++b) {
            // The bit is flipped back after the check, so each position is tried alone on a valid
            // word.
            word[b] ^= 1;
            ASSERT_NE(melpeCyclicSyndrome(word, 13), 0) << u << " bit " << b;
            word[b] ^= 1;
        }
    }
}

// Bits of a 1200 bit/s frame, LSB first per field.
struct Frame1200 {
    std::uint8_t bytes[11] = {};
    // Clears each target bit before setting it, so a field can be written twice, and ignores bits
    // of v above the width. put(5, 9, 31) sets bits 5 to 9, which gives 0xe0 in byte 0 and 0x03 in
    // byte 1.
    void put(int first, int width, unsigned v)
    {
        for (int i = 0; i < width; ++i) {
            const int b = first + i;
            bytes[b / 8] = static_cast<std::uint8_t>((bytes[b / 8] & ~(1 << (b % 8))) | (((v >> i) & 1) << (b % 8)));
        }
    }
    unsigned get(int first, int width) const
    {
        unsigned v = 0;
        for (int i = 0; i < width; ++i)
            v |= ((bytes[(first + i) / 8] >> ((first + i) % 8)) & 1u) << i;
        return v;
    }
};

TEST(MelpeBitstreamTest, SingleVoicedPitchCodes1200)
{
    struct Row {
        int pattern;
        int pitch;
        unsigned code;
    };
    // The number of ones in the nine-bit code tells which frame is voiced: five for the first,
    // four for the second, six or seven for the third. Codes with the same number of ones are
    // numbered in ascending order. Only 84 codes have six ones, the last being 0x1f8 for pitch 83,
    // so pitch 84 starts the seven-one codes at 127 and pitch 98, the fifteenth of them, is 382.
    const Row rows[] = {{3, 0, 31}, {5, 0, 15}, {6, 0, 63}, {6, 84, 127}, {6, 83, 0x1f8}, {6, 98, 382}};
    for (const Row& r : rows) {
        Codec c;
        MelpeQuantIndices x{};
        for (int f = 0; f < 3; ++f)
            x.uvFlags[f] = static_cast<std::uint16_t>((r.pattern >> (2 - f)) & 1);
        x.pitchIndex = static_cast<std::uint16_t>(r.pitch);
        Frame1200 frame;
        melpePack1200(c.enc(), &x, frame.bytes);
        EXPECT_EQ(frame.get(5, 9), r.code) << r.pattern << " " << r.pitch;
        // The three voicing bits are 0 for a single voiced frame, which is why the pitch code has
        // to carry the pattern.
        EXPECT_EQ(frame.get(1, 3), 0u);
    }
}

TEST(MelpeBitstreamTest, VoicingDecision1200)
{
    // The letters give the three frames in time order, with U as a one bit and the first frame as
    // the highest bit, so VUU is binary 011.
    enum { VVV = 0, VVU = 1, VUV = 2, VUU = 3, UVV = 4, UVU = 5, UUV = 6, UUU = 7 };
    struct Row {
        const char* what;
        unsigned e;
        bool parityError;
        unsigned pitch;
        unsigned f3;
        unsigned x2;
        unsigned x3;
        int pattern;
        int pitchMode;
        int erased;
        int voicingError;
        int pitchIndex;
    };
    // The first columns are the fields put into the frame, the last five the expected decision.
    // With three voiced frames the voicing bits also carry the top of the pitch index: E3, E5, E6
    // and E7 add 0, 512, 1024 and 1536 to the 40 sent. When the parity is wrong, X2, X3 and F3
    // help to settle the pattern, and voicingError is set in the rows that then end up as VVV.
    const Row rows[] = {
        {"E0 all unvoiced", 0, false, 0, 0, 0, 0, UUU, 1, 0, 0, 0},
        {"E0 all unvoiced, X2 set", 0, false, 0, 0, 1, 0, UUU, 0, 1, 0, 0},
        {"E0 five ones, X2 3", 0, false, 31, 0, 3, 0, VUU, 1, 0, 0, 0},
        {"E0 five ones, X2 1", 0, false, 31, 0, 1, 0, UUU, 0, 1, 0, 0},
        {"E0 four ones, X2 2", 0, false, 15, 0, 2, 0, UVU, 1, 0, 0, 0},
        {"E0 seven ones, X2 1", 0, false, 127, 0, 1, 0, UUV, 1, 0, 0, 84},
        {"E0 three ones", 0, false, 7, 0, 1, 0, UUU, 0, 1, 0, 0},
        {"E0 parity, X3 0", 0, true, 31, 0, 3, 0, VUU, 1, 0, 0, 0},
        {"E0 parity, X2 1 F3 7", 0, true, 40, 7, 1, 2, VVU, 1, 0, 0, 40},
        {"E0 parity, X2 2", 0, true, 40, 0, 2, 1, VUV, 1, 0, 0, 40},
        {"E0 parity, X2 3", 0, true, 40, 0, 3, 1, UVV, 1, 0, 0, 40},
        {"E0 parity, X2 0", 0, true, 40, 0, 0, 1, VVV, 2, 0, 1, 40},
        {"E1", 1, false, 40, 0, 0, 0, VVU, 1, 0, 0, 40},
        {"E2", 2, false, 40, 0, 0, 0, VUV, 1, 0, 0, 40},
        {"E4", 4, false, 40, 0, 0, 0, UVV, 1, 0, 0, 40},
        {"E2 parity, X3 0, unvoiced F3 0", 2, true, 0, 0, 3, 0, UUU, 1, 0, 0, 0},
        {"E2 parity, X3 0, unvoiced F3 7", 2, true, 0, 7, 3, 0, UUU, 0, 1, 0, 0},
        {"E4 parity, X3 1 F3 7", 4, true, 40, 7, 0, 1, VVU, 1, 0, 0, 40},
        {"E4 parity, X3 2", 4, true, 40, 7, 0, 2, VVV, 1, 0, 1, 40},
        {"E3", 3, false, 40, 0, 0, 0, VVV, 1, 0, 0, 40},
        {"E5", 5, false, 40, 0, 0, 0, VVV, 1, 0, 0, 552},
        {"E5 parity, X3 1 F3 7", 5, true, 40, 7, 0, 1, VVU, 1, 0, 0, 40},
        {"E5 parity", 5, true, 40, 0, 0, 1, VVV, 1, 0, 1, 552},
        {"E6", 6, false, 40, 0, 0, 0, VVV, 1, 0, 0, 1064},
        {"E6 parity, X3 3", 6, true, 40, 0, 0, 3, UVV, 1, 0, 0, 40},
        {"E6 parity", 6, true, 40, 0, 0, 2, VVV, 1, 0, 1, 1064},
        {"E7", 7, false, 40, 0, 0, 0, VVV, 1, 0, 0, 1576},
        {"E7 parity", 7, true, 40, 0, 0, 3, VVV, 1, 0, 1, 1576},
    };
    for (const Row& r : rows) {
        Codec c;
        Frame1200 frame;
        // The sent bit makes the number of ones even over the voicing bits and itself: e = 7 needs
        // a 1, and the row with a parity error sends 0 instead.
        const unsigned parity = (__builtin_popcount(r.e) & 1) ^ (r.parityError ? 1u : 0u);
        frame.put(1, 3, r.e);
        frame.put(4, 1, parity);
        frame.put(5, 9, r.pitch);
        frame.put(53, 3, r.f3);
        frame.put(68, 2, r.x2);
        frame.put(70, 2, r.x3);
        MelpeQuantIndices x{};
        MelpeChannelFlags1200 flags{};
        melpeRead1200(c.dec(), &x, &flags, frame.bytes);
        EXPECT_EQ(flags.pattern, r.pattern) << r.what;
        EXPECT_EQ(flags.pitchMode, r.pitchMode) << r.what;
        EXPECT_EQ(flags.erased, r.erased) << r.what;
        EXPECT_EQ(flags.voicingError, r.voicingError) << r.what;
        // A superframe without a voiced frame has no pitch, so the 0 in those rows is not an
        // expectation.
        if (r.pattern != UUU) {
            EXPECT_EQ(x.pitchIndex, r.pitchIndex) << r.what;
        }
        for (int f = 0; f < 3; ++f)
            EXPECT_EQ(x.uvFlags[f], (r.pattern >> (2 - f)) & 1) << r.what;
    }
}

TEST(MelpeBitstreamTest, EveryVoicingPattern1200RoundTrips)
{
    // The LSF slots each pattern sends, with their widths.
    struct Slot {
        int slot;
        int width;
    };
    const std::vector<Slot> joint = {{0, 8}, {1, 6}, {2, 5}, {3, 5}, {4, 4}, {8, 8}, {9, 6}};
    // Indexed by the voicing pattern, first frame in the highest bit. Where one frame is voiced,
    // it takes four slots of 8, 6, 5 and 5 bits and each unvoiced frame one slot of 9, 42 bits in
    // total. Three unvoiced frames need just 27.
    const std::vector<Slot> layouts[8] = {
        joint,
        {{0, 9}, {4, 4}, {8, 8}, {9, 6}, {10, 6}, {11, 6}},
        joint,
        {{0, 8}, {1, 6}, {2, 5}, {3, 5}, {4, 9}, {8, 9}},
        joint,
        {{0, 9}, {4, 8}, {5, 6}, {6, 5}, {7, 5}, {8, 9}},
        {{0, 9}, {4, 9}, {8, 8}, {9, 6}, {10, 5}, {11, 5}},
        {{0, 9}, {4, 9}, {8, 9}},
    };
    std::mt19937 rng(17);
    for (int pattern = 0; pattern < 8; ++pattern) {
        Codec c;
        for (int trial = 0; trial < 500; ++trial) {
            MelpeQuantIndices sent{};
            int nv = 0;
            for (int f = 0; f < 3; ++f) {
                sent.uvFlags[f] = static_cast<std::uint16_t>((pattern >> (2 - f)) & 1);
                nv += sent.uvFlags[f] ? 0 : 1;
                // Unvoiced frames must keep index 0, because the comparison below expects the
                // reader to return 0 for them.
                sent.bpvcIndex[f] = static_cast<std::uint16_t>(sent.uvFlags[f] ? 0 : rng() % 4);
            }
            // One voiced frame has 99 pitch indices, two share a nine-bit index, and three use
            // eleven bits, two of which travel in the voicing bits.
            sent.pitchIndex = static_cast<std::uint16_t>(nv == 1   ? rng() % 99
                                                         : nv == 2 ? rng() % 512
                                                         : nv == 3 ? rng() % 2048
                                                                   : 0);
            for (const Slot& s : layouts[pattern])
                sent.lsfIndexSuper[s.slot] = static_cast<std::uint16_t>(rng() % (1u << s.width));
            sent.gainIndex[0] = static_cast<std::uint16_t>(rng() % 1024);
            sent.fsmagIndexSuper = static_cast<std::uint16_t>(rng() % 256);
            sent.jitterIndex[0] = static_cast<std::uint16_t>(rng() % 2);
            MelpeQuantIndices packed = sent;
            std::uint8_t frame[11];
            melpePack1200(c.enc(), &packed, frame);
            // The frame is 81 bits long, ten bytes and the lowest bit of the eleventh.
            ASSERT_EQ(frame[10] & 0xfe, 0);
            MelpeQuantIndices got{};
            MelpeChannelFlags1200 flags{};
            ASSERT_EQ(melpeRead1200(c.dec(), &got, &flags, frame), 0);
            ASSERT_EQ(flags.pattern, pattern);
            ASSERT_EQ(flags.pitchMode, 1);
            ASSERT_EQ(flags.erased | flags.voicingError, 0);
            ASSERT_EQ(got.gainIndex[0], sent.gainIndex[0]);
            for (const Slot& s : layouts[pattern])
                ASSERT_EQ(got.lsfIndexSuper[s.slot], sent.lsfIndexSuper[s.slot]) << s.slot;
            // Pitch, fsmag and jitter are compared only when a voiced frame exists; for three
            // unvoiced frames the LSF error flags must be clear instead, as nothing was damaged.
            if (nv > 0) {
                ASSERT_EQ(got.pitchIndex, sent.pitchIndex);
                ASSERT_EQ(got.fsmagIndexSuper, sent.fsmagIndexSuper);
                ASSERT_EQ(got.jitterIndex[0], sent.jitterIndex[0]);
                for (int f = 0; f < 3; ++f)
                    ASSERT_EQ(got.bpvcIndex[f], sent.bpvcIndex[f]);
            } else {
                for (int f = 0; f < 3; ++f)
                    ASSERT_EQ(flags.lsfError[f], 0);
            }
        }
    }
}

TEST(MelpeBitstreamTest, UnvoicedSuperframes1200FlagDamagedLsfIndices)
{
    Codec c;
    MelpeQuantIndices sent{};
    for (int f = 0; f < 3; ++f) {
        sent.uvFlags[f] = 1;
        // With three unvoiced frames, slots 0, 4 and 8 are the ones sent, one per frame.
        sent.lsfIndexSuper[4 * f] = static_cast<std::uint16_t>(100 + 50 * f);
    }
    sent.gainIndex[0] = 777;
    std::uint8_t frame[11];
    melpePack1200(c.enc(), &sent, frame);
    frame[(14 + 9 + 3) / 8] ^= static_cast<std::uint8_t>(1 << ((14 + 9 + 3) % 8)); // a bit of U(1)
    frame[60 / 8] ^= static_cast<std::uint8_t>(1 << (60 % 8)); // gain bit 4
    MelpeQuantIndices got{};
    MelpeChannelFlags1200 flags{};
    // The two errors end differently: the gain bit is corrected, so 777 comes back, while the LSF
    // error is only detected and marks the second frame. Neither erases the superframe.
    EXPECT_EQ(melpeRead1200(c.dec(), &got, &flags, frame), 0);
    EXPECT_EQ(got.gainIndex[0], 777);
    EXPECT_EQ(flags.lsfError[0], 0);
    EXPECT_EQ(flags.lsfError[1], 1);
    EXPECT_EQ(flags.lsfError[2], 0);
}

TEST(MelpeBitstreamTest, Permutations600KeepTheVoicingIndexFirst)
{
    for (int mode = 0; mode < 6; ++mode) {
        const std::uint8_t* perm = melpePermutation600(static_cast<std::int16_t>(mode));
        // 54 distinct unsigned values with a maximum of 53 can only be the numbers 0 to 53, each
        // once.
        std::set<int> seen(perm, perm + 54);
        EXPECT_EQ(seen.size(), 54u) << mode;
        EXPECT_EQ(*seen.rbegin(), 53) << mode;
        // The mode, and with it the permutation, follows from the voicing index. Its five bits
        // must stay in place in all modes, or the reader could not find them before choosing a
        // permutation.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(perm[i], i) << mode;
    }
    MelpeIndices600 x{};
    x.voicingIndex = 13;
    melpeMode600(&x);
    EXPECT_EQ(x.mode, 0);
    EXPECT_EQ(x.pairClass[0], 0);
    EXPECT_EQ(x.lsfStages[0], 4);
    EXPECT_EQ(x.lsfBits[1][3], 4);
    EXPECT_EQ(x.gainSet, 0);
}

TEST(MelpeBitstreamTest, EveryVoicingRow600RoundTrips)
{
    std::mt19937 rng(23);
    for (int row = 0; row < 32; ++row) {
        for (int trial = 0; trial < 200; ++trial) {
            MelpeIndices600 sent{};
            sent.voicingIndex = static_cast<std::int16_t>(row);
            // Sets the mode, stage counts and bit widths from the voicing index, so it has to run
            // before the random indices are drawn to those widths.
            melpeMode600(&sent);
            int bits = 5 + (sent.mode == 1 ? 6 : sent.mode >= 2 ? 8 : 0);
            if (sent.mode == 1)
                sent.pitchIndex[0] = static_cast<std::int16_t>(rng() % 64);
            if (sent.mode >= 2) {
                sent.pitchIndex[0] = static_cast<std::int16_t>(rng() % 32);
                sent.pitchIndex[1] = static_cast<std::int16_t>(rng() % 4);
                sent.pitchIndex[2] = static_cast<std::int16_t>(rng() % 2);
            }
            for (int p = 0; p < 2; ++p)
                for (int s = 0; s < sent.lsfStages[p]; ++s) {
                    sent.lsfIndex[p][s] = static_cast<std::int16_t>(rng() % (1u << sent.lsfBits[p][s]));
                    bits += sent.lsfBits[p][s];
                }
            for (int s = 0; s < sent.gainStages; ++s) {
                sent.gainIndex[s] = static_cast<std::int16_t>(rng() % (1u << sent.gainBits[s]));
                bits += sent.gainBits[s];
            }
            // The budget must come out exact for each row: 5 voicing bits, then 0, 6 or 8 pitch
            // bits (5 + 2 + 1 in the modes from 2 up), and the LSF and gain stages share the rest.
            ASSERT_EQ(bits, 54) << row;
            MelpeIndices600 packed = sent;
            std::uint8_t frame[7];
            melpePack600(&packed, frame);
            // Here the two spare bits are the lowest of the last byte, while a 2400 bit/s frame
            // leaves the highest two free.
            ASSERT_EQ(frame[6] & 0x03, 0);
            MelpeIndices600 got{};
            MelpeFrameParams frames[4];
            melpeRead600(frame, &got, frames);
            // Comparing the whole structure also covers the mode, stage counts and widths that the
            // reader has to work out again, and the unused entries, which must stay zero.
            ASSERT_EQ(std::memcmp(&got, &sent, sizeof got), 0) << row;
            for (int k = 0; k < 4; ++k) {
                // The lowest band decides the voicing flag, and each band's strength is either
                // 16384 or 0 as the pattern says.
                ASSERT_EQ(frames[k].uvFlag,
                          melpeVoicing600(static_cast<std::int16_t>(row), static_cast<std::int16_t>(k), 0) ? 0 : 1);
                for (int b = 0; b < 5; ++b)
                    ASSERT_EQ(frames[k].bpvc[b],
                              melpeVoicing600(static_cast<std::int16_t>(row), static_cast<std::int16_t>(k),
                                              static_cast<std::int16_t>(b))
                                  ? 16384
                                  : 0);
            }
        }
    }
    // The loop compares the reader with the pattern function itself; these two fixed values tie
    // that function down independently.
    EXPECT_EQ(melpeVoicing600(13, 2, 0), 0);
    EXPECT_EQ(melpeVoicing600(22, 3, 4), 1);
}

} // namespace

} // namespace MelpeBitstreamTests
