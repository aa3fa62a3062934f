/*
 * Exercises the encoder's 600 bit/s quantisers on superframes of four synthetic frames, from
 * single steps such as voicing and pitch up to the whole superframe. A helper builds each frame, a
 * fresh encoder carries the state, and results are read from the index struct, the rewritten
 * frames and the stored pitch frequency. Tests that run the whole superframe first install the
 * placeholder tables, because their codebook searches need them. With those tables most codebook
 * indices are checked by range, not by value. The sort is checked against a second implementation
 * written out here.
 */
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeBitstream.hpp"
#include "melpe/MelpeParamDecode.hpp"
#include "melpe/MelpeQuant600.hpp"
#include "melpe/MelpeStages.hpp"
#include "melpe/MelpeState.hpp"
#include "melpe/MelpeTables.hpp"
#include "melpe/MelpeTestStates.hpp"

namespace MelpeQuant600Tests {

namespace {

// Builds one parameter frame from a string of at least five characters, one per band, where '1'
// means voiced. uvFlag follows band 0 alone, so the two agree on entry. The LSFs start at 2979 and
// rise in even steps of 3030, the last being 30249, which fits 16 bits. Pitch is in 128ths of a
// sample, so the default is 80 samples.
MelpeFrameParams frame(const char* bands, std::int16_t pitch = 80 * 128)
{
    MelpeFrameParams f{};
    for (int k = 0; k < 10; ++k)
        f.lsf[k] = static_cast<std::int16_t>(2979 * (k + 1) + 51 * k);
    f.pitch = pitch;
    f.gain[0] = f.gain[1] = 12000;
    for (int b = 0; b < 5; ++b)
        f.bpvc[b] = bands[b] == '1' ? 16384 : 0;
    f.uvFlag = bands[0] == '1' ? 0 : 1;
    return f;
}

// The loop as the classic 1-based heap sort writes it, for comparison.
void modelHeapSort(std::vector<std::int16_t>& key, std::vector<std::int32_t>& tag)
{
    // Element 0 is padding for the 1-based indexing, so a vector of n + 1 elements holds n keys.
    // With fewer than two keys there is nothing to order.
    const int n = static_cast<int>(key.size()) - 1;
    if (n < 2)
        return;
    int l = (n >> 1) + 1, r = n;
    for (;;) {
        std::int16_t k;
        std::int32_t t;
        // While l is above 1 the heap is still being built from the last parent down. After that,
        // each pass moves the largest key to the end and sifts the displaced one in from the root.
        if (l > 1) {
            k = key[static_cast<std::size_t>(--l)];
            t = tag[static_cast<std::size_t>(l)];
        } else {
            k = key[static_cast<std::size_t>(r)];
            t = tag[static_cast<std::size_t>(r)];
            key[static_cast<std::size_t>(r)] = key[1];
            tag[static_cast<std::size_t>(r)] = tag[1];
            // With one element left in the heap, the key in hand is the smallest and belongs in
            // slot 1.
            if (--r == 1) {
                key[1] = k;
                tag[1] = t;
                return;
            }
        }
        int i = l, j = l + l;
        while (j <= r) {
            // Both comparisons are strict: of two equal children the left one is taken, and a key
            // equal to its child stops sinking. This fixes where the tags of equal keys end up, so
            // changing either to <= would alter the expected tag order.
            if (j < r && key[static_cast<std::size_t>(j)] < key[static_cast<std::size_t>(j + 1)])
                ++j;
            if (k < key[static_cast<std::size_t>(j)]) {
                key[static_cast<std::size_t>(i)] = key[static_cast<std::size_t>(j)];
                tag[static_cast<std::size_t>(i)] = tag[static_cast<std::size_t>(j)];
                i = j;
                j += j;
            } else {
                break;
            }
        }
        key[static_cast<std::size_t>(i)] = k;
        tag[static_cast<std::size_t>(i)] = t;
    }
}

TEST(MelpeQuant600Test, HeapSortOrdersEqualKeysAsTheLoopDoes)
{
    std::int32_t seed = 19;
    // A size of 1 takes the early return, 2 is the smallest real sort, and 257 gives an odd count
    // with an uneven last heap level.
    for (int n : {1, 2, 3, 8, 64, 257, 512}) {
        std::vector<std::int16_t> keys(static_cast<std::size_t>(n));
        std::vector<std::int32_t> tags(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            keys[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(melpeRandom(&seed) % 7); // many equal keys
            tags[static_cast<std::size_t>(i)] = i;
        }
        // The models start with one dummy element, which is why result i is compared with model
        // element i + 1 below.
        std::vector<std::int16_t> modelKeys(1, 0);
        std::vector<std::int32_t> modelTags(1, 0);
        modelKeys.insert(modelKeys.end(), keys.begin(), keys.end());
        modelTags.insert(modelTags.end(), tags.begin(), tags.end());
        melpeHeapSort(keys.data(), tags.data(), n);
        modelHeapSort(modelKeys, modelTags);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(keys[static_cast<std::size_t>(i)], modelKeys[static_cast<std::size_t>(i + 1)]) << n << " " << i;
            ASSERT_EQ(tags[static_cast<std::size_t>(i)], modelTags[static_cast<std::size_t>(i + 1)]) << n << " " << i;
            if (i > 0) {
                // Checks the order without relying on the model, so a mistake shared by both sorts
                // would still show.
                ASSERT_LE(keys[static_cast<std::size_t>(i - 1)], keys[static_cast<std::size_t>(i)]);
            }
        }
    }
}

TEST(MelpeQuant600Test, VoicingRowsMoveToTheNearestPattern)
{
    struct Row {
        const char* bands;
        std::int16_t index; // the table row of four equal frames
    } rows[] = {{"00000", 13}, {"11110", 22}, {"11111", 22}, {"11000", 16}};
    // Four equal frames are used, so the row depends on one band pattern. "11110" and "11111" both
    // end on row 22, which shows that different inputs can share a row.
    for (const Row& row : rows) {
        Encoder e;
        MelpeFrameParams frames[4] = {frame(row.bands), frame(row.bands), frame(row.bands), frame(row.bands)};
        // The start value -1 is no valid row, so a call that leaves the index unwritten fails.
        std::int16_t index = -1;
        melpeQuantVoicing600(e.get(), frames, &index);
        EXPECT_EQ(index, row.index) << row.bands;
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(frames[k].uvFlag, row.bands[0] == '1' ? 0 : 1) << row.bands;
    }
}

TEST(MelpeQuant600Test, AnUnvoicedSuperframe)
{
    ASSERT_TRUE(melpeTablesInstallPlaceholderForTesting(5));
    Encoder e;
    MelpeEncoderState* enc = e.get();
    MelpeFrameParams frames[4] = {frame("00000"), frame("00000"), frame("00000"), frame("00000")};
    std::int16_t lpc[4][10] = {};
    melpeQuantSuper600(enc, frames, lpc);
    const MelpeIndices600& x = enc->indices600;
    EXPECT_EQ(x.voicingIndex, 13);
    EXPECT_EQ(x.mode, 0);
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(x.pairClass[p], 0);
        EXPECT_EQ(x.lsfStages[p], 4);
        // The four stage widths add up to 18 bits for each pair of frames. A width of 6 allows
        // indices 0 to 63, a width of 4 allows 0 to 15.
        const std::int16_t widths[4] = {6, 4, 4, 4};
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(x.lsfBits[p][s], widths[s]);
            EXPECT_LT(x.lsfIndex[p][s], 1 << widths[s]);
        }
    }
    for (int w = 0; w < 3; ++w)
        EXPECT_EQ(x.pitchIndex[w], 0);
    // This equals the value that encoder init gives the field, so a voiced superframe that follows
    // starts from the default frequency.
    EXPECT_EQ(enc->prevPitchFreq600, 8903);
    EXPECT_EQ(x.gainSet, 0);
    EXPECT_LT(x.gainIndex[0], 128);
    EXPECT_LT(x.gainIndex[1], 64);
}

