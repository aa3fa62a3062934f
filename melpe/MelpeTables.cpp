/*
 * Loads the trained tables once per process, checks them and hands out rows of the staged
 * codebooks. The first call of melpeAvailability or of the placeholder installer settles the
 * outcome for good, since both go through gOnce: the bytes land in gFile, melpeTablesCheck judges
 * them, and install decodes them into gTables and publishes the pointer. melpeTablesInUse only
 * reads that pointer, so one of those two calls must come first. The row functions are plain
 * offset arithmetic and must follow the layout of MelpeTables.
 */
#include "melpe/MelpeTables.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "melpe/Melpe.hpp"
#include "shared/memory/ByteOrder.hpp"

const char* const kMelpeNoTablesConfigured = "no table file configured (OSTREL_MELPE_TABLES)";

namespace {

// Header layout in bytes: magic at 0, version at 8, flags at 12, word count at 16, table count at
// 20, payload CRC at 24 and a zero word at 28.
constexpr std::size_t kHeaderBytes = 32;
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kFlagPlaceholder = 1;
const char kMagic[8] = {'O', 'S', 'T', 'R', 'M', 'L', 'P', 'E'};
// With 75740 words the file is 32 + 151480 = 151512 bytes; resizing a table means changing
// kMelpeTablesFileBytes too.
static_assert(kHeaderBytes + sizeof(MelpeTables) == kMelpeTablesFileBytes, "file size");

// Word offsets of the anchors inside the payload.
constexpr std::size_t wordOf(std::size_t byteOffset)
{
    return byteOffset / 2;
}
// The struct has no padding, so half a member's byte offset is its word index in the payload:
// fftUpper follows 3200 + 2560 words and starts at word 5760.
const std::size_t kFftUpperWord = wordOf(offsetof(MelpeTables, fftUpper));
const std::size_t kPitch3Word = wordOf(offsetof(MelpeTables, pitch1200x3));
const std::size_t kPitch2Word = wordOf(offsetof(MelpeTables, pitch1200x2));
const std::size_t kMean600Word = wordOf(offsetof(MelpeTables, mean600));
const std::size_t kGain600Word = wordOf(offsetof(MelpeTables, gain600));

const std::int16_t kPitch3Row0[3] = {5764, 5782, 6975};
const std::int16_t kPitch2Row0[3] = {5975, 6068, 6231};
const std::int16_t kGain600Row0[8] = {18008, 18302, 18435, 18486, 18482, 18424, 18282, 18007};
const std::int16_t kMean600Class0[20] = {2654, 4628, 7605, 10950, 14186, 16777, 20239, 22932, 26133, 28281,
                                         2685, 4634, 7571, 10924, 14153, 16723, 20194, 22885, 26090, 28244};
// Fixed words of the upper twiddles: k = 128, 129, 192.
struct TwiddleAnchor {
    int k;
    std::int16_t c;
    std::int16_t s;
};
// These are not simply the rounded values: 32768 times the cosine at k = 129 is about -402, but
// the anchor is -405. The placeholder generator therefore writes them over its computed twiddles.
const TwiddleAnchor kTwiddleAnchors[3] = {{128, 0, 32767}, {129, -405, 32765}, {192, -23172, 23167}};

// Reads a two's complement word whatever the host's byte order: word 5762 lies at bytes 11556 and
// 11557. The caller must have checked the size first.
std::int16_t payloadWord(const std::uint8_t* bytes, std::size_t word)
{
    return static_cast<std::int16_t>(Utils::readLittleEndian16(bytes + kHeaderBytes + 2 * word));
}

void setPayloadWord(std::uint8_t* bytes, std::size_t word, std::int16_t v)
{
    Utils::writeLittleEndian16(bytes + kHeaderBytes + 2 * word, static_cast<std::uint16_t>(v));
}

// CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320).
std::uint32_t crc32(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t table[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void setReason(char* reason, std::size_t size, const char* text)
{
    if (reason != nullptr && size > 0)
        std::snprintf(reason, size, "%s", text);
}

// The first anchor the payload breaks, or null.
const char* brokenAnchor(const std::uint8_t* bytes)
{
    // The tolerance of 4 admits other roundings and the capped sine at k = 128, 32767 instead of
    // 32768. A payload shifted by one word would put sines where cosines belong and fail here.
    for (int k = 128; k < 256; ++k) {
        const std::int16_t c = payloadWord(bytes, kFftUpperWord + 2 * (k - 128));
        const std::int16_t s = payloadWord(bytes, kFftUpperWord + 2 * (k - 128) + 1);
        const double angle = 2.0 * M_PI * k / 512.0;
        if (std::fabs(c - 32768.0 * std::cos(angle)) > 4.0 || std::fabs(s - 32768.0 * std::sin(angle)) > 4.0)
            return "anchor: a real-FFT twiddle is not within 4 of its cosine and sine";
    }
    for (const TwiddleAnchor& a : kTwiddleAnchors) {
        if (payloadWord(bytes, kFftUpperWord + 2 * (a.k - 128)) != a.c
            || payloadWord(bytes, kFftUpperWord + 2 * (a.k - 128) + 1) != a.s)
            return "anchor: a fixed real-FFT twiddle differs";
    }
    for (int i = 0; i < 3; ++i) {
        if (payloadWord(bytes, kPitch3Word + i) != kPitch3Row0[i]
            || payloadWord(bytes, kPitch2Word + i) != kPitch2Row0[i])
            return "anchor: the first 1200 bit/s pitch vectors differ";
    }
    for (int i = 0; i < 8; ++i)
        if (payloadWord(bytes, kGain600Word + i) != kGain600Row0[i])
            return "anchor: the first 600 bit/s gain vector differs";
    for (int i = 0; i < 20; ++i)
        if (payloadWord(bytes, kMean600Word + i) != kMean600Class0[i])
            return "anchor: the 600 bit/s class 0 mean differs";
    return nullptr;
}

} // namespace

bool melpeTablesCheck(const std::uint8_t* bytes, std::size_t size, bool allowPlaceholder, char* reason,
                      std::size_t reasonSize)
{
    char text[160];
    // The size is settled first because the later steps read at fixed offsets. A null pointer is
    // reported as 0 bytes.
    if (bytes == nullptr || size != kMelpeTablesFileBytes) {
        std::snprintf(text, sizeof text, "size: %zu bytes instead of %zu", bytes == nullptr ? 0 : size,
                      kMelpeTablesFileBytes);
        setReason(reason, reasonSize, text);
        return false;
    }
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        setReason(reason, reasonSize, "magic: not a MELPe table file");
        return false;
    }
    const std::uint32_t version = Utils::readLittleEndian32(bytes + 8);
    if (version != kVersion) {
        std::snprintf(text, sizeof text, "version: %u instead of %u", version, kVersion);
        setReason(reason, reasonSize, text);
        return false;
    }
    const std::uint32_t flags = Utils::readLittleEndian32(bytes + 12);
    if (Utils::readLittleEndian32(bytes + 16) != kMelpeTableWords
        || Utils::readLittleEndian32(bytes + 20) != kMelpeTableCount) {
        std::snprintf(text, sizeof text, "counts: %u words in %u tables instead of %d in %d",
                      Utils::readLittleEndian32(bytes + 16), Utils::readLittleEndian32(bytes + 20), kMelpeTableWords,
                      kMelpeTableCount);
        setReason(reason, reasonSize, text);
        return false;
    }
    if (crc32(bytes + kHeaderBytes, size - kHeaderBytes) != Utils::readLittleEndian32(bytes + 24)) {
        setReason(reason, reasonSize, "CRC: the tables do not match their checksum");
        return false;
    }
    // A matching CRC shows that payload and header agree, not that the words stand in the right
    // places; the anchors compare known words at known offsets.
    if (const char* anchor = brokenAnchor(bytes)) {
        setReason(reason, reasonSize, anchor);
        return false;
    }
    // Tested last, so that a damaged placeholder is refused with the reason for the damage.
    if ((flags & kFlagPlaceholder) != 0 && !allowPlaceholder) {
        setReason(reason, reasonSize, "placeholder: these tables are for tests only");
        return false;
    }
    return true;
}

// Writes a complete table file of kMelpeTablesFileBytes into bytes. One generator feeds all the
// draws, so the same seed gives the same file only while their order is kept. The anchors
// overwrite the drawn rows, and the flag makes the result pass melpeTablesCheck only with
// allowPlaceholder.
void melpeTablesMakePlaceholder(std::uint32_t seed, std::uint8_t* bytes)
{
    // A multiplicative generator never leaves 0, so seeds such as 0 and 2147483647 start from 1.
    std::int32_t state = static_cast<std::int32_t>(seed % 2147483647u);
    if (state == 0)
        state = 1;
    auto next = [&state](int range) {
        state = static_cast<std::int32_t>((static_cast<std::int64_t>(state) * 16807) % 2147483647LL);
        return static_cast<int>(state % range);
    };
    // Too large for the stack; callers on several threads take turns.
    static std::mutex guard;
    static MelpeTables t;
    const std::lock_guard<std::mutex> lock(guard);
    std::memset(&t, 0, sizeof t);
    auto small = [&](std::int16_t* v, int words, int half) {
        for (int i = 0; i < words; ++i)
            v[i] = static_cast<std::int16_t>(next(2 * half + 1) - half);
    };
    // Whole LSF vectors scatter around the long-term speech mean, as trained ones do. Vectors crowded
    // into the lower half of the band make LPC coefficients beyond the 16-bit range of the synthesis:
    // its filters then wrap and ring at full scale.
    static const std::int16_t kSpeechLsfMean[10] = {2858, 4291, 6569, 9792, 12935, 15703, 19199, 21921, 25572, 27909};
    // Each value moves by at most 600 either way. The closest two means, 2858 and 4291, are 1433
    // apart, so neighbours keep at least 233 between them and the vector stays ascending.
    auto ascending = [&](std::int16_t* v) {
        for (int i = 0; i < 10; ++i)
            v[i] = static_cast<std::int16_t>(kSpeechLsfMean[i] + next(1201) - 600);
    };
    // Draws one level per row and adds 0..spread to each word, so a row stays nearly flat. For the
    // gains, 2560..19712 is 10 to 77 dB and a spread of 384 is 1.5 dB.
    auto levels = [&](std::int16_t* v, int rows, int width, int low, int high, int spread) {
        for (int r = 0; r < rows; ++r) {
            const int level = low + next(high - low + 1);
            for (int i = 0; i < width; ++i)
                v[r * width + i] = static_cast<std::int16_t>(level + next(spread + 1));
        }
    };
    static const std::int16_t kWeights[10] = {18956, 18267, 17267, 16068, 14800, 13559, 12379, 11311, 10341, 9475};

    small(&t.lsf2400[0][0], 128 * 10, 1600);
    small(&t.lsf2400[128][0], 192 * 10, 400);
    // The draw is 0.75 to 1.25 in Q13 and the weight is Q14. The largest result, 10240 * 18956 >>
    // 14 = 11847, fits 16 bits.
    for (int r = 0; r < 256; ++r)
        for (int i = 0; i < 10; ++i)
            t.fsmag[r][i] = static_cast<std::int16_t>(((6144 + next(4097)) * kWeights[i]) >> 14);
    for (int k = 128; k < 256; ++k) {
        const double angle = 2.0 * M_PI * k / 512.0;
        t.fftUpper[k - 128][0] = static_cast<std::int16_t>(std::lround(32768.0 * std::cos(angle)));
        // At k = 128 the sine rounds to 32768, one more than the word can hold, hence the cap.
        t.fftUpper[k - 128][1] = static_cast<std::int16_t>(std::min(32767L, std::lround(32768.0 * std::sin(angle))));
    }
    for (const TwiddleAnchor& a : kTwiddleAnchors) {
        t.fftUpper[a.k - 128][0] = a.c;
        t.fftUpper[a.k - 128][1] = a.s;
    }
    // The levels are Q12 logarithms: 10^(5329 / 4096) is about 20 and 10^(9028 / 4096) about 160.
    levels(&t.pitch1200x3[0][0], 2048, 3, 5329, 9028, 100);
    levels(&t.pitch1200x2[0][0], 512, 3, 5329, 9028, 100);
    std::memcpy(t.pitch1200x3[0], kPitch3Row0, sizeof kPitch3Row0);
    std::memcpy(t.pitch1200x2[0], kPitch2Row0, sizeof kPitch2Row0);
    levels(&t.gain1200[0][0], 1024, 6, 2560, 19712, 384);
    for (int r = 0; r < 256; ++r)
        ascending(t.lsf1200[r]);
    small(&t.lsf1200[256][0], 128 * 10, 200);
    for (int r = 0; r < 512; ++r)
        ascending(t.lsfUnvoiced1200[r]);
    small(&t.residual1200[0][0], 448 * 20, 400);
    for (int r = 0; r < 16; ++r)
        for (int i = 0; i < 20; ++i)
            t.interpolation1200[r][i] = static_cast<std::int16_t>(next(16385));
    std::memcpy(t.mean600[0], kMean600Class0, sizeof kMean600Class0);
    for (int r = 1; r < 11; ++r) {
        ascending(t.mean600[r]);
        ascending(t.mean600[r] + 10);
    }
    small(t.lsf600, 31040, 800);
    // Gain set 0: 128 then 64 rows; set 1: 64 then 32; set 2: 512. Second stages are corrections.
    levels(t.gain600, 128, 8, 2560, 19712, 384);
    small(t.gain600 + 128 * 8, 64 * 8, 384);
    levels(t.gain600 + 192 * 8, 64, 8, 2560, 19712, 384);
    small(t.gain600 + 256 * 8, 32 * 8, 384);
    levels(t.gain600 + 288 * 8, 512, 8, 2560, 19712, 384);
    std::memcpy(t.gain600, kGain600Row0, sizeof kGain600Row0);

    // Walks the struct as one run of words in declaration order, which is also the payload's
    // order; install reverses this, so reordering members changes the file format.
    const std::int16_t* words = &t.lsf2400[0][0];
    for (std::size_t i = 0; i < static_cast<std::size_t>(kMelpeTableWords); ++i)
        setPayloadWord(bytes, i, words[i]);
    std::memcpy(bytes, kMagic, sizeof kMagic);
    Utils::writeLittleEndian32(bytes + 8, kVersion);
    Utils::writeLittleEndian32(bytes + 12, kFlagPlaceholder);
    Utils::writeLittleEndian32(bytes + 16, kMelpeTableWords);
    Utils::writeLittleEndian32(bytes + 20, kMelpeTableCount);
    Utils::writeLittleEndian32(bytes + 24, crc32(bytes + kHeaderBytes, sizeof(MelpeTables)));
    Utils::writeLittleEndian32(bytes + 28, 0);
}

// ---- the process's tables ----

namespace {

MelpeTables gTables;
// Shared by the loader and the placeholder installer, which both run inside gOnce and so cannot
// overlap.
std::uint8_t gFile[kMelpeTablesFileBytes + 1];
std::atomic<const MelpeTables*> gInUse{nullptr};
std::once_flag gOnce;
// This flag and gReason are written only inside gOnce; melpeAvailability reads them after
// call_once returns, which makes the writes visible.
bool gAvailable = false;
const char* gReason = kMelpeNoTablesConfigured;
char gReasonText[256];
std::atomic<int> gLoads{0};

void install(const std::uint8_t* bytes)
{
    std::int16_t* words = &gTables.lsf2400[0][0];
    for (std::size_t i = 0; i < static_cast<std::size_t>(kMelpeTableWords); ++i)
        words[i] = payloadWord(bytes, i);
    // Pairs with the acquire load in melpeTablesInUse: a thread that sees the pointer also sees
    // the words written above.
    gInUse.store(&gTables, std::memory_order_release);
}

// The format must take two strings. The text stays in a static buffer because gReason is handed to
// callers as a bare pointer.
void fail(const char* format, const char* a, const char* b)
{
    std::snprintf(gReasonText, sizeof gReasonText, format, a, b);
    gReason = gReasonText;
}

// Reads the whole file into gFile; the size read, or -1 (with the reason set).
long readFile(const char* path)
{
    // Non-blocking, so that a FIFO named by mistake cannot hang the first codec start.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        fail("cannot open %s: %s", path, std::strerror(errno));
        return -1;
    }
    struct stat info {};
    // Examines the open descriptor, not the path, so the file judged is the file read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        fail("%s is not a regular file%s", path, "");
        ::close(fd);
        return -1;
    }
    long total = 0;
    // One byte more than a table file holds, so that a longer file is refused by its size.
    while (total < static_cast<long>(sizeof gFile)) {
        const ssize_t got = ::read(fd, gFile + total, sizeof gFile - static_cast<std::size_t>(total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // The text is built before the close, which could change errno.
            fail("cannot read %s: %s", path, std::strerror(errno));
            ::close(fd);
            return -1;
        }
        if (got == 0)
            break;
        total += got;
    }
    ::close(fd);
    return total;
}

// Runs inside gOnce, so a failure is final for the process. Without a configured path it returns
// early and gReason keeps its initial text.
void loadConfigured()
{
    const char* path = std::getenv("OSTREL_MELPE_TABLES");
    if (path == nullptr || *path == '\0')
        return;
    // Counted before the open, so a file that cannot be opened counts too.
    gLoads.fetch_add(1);
    const long size = readFile(path);
    if (size < 0)
        return;
    // A separate buffer, because fail prints into gReasonText and its arguments must not overlap
    // that.
    char why[160];
    if (!melpeTablesCheck(gFile, static_cast<std::size_t>(size), false, why, sizeof why)) {
        fail("%s refused: %s", path, why);
        return;
    }
    install(gFile);
    gAvailable = true;
    gReason = nullptr;
}

} // namespace

