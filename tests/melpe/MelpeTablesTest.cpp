/*
 * Builds table files in memory, damages them in chosen ways and checks the verdict of
 * melpeTablesCheck, then drives the loading itself through the OSTREL_MELPE_TABLES variable. A
 * file is a 32-byte header (magic at 0, version at 8, placeholder flag at 12, counts at 16 and 20,
 * CRC at 24) followed by little-endian 16-bit words. The first load result stands, so the last
 * three tests, which expect different results, each need a process in which nothing has asked for
 * the tables yet.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "melpe/Melpe.hpp"
#include "melpe/MelpeTables.hpp"

namespace MelpeTablesTests {

namespace {

// Bitwise CRC-32, low bit first, starting from all ones and inverted at the end. The term 0u -
// (crc & 1u) is a mask of all ones when the low bit is set and zero otherwise, so the polynomial
// is applied without a branch.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Stores a fresh CRC of the payload, low byte first, in bytes 24 to 27. A test that changes the
// payload needs this to get past the CRC check to a later one; header bytes lie outside the sum.
void reseal(std::vector<std::uint8_t>& file)
{
    const std::uint32_t crc = crc32(file.data() + 32, file.size() - 32);
    for (int i = 0; i < 4; ++i)
        file[24 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
}

std::vector<std::uint8_t> placeholder()
{
    std::vector<std::uint8_t> file(kMelpeTablesFileBytes);
    melpeTablesMakePlaceholder(7, file.data());
    return file;
}

// The same file as an operator would supply it: not flagged as placeholder.
std::vector<std::uint8_t> released()
{
    std::vector<std::uint8_t> file = placeholder();
    file[12] = 0;
    return file;
}

// The largest LPC coefficient of a whole LSF vector (Q15, 32768 = 4000 Hz), from the sum and difference
// polynomials in floating point. The synthesis holds coefficients in Q12: they must stay below 8.
double largestLpc(const std::int16_t* lsf)
{
    // The polynomials start as 1 + z^-1 and 1 - z^-1, and the even-numbered LSFs go to p, the odd
    // ones to q, each as a factor 1 - 2cos(w)z^-1 + z^-2. After five factors both have degree 11;
    // their last terms, 1 and -1, cancel in the sum, which leaves the ten coefficients read below.
    std::vector<double> p{1.0, 1.0};
    std::vector<double> q{1.0, -1.0};
    for (int i = 0; i < 10; ++i) {
        std::vector<double>& f = i % 2 ? q : p;
        const double c = -2.0 * std::cos(M_PI * lsf[i] / 32768.0);
        std::vector<double> g(f.size() + 2, 0.0);
        for (std::size_t k = 0; k < f.size(); ++k) {
            g[k] += f[k];
            g[k + 1] += c * f[k];
            g[k + 2] += f[k];
        }
        f = g;
    }
    double largest = 0;
    for (std::size_t k = 1; k <= 10; ++k)
        largest = std::max(largest, std::fabs((p[k] + q[k]) / 2));
    return largest;
}

// Gives "accepted" or the part of the reason before its colon, so the tests do not depend on the
// details after it. The size is passed apart from the vector, which lets a row claim a wrong one.
std::string refusal(const std::vector<std::uint8_t>& file, std::size_t size, bool allow = false)
{
    char reason[200] = "";
    if (melpeTablesCheck(file.data(), size, allow, reason, sizeof reason))
        return "accepted";
    return std::string(reason).substr(0, std::string(reason).find(':'));
}

TEST(MelpeTablesTest, PlaceholderIsPlausibleAndLoadsOnlyWithPermission)
{
    const std::vector<std::uint8_t> file = placeholder();
    EXPECT_EQ(refusal(file, file.size(), true), "accepted");
    EXPECT_EQ(refusal(file, file.size(), false), "placeholder");
    EXPECT_EQ(file, placeholder()) << "the same seed makes the same file";
    EXPECT_EQ(std::memcmp(file.data(), "OSTRMLPE", 8), 0);

    // Each word is put together from its low and high byte, word i from bytes 32 + 2i and 33 + 2i,
    // so the result does not depend on the byte order of the machine.
    MelpeTables t;
    for (std::size_t i = 0; i < sizeof t / 2; ++i)
        reinterpret_cast<std::int16_t*>(&t)[i] = static_cast<std::int16_t>(file[32 + 2 * i] | file[33 + 2 * i] << 8);
    // Whole LSF vectors spread over the band like speech: ascending, and filters the synthesis can hold.
    std::vector<const std::int16_t*> vectors;
    for (int r = 0; r < 256; ++r)
        vectors.push_back(t.lsf1200[r]);
    for (int r = 0; r < 512; ++r)
        vectors.push_back(t.lsfUnvoiced1200[r]);
    // A mean row holds two LSF vectors of ten back to back.
    for (int r = 0; r < 11; ++r)
        vectors.insert(vectors.end(), {t.mean600[r], t.mean600[r] + 10});
    for (const std::int16_t* v : vectors) {
        // A gap of 200 is about 24 Hz on the scale where 32768 is 4000 Hz.
        for (int i = 1; i < 10; ++i)
            ASSERT_GT(v[i], v[i - 1] + 200);
        ASSERT_LT(largestLpc(v), 7.5);
    }
    for (int r = 0; r < 1024; ++r)
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(t.gain1200[r][i] >= 2560 && t.gain1200[r][i] <= 19712 + 384);
    for (int r = 1; r < 2048; ++r)
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(t.pitch1200x3[r][i] >= 5329 && t.pitch1200x3[r][i] <= 9128);
    for (int r = 0; r < 16; ++r)
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(t.interpolation1200[r][i] >= 0 && t.interpolation1200[r][i] <= 16384);
    EXPECT_EQ(melpeMean600(&t, 0, 1)[0], 2654);
    EXPECT_EQ(melpeGainStage600(&t, 0, 0)[0], 18008);
    // Checks the offset arithmetic by where a stage ends: 16 rows of 20 words starting at word
    // 30720 end at 31040. The gain stage below has 512 rows of 8, from 2304 to 6400.
    EXPECT_EQ(melpeLsfStage600(&t, 5, 1, 2) + 16 * 20, t.lsf600 + 31040);
    EXPECT_EQ(melpeGainStage600(&t, 2, 0) + 512 * 8, t.gain600 + 6400);
}

TEST(MelpeTablesTest, EachDefectHasItsOwnRefusal)
{
    struct Row {
        const char* what;
        void (*spoil)(std::vector<std::uint8_t>&);
        // Changes the size told to the check, not the vector, so the row that claims one byte more
        // also appends that byte.
        long sizeChange;
        const char* reason;
    };
    const Row rows[] = {
        {"released file", [](std::vector<std::uint8_t>&) {}, 0, "accepted"},
        {"one byte short", [](std::vector<std::uint8_t>&) {}, -1, "size"},
        {"one byte long", [](std::vector<std::uint8_t>& f) { f.push_back(0); }, 1, "size"},
        {"magic", [](std::vector<std::uint8_t>& f) { f[0] = 'X'; }, 0, "magic"},
        {"version 2", [](std::vector<std::uint8_t>& f) { f[8] = 2; }, 0, "version"},
        {"word count", [](std::vector<std::uint8_t>& f) { f[16] ^= 1; }, 0, "counts"},
        {"table count", [](std::vector<std::uint8_t>& f) { f[20] = 12; }, 0, "counts"},
        {"one payload bit", [](std::vector<std::uint8_t>& f) { f[1000] ^= 4; }, 0, "CRC"},
        {"W[129] = -402",
         [](std::vector<std::uint8_t>& f) {
             // The byte position of the third word of fftUpper. The value -402 is 0xFE6E as 16
             // bits, stored as 6E, then FE.
             const std::size_t w = 32 + 2 * (offsetof(MelpeTables, fftUpper) / 2 + 2);
             const std::uint16_t v = static_cast<std::uint16_t>(-402);
             f[w] = static_cast<std::uint8_t>(v);
             f[w + 1] = static_cast<std::uint8_t>(v >> 8);
             reseal(f);
         },
         0, "anchor"},
        {"class 0 mean",
         [](std::vector<std::uint8_t>& f) {
             f[32 + offsetof(MelpeTables, mean600)] ^= 1;
             reseal(f);
         },
         0, "anchor"},
        {"placeholder", [](std::vector<std::uint8_t>& f) { f[12] = 1; }, 0, "placeholder"},
    };
    for (const Row& r : rows) {
        // A new copy for each row, so the defects do not add up.
        std::vector<std::uint8_t> file = released();
        r.spoil(file);
        EXPECT_EQ(refusal(file, static_cast<std::size_t>(static_cast<long>(kMelpeTablesFileBytes) + r.sizeChange)),
                  r.reason)
            << r.what;
    }
    // A buffer shorter than the message must still end up terminated within its 8 bytes.
    char reason[8];
    EXPECT_FALSE(melpeTablesCheck(nullptr, kMelpeTablesFileBytes, true, reason, sizeof reason));
    EXPECT_LT(std::strlen(reason), sizeof reason);
}

TEST(MelpeTablesTest, WithoutAFileTheCoreSaysSo)
{
    unsetenv("OSTREL_MELPE_TABLES");
    const char* reason = nullptr;
    EXPECT_FALSE(melpeAvailability(&reason));
    // Compares the pointers, not the text: the reason must be this very constant.
    EXPECT_EQ(reason, kMelpeNoTablesConfigured);
    EXPECT_EQ(melpeTablesInUse(), nullptr);
    EXPECT_FALSE(melpeTablesInstallPlaceholderForTesting(1)) << "the first result stands";
}

TEST(MelpeTablesTest, EightThreadsAtFirstUseLoadOnce)
{
    char path[] = "/tmp/melpe-tables-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::vector<std::uint8_t> file = released();
    ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fd);
    // Set before the threads start, because changing the environment while others read it is a
    // data race.
    setenv("OSTREL_MELPE_TABLES", path, 1);
    std::vector<std::thread> threads;
    const char* reasons[8] = {};
    bool results[8] = {};
    // Every thread writes its own slot, so no lock is needed; i is captured by value because the
    // loop goes on changing it.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { results[i] = melpeAvailability(&reasons[i]); });
    for (std::thread& t : threads)
        t.join();
    unlink(path);
    EXPECT_EQ(melpeTablesLoadCount(), 1);
    ASSERT_NE(melpeTablesInUse(), nullptr);
    EXPECT_EQ(melpeTablesInUse()->gain600[0], 18008);
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(results[i]);
        EXPECT_EQ(reasons[i], nullptr);
    }
}

TEST(MelpeTablesTest, AFifoOrAMissingFileIsRefusedWithoutBlocking)
{
    char dir[] = "/tmp/melpe-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/tables";
    // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
    // a loader that did that would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("OSTREL_MELPE_TABLES", fifo.c_str(), 1);
    const char* reason = nullptr;
    EXPECT_FALSE(melpeAvailability(&reason));
    EXPECT_NE(std::string(reason).find("not a regular file"), std::string::npos) << reason;
    unlink(fifo.c_str());
    rmdir(dir);
}

} // namespace

} // namespace MelpeTablesTests