TEST(MelpeQuant600Test, OneVoicedFrameUsesTheSixBitPitchTable)
{
    ASSERT_TRUE(melpeTablesInstallPlaceholderForTesting(5));
    Encoder e;
    MelpeEncoderState* enc = e.get();
    MelpeFrameParams frames[4] = {frame("00000"), frame("00000"), frame("11111", 70 * 128), frame("00000")};
    std::int16_t lpc[4][10] = {};
    melpeQuantSuper600(enc, frames, lpc);
    const MelpeIndices600& x = enc->indices600;
    ASSERT_EQ(x.mode, 1);
    EXPECT_LT(x.pitchIndex[0], 64);
    // The tolerance is one twentieth of 8960, that is 448 or 3.5 samples.
    EXPECT_NEAR(kMelpePitch600x6[x.pitchIndex[0]], 70 * 128, 70 * 128 / 20);
    // The pitch table and the frequency table share one index, so the stored frequency must come
    // from the same row as the coded pitch.
    EXPECT_EQ(enc->prevPitchFreq600, kMelpeFreq600x6[x.pitchIndex[0]]);
}

TEST(MelpeQuant600Test, PitchTrackSearches)
{
    const int level = 12;
    struct Row {
        const char* what;
        std::int16_t pitch[4];
        std::int16_t fp;
        std::int16_t expected[3]; // level, q, flag
    } rows[] = {
        // A steady track at one level after the same frequency: search 1 with error 0.
        {"steady",
         {kMelpePitch600x5[level], kMelpePitch600x5[level], kMelpePitch600x5[level], kMelpePitch600x5[level]},
         kMelpeFreq600x5[level],
         {level, 3, 0}},
        // Three frames at 400 Hz against a 50 Hz candidate: saturated terms must not wrap into a
        // negative error that wins; the held shape (1, 2) fits exactly.
        {"400 Hz then 50 Hz",
         {kMelpePitch600x5[0], kMelpePitch600x5[0], kMelpePitch600x5[0], kMelpePitch600x5[31]},
         kMelpeFreq600x5[0],
         {31, 2, 1}},
    };
    for (const Row& row : rows) {
        Encoder e;
        MelpeEncoderState* enc = e.get();
        MelpeFrameParams frames[4];
        for (int k = 0; k < 4; ++k)
            frames[k] = frame("11111", row.pitch[k]);
        // The pitch quantiser is called directly here, so the mode and the previous frequency,
        // both inputs to the search, are set by hand.
        MelpeIndices600 x{};
        x.mode = 5;
        enc->prevPitchFreq600 = row.fp;
        melpeQuantPitch600(enc, frames, &x);
        for (int w = 0; w < 3; ++w)
            EXPECT_EQ(x.pitchIndex[w], row.expected[w]) << row.what << " word " << w;
        // The chosen level's frequency becomes the reference for the next superframe, so it has to
        // match the coded level and not the input pitch.
        EXPECT_EQ(enc->prevPitchFreq600, kMelpeFreq600x5[row.expected[0]]) << row.what;
    }
}