const MelpeTables* melpeTablesInUse()
{
    return gInUse.load(std::memory_order_acquire);
}

// The first call does the loading while concurrent callers wait for it. The reason pointer may be
// null; on success it receives null.
bool melpeAvailability(const char** reason)
{
    std::call_once(gOnce, loadConfigured);
    if (reason != nullptr)
        *reason = gReason;
    return gAvailable;
}

// Shares the once flag with the loader, so whichever runs first decides. Returns false without any
// change when the outcome is already settled, and false with gReason set when the check refuses
// the bytes.
bool melpeTablesInstallPlaceholderForTesting(std::uint32_t seed)
{
    bool installed = false;
    std::call_once(gOnce, [&] {
        melpeTablesMakePlaceholder(seed, gFile);
        if (!melpeTablesCheck(gFile, kMelpeTablesFileBytes, true, gReasonText, sizeof gReasonText)) {
            gReason = gReasonText;
            return;
        }
        install(gFile);
        gAvailable = true;
        gReason = nullptr;
        installed = true;
    });
    return installed;
}

int melpeTablesLoadCount()
{
    return gLoads.load();
}

// Each stage starts after the rows of those before it: 128, then 128 + 64 = 192. The mask keeps
// the index inside the table, so stage 4 gives stage 0 again.
const std::int16_t* melpeLsfStage2400(const MelpeTables* t, int stage)
{
    static const int kFirstRow[4] = {0, 128, 192, 256};
    return t->lsf2400[kFirstRow[stage & 3]];
}