TEST(MelpeQuant600Test, VoicedSuperframesAreRepeatable)
{
    ASSERT_TRUE(melpeTablesInstallPlaceholderForTesting(5));
    std::vector<unsigned char> results[2];
    // Each pass uses its own encoder, since state kept from the first superframe could change the
    // second result.
    for (auto& result : results) {
        Encoder e;
        MelpeEncoderState* enc = e.get();
        MelpeFrameParams frames[4] = {frame("11100", 60 * 128), frame("11111", 62 * 128), frame("10000", 64 * 128),
                                      frame("00000")};
        std::int16_t lpc[4][10] = {{-3000, 1500}, {-3100, 1400}, {-2000, 800}, {-500, 100}};
        melpeQuantSuper600(enc, frames, lpc);
        const MelpeIndices600& x = enc->indices600;
        EXPECT_GE(x.mode, 2);
        // Only the stages in use are checked, each against its own width, because both vary with
        // the mode.
        for (int p = 0; p < 2; ++p)
            for (int s = 0; s < x.lsfStages[p]; ++s)
                EXPECT_LT(x.lsfIndex[p][s], 1 << x.lsfBits[p][s]);
        for (int s = 0; s < x.gainStages; ++s)
            EXPECT_LT(x.gainIndex[s], 1 << x.gainBits[s]);
        // The struct is compared as raw bytes, so entries that the mode does not use must be
        // repeatable too.
        result.assign(reinterpret_cast<const unsigned char*>(&x),
                      reinterpret_cast<const unsigned char*>(&x) + sizeof x);
    }
    EXPECT_EQ(results[0], results[1]);
}

} // namespace

} // namespace MelpeQuant600Tests