const std::int16_t* melpeLsfStage1200(const MelpeTables* t, int stage)
{
    static const int kFirstRow[4] = {0, 256, 320, 352};
    return t->lsf1200[kFirstRow[stage & 3]];
}

const std::int16_t* melpeResidualStage1200(const MelpeTables* t, int stage)
{
    static const int kFirstRow[4] = {0, 256, 320, 384};
    return t->residual1200[kFirstRow[stage & 3]];
}

// Class 0 has row 0, and each later class two rows chosen by option: class 3 with option 1 gives 1
// + 2 * 2 + 1 = 6. Classes outside 0..5 are clamped.
const std::int16_t* melpeMean600(const MelpeTables* t, int pairClass, int option)
{
    return t->mean600[pairClass <= 0 ? 0 : 1 + 2 * ((pairClass > 5 ? 5 : pairClass) - 1) + (option & 1)];
}

const std::int16_t* melpeLsfStage600(const MelpeTables* t, int pairClass, int option, int stage)
{
    // Rows of 20 words: class 0 (64, 16, 16, 16), then per class 1..5 option 0 (128, 32, 16) and
    // option 1 (64, 32, 16).
    static const int kClass0[4] = {0, 64, 80, 96};
    static const int kOption0[3] = {0, 128, 160};
    static const int kOption1[3] = {176, 240, 272};
    int row;
    if (pairClass <= 0) {
        row = kClass0[stage & 3];
    } else {
        const int c = pairClass > 5 ? 5 : pairClass;
        const int s = stage > 2 ? 2 : stage < 0 ? 0 : stage;
        // Class 0 fills 112 rows and each later class 176 + 112 = 288. Class 3, option 1, stage 1
        // starts at row 112 + 576 + 240 = 928, which is word 18560.
        row = 112 + 288 * (c - 1) + ((option & 1) ? kOption1[s] : kOption0[s]);
    }
    return t->lsf600 + 20 * row;
}

const std::int16_t* melpeGainStage600(const MelpeTables* t, int set, int stage)
{
    // Set 2 has a single stage, so both its entries are 288. Set 1, stage 1 starts at row 256,
    // word 2048.
    static const int kFirstRow[3][2] = {{0, 128}, {192, 256}, {288, 288}};
    const int s = set < 0 ? 0 : set > 2 ? 2 : set;
    return t->gain600 + 8 * kFirstRow[s][stage & 1];
}
