/*
 * Writes 16-bit PCM recordings as RIFF/WAVE files and reads them back, with an optional
 * certificate and signature. Writing lists all parts of the file in memory, feeds the signed ones
 * to the signer, hands the list to a StagedFile and then commits it under its final name, with the
 * directory synced last. Reading uses one RiffReader per call: the certificate is looked up first
 * because the verifier begins with it, then the chunks are taken in file order, and the signature
 * is checked at the end. Both sides must feed the digest the same bytes in the same order: "WAVE"
 * and every chunk, headers and pad bytes included, except the signature chunk.
 */
#include "engine/timeline/RiffUtils.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/timeline/StagedFile.hpp"
#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ByteOrder.hpp"

static_assert(std::endian::native == std::endian::little,
              "recording files are little-endian and samples are written from memory as they are");

namespace RiffUtils {

namespace {

constexpr const char* TAG = "RiffUtils";
// Four id bytes and a four-byte little-endian length.
constexpr size_t chunkHeaderSize = 8;
// The plain PCM form of the fmt body; the reader refuses a fmt chunk of any other size.
constexpr size_t fmtBodySize = 16;
// Bodies of chunks the reader only verifies are fed in pieces of this size, so a large foreign
// chunk never needs a buffer of its own size.
constexpr size_t feedPieceSize = 64 * 1024;

// length is the value stored in the file. The writer counts the pad byte in it, so the reader
// moves on by exactly length and never skips padding separately.
struct ChunkHeader {
    char id[4];
    uint32_t length;
};

bool readHeader(FILE* file, ChunkHeader& header)
{
    uint8_t raw[chunkHeaderSize];
    if (fread(raw, 1, sizeof(raw), file) != sizeof(raw))
        return false;
    std::memcpy(header.id, raw, 4);
    header.length = Utils::readLittleEndian32(raw + 4);
    return true;
}

// Compares four bytes without a terminator, so shorter names need their trailing space, as in "fmt
// " and "sig ".
bool isId(const ChunkHeader& header, const char* id)
{
    return std::memcmp(header.id, id, 4) == 0;
}

// Rebuilds the eight bytes as they stood in the file, which is what the writer's chunk step fed to
// the signer.
void feedHeader(IVerifier* verifier, const ChunkHeader& header)
{
    if (verifier == nullptr)
        return;
    uint8_t raw[chunkHeaderSize];
    std::memcpy(raw, header.id, 4);
    Utils::writeLittleEndian32(raw + 4, header.length);
    verifier->update(raw, sizeof(raw));
}

// Bytes a chunk with a body of this size occupies, header and counted pad byte included.
uint64_t chunkFootprint(uint64_t bodySize)
{
    // A 5-byte body takes 8 + 5 + 1 = 14 bytes, a 16-byte body 8 + 16 = 24.
    return chunkHeaderSize + bodySize + (bodySize & 1);
}

// The current size of an open file, or -1.
int64_t fileSizeOf(FILE* file)
{
    struct stat st;
    if (fstat(fileno(file), &st) != 0)
        return -1;
    return int64_t(st.st_size);
}

// Opens a recording for reading without blocking on a FIFO or device: only regular files are
// accepted.
FILE* openForRead(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return nullptr;
    }
    // Non-blocking mode was needed for the open alone; it is cleared so that stdio gets ordinary
    // blocking reads.
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // On success the FILE owns the descriptor and fclose closes it; on failure it still has to be
    // closed here.
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr)
        ::close(fd);
    return file;
}

std::string jsonString(const std::string& text)
{
    // Paths need not be UTF-8 on this platform; invalid bytes become U+FFFD instead of throwing.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The directory of path, to sync once a file has taken its name there.
std::string directoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // "/a/b.wav" gives "/a", "b.wav" gives ".", and "/b.wav" gives "/" instead of an empty name
    // that could not be opened.
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

// createTemporaryBeside builds names from this prefix and digit count and isTemporaryName
// recognises them by the same two, so leftovers under an older pattern would no longer match after
// a change.
constexpr char temporaryPrefix[] = ".tmp";
constexpr size_t temporaryDigits = 12;

// Process-wide and atomic, because it can be replaced while other threads are syncing; null means
// no hook.
std::atomic<RiffUtils::SyncHook> syncHook{nullptr};

// Every fsync of this code, on files or directories, goes through here, so the hook runs just
// before each of them.
int syncFile(int fd)
{
    if (RiffUtils::SyncHook hook = syncHook.load())
        hook();
    return fsync(fd);
}

// Syncing a file does not make its directory entry durable, hence this separate step. Failures are
// logged and not returned: the file has its name by then, and the write still counts as done.
void syncDirectoryNow(const std::string& directory)
{
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        getLogger()->w(TAG, "cannot open directory '%s' to sync it, errno=%d", directory.c_str(), errno);
        return;
    }
    if (syncFile(fd) != 0)
        getLogger()->w(TAG, "cannot sync directory '%s', errno=%d", directory.c_str(), errno);
    ::close(fd);
}

// Reads length bytes and feeds them to the verifier in pieces; false on a short read.
bool feedBody(FILE* file, uint32_t length, IVerifier* verifier)
{
    // The piece lies on the stack, so the calling thread needs 64 KiB to spare. The verifier must
    // not be null here; a length of 0 reads nothing and succeeds.
    uint8_t piece[feedPieceSize];
    uint64_t left = length;
    while (left > 0) {
        size_t n = size_t(std::min<uint64_t>(left, sizeof(piece)));
        if (fread(piece, 1, n, file) != n)
            return false;
        verifier->update(piece, n);
        left -= n;
    }
    return true;
}

// A chunk body as a NUL-terminated text (a zero-filled buffer one byte longer than the body).
bool readTextBody(FILE* file, uint32_t length, std::vector<uint8_t>& body)
{
    // The extra zero ends the text even if the body in the file has no terminator of its own.
    // Callers check length against the bytes left in the file first, which bounds this allocation.
    body.assign(size_t(length) + 1, 0);
    return fread(body.data(), 1, length, file) == length;
}

} // namespace

// Scans from the start of the file for the first chunk with this id and puts the file position
// back afterwards, found or not. An empty chunk counts as found. length is set only on success;
// body is emptied after a short read and left alone when no such chunk turns up.
bool findChunk(FILE* file, const char* id, std::vector<uint8_t>& body, uint32_t& length)
{
    if (file == nullptr || id == nullptr)
        return false;
    const long remembered = ftell(file);
    const int64_t size = fileSizeOf(file);
    bool found = false;
    uint8_t head[12];
    // The RIFF length counts everything after the first 8 bytes, so a file that was cut short or
    // had bytes appended fails this test and yields no chunk.
    if (remembered >= 0 && size >= 12 && uint64_t(size) <= maxFileSize && fseek(file, 0, SEEK_SET) == 0
        && fread(head, 1, sizeof(head), file) == sizeof(head) && std::memcmp(head, "RIFF", 4) == 0
        && Utils::readLittleEndian32(head + 4) == uint64_t(size) - 8 && std::memcmp(head + 8, "WAVE", 4) == 0) {
        uint64_t remaining = uint64_t(size) - 12;
        ChunkHeader header;
        while (remaining >= chunkHeaderSize && readHeader(file, header)) {
            remaining -= chunkHeaderSize;
            // Checked before the body is allocated, so a corrupt length cannot ask for more memory
            // than the file has bytes.
            if (header.length > remaining)
                break;
            if (isId(header, id)) {
                body.assign(header.length, 0);
                if (header.length == 0 || fread(body.data(), 1, header.length, file) == header.length) {
                    length = header.length;
                    found = true;
                } else {
                    body.clear();
                }
                break;
            }
            // The length is taken to include any pad byte, so this lands on the next header.
            if (fseek(file, long(header.length), SEEK_CUR) != 0)
                break;
            remaining -= header.length;
        }
    }
    if (remembered >= 0)
        fseek(file, remembered, SEEK_SET);
    return found;
}

void syncDirectory(const std::string& directory)
{
    syncDirectoryNow(directory);
}

// Takes effect from the next sync on; null removes the hook.
void setSyncHook(SyncHook hook)
{
    syncHook.store(hook);
}

// Lets other code sync a descriptor through the same hook; the result is that of fsync, 0 or -1
// with errno set.
int sync(int fd)
{
    return syncFile(fd);
}

bool writeRiff(const std::string& path, int channels, int samplingRate, const int16_t* samples, size_t sampleCount,
               const char* metadata, ISigner* signer)
{
    return writeRiff(path, channels, samplingRate, samples, sampleCount, metadata, signer, true);
}

// The order matters: the data is staged, the commit gives it its name, and only then does a
// directory sync cover that name. With syncItsDirectory false, the caller has to call
// syncDirectory before it can count on the name surviving a crash.
bool writeRiff(const std::string& path, int channels, int samplingRate, const int16_t* samples, size_t sampleCount,
               const char* metadata, ISigner* signer, bool syncItsDirectory)
{
    StagedFile staged;
    if (!writeRiffStaged(path, channels, samplingRate, samples, sampleCount, metadata, signer, staged))
        return false;
    if (!commitRiff(path, staged))
        return false;
    if (syncItsDirectory)
        syncDirectoryNow(directoryOf(path));
    return true;
}

// Turns the result of the commit into a log line that tells a failed naming from a failed write to
// disk.
bool commitRiff(const std::string& path, StagedFile& staged)
{
    const StagedFile::Result result = staged.commit();
    if (result == StagedFile::Result::committed)
        return true;
    // Saved before logging, which may change errno.
    const int error = errno;
    getLogger()->e(
        TAG, result == StagedFile::Result::notNamed ? "cannot give '%s' its name" : "failed to write '%s' to disk",
        path.c_str());
    if (error != 0)
        getLogger()->d(TAG, "errno=%d while writing '%s'", error, path.c_str());
    return false;
}

// Wraps one buffer as a single piece for the overload below. Null samples are accepted only
// together with a count of 0, and then no piece is passed at all.
bool writeRiffStaged(const std::string& path, int channels, int samplingRate, const int16_t* samples,
                     size_t sampleCount, const char* metadata, ISigner* signer, StagedFile& staged)
{
    if (sampleCount != 0 && samples == nullptr) {
        getLogger()->d(TAG, "writing riff of %zu samples", sampleCount);
        getLogger()->e(TAG, "no samples given for the %zu samples of '%s'", sampleCount, path.c_str());
        return false;
    }
    const std::span<const int16_t> whole(samples, sampleCount);
    return writeRiffStaged(path, channels, samplingRate, std::span(&whole, sampleCount != 0 ? 1 : 0), metadata, signer,
                           staged);
}

// Leaves a complete but uncommitted file in staged; the caller finishes with commitRiff. Nothing
// is copied on the way: the part list points into the pieces, the metadata and the signer's
// certificate and signature texts, so all of them must stay valid and unchanged until the write
// below is done.
bool writeRiffStaged(const std::string& path, int channels, int samplingRate,
                     std::span<const std::span<const int16_t>> pieces, const char* metadata, ISigner* signer,
                     StagedFile& staged)
{
    size_t sampleCount = 0;
    for (const std::span<const int16_t>& piece : pieces)
        sampleCount += piece.size();
    getLogger()->d(TAG, "writing riff of %zu samples", sampleCount);
    const char* name = path.c_str();

    // Refuse before creating anything when the file could not be described by its 32-bit lengths.
    const size_t metadataLength = metadata != nullptr ? std::strlen(metadata) : 0;
    // RIFF header and form type, the fmt chunk and the data header: 12 + 24 + 8 = 44 bytes.
    // Metadata of 10 characters is stored with its terminator and a pad byte, adding 8 + 11 + 1 =
    // 20. Certificate and signature are not counted yet; fits checks them once their lengths are
    // known.
    uint64_t planned = 12 + chunkFootprint(fmtBodySize) + chunkHeaderSize;
    if (metadata != nullptr)
        planned += chunkFootprint(uint64_t(metadataLength) + 1);
    // The first test keeps the doubling in the second from overflowing.
    if (sampleCount > maxFileSize / 2 || planned + uint64_t(sampleCount) * 2 > maxFileSize) {
        getLogger()->e(TAG, "'%s' would be larger than %llu bytes (%zu samples)", name,
                       static_cast<unsigned long long>(maxFileSize), sampleCount);
        return false;
    }

    // The whole file is laid out first, signed, and then written in one go straight from where its
    // parts lie: the signature's length is only known once it is made, and the RIFF length with it.
    // steps[i] is the file offset where the part of failure message i starts, so a write that stops
    // part-way is still reported by what it was writing.
    enum Step { riffHeader, waveFormat, jsonChunk, fmtChunk, dataChunk, certificateChunk, signatureChunk, stepCount };
    // In the order of Step, which indexes it; each text takes the path as its one argument.
    static const char* const writeFailures[stepCount] = {
        "failed to write riff header for '%s'",          "failed to write riff wave format for '%s'",
        "failed to write riff json chunk for '%s'",      "failed to write riff fmt chunk for '%s'",
        "failed to write riff data chunk for '%s'",      "failed to write riff certificate chunk for '%s'",
        "failed to write riff signature chunk for '%s'",
    };
    uint64_t steps[stepCount] = {};
    static const uint8_t zero = 0;
    uint8_t riff[12] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // One header for each chunk that can be written: json, fmt, data, cert and sig. The part list
    // points into this array, so another kind of chunk needs another row.
    uint8_t headers[5][chunkHeaderSize];
    uint8_t fmt[fmtBodySize];
    size_t headersUsed = 0;
    std::vector<iovec> parts;
    // Besides the pieces there are at most 14 parts: 2 for the RIFF header and form type, 2 for
    // fmt, 1 for the data header, and 3 each for json, cert and sig.
    parts.reserve(pieces.size() + 16);
    uint64_t total = 0; // the bytes from "WAVE" on
    auto add = [&](const void* bytes, size_t length, bool fed) {
        if (length == 0)
            return;
        // Fed in the order the parts will have in the file, because the reader feeds its verifier
        // in file order.
        if (fed && signer != nullptr)
            signer->update(static_cast<const uint8_t*>(bytes), length);
        parts.push_back(iovec{const_cast<void*>(bytes), length});
        total += length;
    };
    // A chunk: its header, its body (null: the caller adds it) and the pad byte its length counts
    // after an odd body.
    auto chunk = [&](Step step, const char* id, const void* body, uint32_t length, bool fed) {
        // total leaves out the 8 bytes of the RIFF header, so they are added to get a file offset.
        steps[step] = 8 + total;
        uint8_t* header = headers[headersUsed++];
        std::memcpy(header, id, 4);
        // An 11-byte body is announced as 12 and followed by one zero byte. The reader relies on
        // this when it steps from chunk to chunk.
        Utils::writeLittleEndian32(header + 4, length + (length & 1));
        add(header, chunkHeaderSize, fed);
        if (body == nullptr)
            return;
        add(body, length, fed);
        if ((length & 1) != 0)
            add(&zero, 1, fed);
    };
    // total + 8 is the size of the file so far; the reader refuses files beyond the same limit.
    auto fits = [&](uint64_t more) { return total + 8 + more <= maxFileSize; };

    // Added directly, not through add, because these 8 bytes are neither signed nor counted in
    // total. The length inside them is still 0 and is filled in just before the write.
    parts.push_back(iovec{riff, 8});
    steps[waveFormat] = 8;
    add(riff + 8, 4, true);
    // Without metadata both steps share offset 12, and the search for the failed step then settles
    // on the later one, fmt. With metadata, chunk moves the fmt offset behind the json chunk.
    steps[jsonChunk] = steps[fmtChunk] = 12;
    // The terminating NUL is stored as part of the body.
    if (metadata != nullptr)
        chunk(jsonChunk, "json", metadata, uint32_t(metadataLength + 1), true);
    // Format tag 1 is PCM. For one channel at 16000 Hz the fields that follow are 16000 samples
    // and 32000 bytes a second, 2 bytes a frame and 16 bits a sample.
    Utils::writeLittleEndian16(fmt + 0, 1);
    Utils::writeLittleEndian16(fmt + 2, uint16_t(channels));
    Utils::writeLittleEndian32(fmt + 4, uint32_t(samplingRate));
    Utils::writeLittleEndian32(fmt + 8, uint32_t(samplingRate) * uint32_t(channels) * 2u);
    Utils::writeLittleEndian16(fmt + 12, uint16_t(channels * 2));
    Utils::writeLittleEndian16(fmt + 14, 16);
    chunk(fmtChunk, "fmt ", fmt, sizeof(fmt), true);
    // Header only: the pieces follow as separate parts. Two bytes a sample make the length even,
    // so no pad byte is due.
    chunk(dataChunk, "data", nullptr, uint32_t(sampleCount * 2), true);
    for (const std::span<const int16_t>& piece : pieces)
        add(piece.data(), piece.size_bytes(), true);
    // Without a signer both offsets stay at the end of the file, which a write that stops part-way
    // does not reach; with one, chunk sets them.
    steps[certificateChunk] = steps[signatureChunk] = 8 + total;

    const char* failure = nullptr;
    // Cleared so that the failure log below does not report a value left by an earlier call.
    errno = 0;
    // Runs once; each break leaves with the reason in failure. Nothing has been created on disk
    // yet, so a recording that cannot be signed leaves no file behind.
    do {
        if (signer == nullptr)
            break;
        const char* certificate = signer->certificatePem();
        if (certificate == nullptr) {
            failure = "no certificate available for '%s'";
            break;
        }
        const size_t certificateLength = std::strlen(certificate);
        if (certificateLength == 0) {
            failure = "no certificate data for '%s'";
            break;
        }
        if (!fits(chunkFootprint(uint64_t(certificateLength) + 1))) {
            failure = "'%s' would be too large with its certificate";
            break;
        }
        chunk(certificateChunk, "cert", certificate, uint32_t(certificateLength + 1), true);
        // Comes after the certificate chunk has been fed, so the signature covers the certificate
        // as well.
        signer->finish();
        if (signer->hasFailed()) {
            failure = "no signature available for '%s'";
            break;
        }
        const char* signature = signer->signatureHex();
        if (signature == nullptr) {
            failure = "no signature generated for '%s'";
            break;
        }
        const size_t signatureLength = std::strlen(signature);
        if (signatureLength == 0) {
            failure = "no signature data generated for '%s'";
            break;
        }
        if (!fits(chunkFootprint(uint64_t(signatureLength) + 1))) {
            failure = "'%s' would be too large with its signature";
            break;
        }
        // Not fed: a signature cannot cover itself, and the reader keeps this chunk out of its
        // digest too.
        chunk(signatureChunk, "sig ", signature, uint32_t(signatureLength + 1), false);
    } while (false);
    if (failure == nullptr) {
        // The RIFF length is everything after the first 8 bytes, which is what total has counted.
        // It is final only now, and the part list already points at riff, so it has to be filled
        // in before the write.
        Utils::writeLittleEndian32(riff + 4, uint32_t(total));
        if (!staged.open(path)) {
            getLogger()->e(TAG, "cannot open '%s' for writing, errno=%d", name, errno);
            return false;
        }
        if (!staged.write(parts.data(), parts.size())) {
            const uint64_t stoppedAt = staged.written();
            failure = writeFailures[riffHeader];
            // The offsets never decrease, so the last one reached names the part being written.
            // Without metadata fmt starts at 12 and data at 36, so a write that stops at 40 is
            // reported as the data chunk.
            for (int step = waveFormat; step < stepCount; ++step) {
                if (stoppedAt >= steps[step])
                    failure = writeFailures[step];
            }
        }
    }

    if (failure != nullptr) {
        int error = errno;
        getLogger()->e(TAG, failure, name);
        if (error != 0)
            getLogger()->d(TAG, "errno=%d while writing '%s'", error, name);
        // Reached after a failed write and also when signing failed before staged was opened.
        staged.discard();
        return false;
    }
    return true;
}

// Creates a new file in the directory of path, hence on the filesystem where a rename to path can
// work. Returns a write-only descriptor that the caller must close, or -1 with errno set;
// temporary then holds the last name tried, if any was.
int createTemporaryBeside(const std::string& path, std::string& temporary)
{
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path such as "dir/" or "dir/.." names a directory, which a file cannot take the place of.
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return -1;
    }
    // Keeps the slash so the name can be appended; a bare file name gives an empty prefix, meaning
    // the current directory.
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // O_EXCL never opens what is there, so a clash (or a planted link) only costs another draw,
    // and the names need not be secret: without the kernel's generator the clock serves.
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint64_t bits = 0;
        // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's generator is not
        // ready. The attempt number keeps draws apart if the clock has not moved.
        if (getrandom(&bits, sizeof(bits), GRND_NONBLOCK) != ssize_t(sizeof(bits)))
            bits = uint64_t(Utils::getMonotonicNs()) * 0x9E3779B97F4A7C15ull + uint64_t(attempt);
        char digits[temporaryDigits + 1];
        // The mask keeps the low 48 bits, which are exactly 12 hex digits, padded with zeros on
        // the left.
        std::snprintf(digits, sizeof(digits), "%012llx",
                      static_cast<unsigned long long>(bits & ((uint64_t(1) << (4 * temporaryDigits)) - 1)));
        temporary = directory + temporaryPrefix + digits;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Only a name that is already taken is worth another draw; other errors, such as a missing
        // directory, go straight back to the caller.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Accepts ".tmp" with 12 lower-case hex digits, such as ".tmp00ab12cd34ef", and hidden names
// ending in ".tmp", such as ".a.tmp". A name with the length and prefix of the first form is
// judged by its digits alone.
bool isTemporaryName(const std::string& name)
{
    const size_t prefixLength = sizeof(temporaryPrefix) - 1;
    if (name.size() == prefixLength + temporaryDigits && name.compare(0, prefixLength, temporaryPrefix) == 0) {
        return std::all_of(name.begin() + prefixLength, name.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }
    return name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

namespace {

// One read of a recording: the steps of readRiff and what the chunks read so far have told.
class RiffReader {
public:
    // Keeps the request by reference and borrows file and name, so all three must outlive the
    // reader; readRiff closes the file.
    RiffReader(FILE* file, const char* name, const ReadRequest& request) : file(file), name(name), request(request) {}

    // Reads and checks the file and hands out what the request wants; false once the reason is logged.
    bool read();

    // These four are for readRiff, which needs them after the read to make up metadata for a file
    // without a json chunk.
    bool sawJson = false;
    int reportedChannels = 0;
    int reportedRate = 0;
    // Sum over all data chunks, also when the samples are skipped or only verified.
    size_t dataBytes = 0;

private:
    // The certificate chunk, before the other chunks: the verifier begins with it.
    bool readCertificate();
    // The RIFF header and the WAVE form type, checked against the file's size; remaining is then
    // what the chunks after them take.
    bool readFileHeader(uint64_t& remaining);
    bool readChunks(uint64_t remaining);
    // Each chunk step returns null, or the failure's log line ("" when the step logged it).
    const char* readChunk(const ChunkHeader& header);
    const char* readSignatureChunk(const ChunkHeader& header);
    const char* readJsonChunk(const ChunkHeader& header);
    const char* readFormatChunk(const ChunkHeader& header);
    const char* readDataChunk(const ChunkHeader& header);
    const char* passOtherChunk(const ChunkHeader& header);
    bool checkSignature();

    FILE* const file;
    const char* const name;
    const ReadRequest& request;
    bool sawSig = false;
    bool sawFmt = false;
    // Kept until all chunks have been read, because the digest is complete only then.
    std::string signatureText;
    // Scratch shared by the text chunks: the next one overwrites it, so each step copies out what
    // it needs.
    std::vector<uint8_t> body;
    std::vector<int16_t> sampleStore;
};

// Samples are handed over only once everything has succeeded, the signature included. The other
// outputs are filled as their chunks arrive, so after false they may already hold values the
// caller must not use.
bool RiffReader::read()
{
    if (!readCertificate())
        return false;
    uint64_t remaining = 0;
    if (!readFileHeader(remaining))
        return false;
    if (!readChunks(remaining))
        return false;
    // fmt is required; a file without a data chunk is accepted and gives zero samples.
    if (!sawFmt) {
        getLogger()->e(TAG, "'%s' has no fmt chunk", name);
        return false;
    }
    // Counts 16-bit values over all channels, not frames: 4 stereo frames are 16 bytes and count
    // as 8. A trailing odd byte is dropped.
    if (request.sampleCount != nullptr)
        *request.sampleCount = dataBytes / 2;
    if (request.verifier != nullptr && !checkSignature())
        return false;
    if (request.samples != nullptr) {
        // Trims the value that was added to hold a trailing odd byte.
        sampleStore.resize(dataBytes / 2);
        *request.samples = std::move(sampleStore);
    }
    return true;
}

// Only takes the text and starts the verifier; the bytes of the chunk reach the digest later, at
// their place in file order. Without a verifier a missing certificate is no error, and the
// request's certificate is left as it was.
bool RiffReader::readCertificate()
{
    std::vector<uint8_t> certBody;
    uint32_t certLength = 0;
    if (findChunk(file, "cert", certBody, certLength)) {
        std::string text;
        if (!certBody.empty()) {
            const char* start = reinterpret_cast<const char*>(certBody.data());
            // Stops at the terminator, or at the end of the body when there is none.
            text.assign(start, strnlen(start, certBody.size()));
        }
        if (request.certificate != nullptr)
            *request.certificate = text;
        if (request.verifier != nullptr && !request.verifier->begin(text.c_str())) {
            getLogger()->e(TAG, "'%s' has an invalid certificate", name);
            return false;
        }
    } else if (request.verifier != nullptr) {
        getLogger()->e(TAG, "'%s' has no certificate", name);
        return false;
    }
    return true;
}

bool RiffReader::readFileHeader(uint64_t& remaining)
{
    const int64_t size = fileSizeOf(file);
    // Also catches the -1 of a failed size query.
    if (size < 8) {
        getLogger()->e(TAG, "'%s' has an invalid file size(1)", name);
        return false;
    }
    if (uint64_t(size) > maxFileSize) {
        getLogger()->e(TAG, "'%s' is larger than %llu bytes", name, static_cast<unsigned long long>(maxFileSize));
        return false;
    }
    if (fseek(file, 0, SEEK_SET) != 0) {
        getLogger()->e(TAG, "cannot read chunk header (RIFF) from '%s'", name);
        return false;
    }
    ChunkHeader header;
    if (!readHeader(file, header)) {
        getLogger()->e(TAG, "cannot read chunk header (RIFF) from '%s'", name);
        return false;
    }
    if (!isId(header, "RIFF")) {
        getLogger()->e(TAG, "'%s' is not a RIFF file", name);
        return false;
    }
    if (header.length != uint64_t(size) - 8) {
        getLogger()->e(TAG, "'%s' has mismatched sizing remainingBytes=%zu, chunk.size=%u", name, size_t(size - 8),
                       header.length);
        return false;
    }
    uint8_t format[4];
    if (fread(format, 1, sizeof(format), file) != sizeof(format)) {
        getLogger()->e(TAG, "failed to read format FOURCC from '%s'", name);
        return false;
    }
    if (std::memcmp(format, "WAVE", 4) != 0) {
        getLogger()->e(TAG, "format of '%s' is not WAVE", name);
        return false;
    }
    // The digest starts here, as in the writer: the RIFF header is left out because its length
    // depends on the signature.
    if (request.verifier != nullptr)
        request.verifier->update(format, sizeof(format));
    // The form type has been read, so the file has at least 12 bytes and this cannot wrap.
    remaining = uint64_t(size) - 12;
    return true;
}

// The chunks must use up remaining exactly, so 1 to 7 stray bytes at the end are a failure. Each
// chunk step has to consume precisely header.length bytes, or the next header would be read from
// the wrong place.
bool RiffReader::readChunks(uint64_t remaining)
{
    const char* failure = nullptr;
    ChunkHeader header;
    while (remaining > 0 && failure == nullptr) {
        if (remaining < chunkHeaderSize || !readHeader(file, header)) {
            failure = "cannot read chunk header from '%s'";
            break;
        }
        remaining -= chunkHeaderSize;
        // Bounds every allocation and seek of the chunk steps by the size of the file.
        if (header.length > remaining) {
            failure = "corruption detected in '%s'";
            break;
        }
        failure = readChunk(header);
        if (failure == nullptr)
            remaining -= header.length;
    }
    if (failure != nullptr) {
        if (*failure != '\0')
            getLogger()->e(TAG, failure, name);
        return false;
    }
    return true;
}

const char* RiffReader::readChunk(const ChunkHeader& header)
{
    if (isId(header, "sig "))
        return readSignatureChunk(header);
    // Everything but the signature chunk is signed, chunk headers included.
    feedHeader(request.verifier, header);
    if (isId(header, "json"))
        return readJsonChunk(header);
    if (isId(header, "fmt "))
        return readFormatChunk(header);
    if (isId(header, "data"))
        return readDataChunk(header);
    // The certificate chunk ends up here too, as its text has already been taken.
    return passOtherChunk(header);
}

const char* RiffReader::readSignatureChunk(const ChunkHeader& header)
{
    if (sawSig)
        return "duplicate 'esig' chunk from %s";
    if (header.length == 0)
        return "corrupted sig element '%s'";
    if (!readTextBody(file, header.length, body))
        return "failed to read 'sig' chunk from %s";
    sawSig = true;
    // Ends at the first NUL, which drops the terminator and pad byte: 128 hex digits are stored as
    // 130 bytes and come back as 128.
    signatureText = reinterpret_cast<const char*>(body.data());
    if (request.signature != nullptr)
        *request.signature = signatureText;
    return nullptr;
}

const char* RiffReader::readJsonChunk(const ChunkHeader& header)
{
    if (sawJson)
        return "duplicate 'json' chunk from %s";
    if (header.length == 0)
        return "corrupted json element '%s'";
    if (!readTextBody(file, header.length, body))
        return "failed to read 'json' chunk from %s";
    sawJson = true;
    // The body as stored, with its terminator and pad byte, but without the zero readTextBody put
    // after it.
    if (request.verifier != nullptr)
        request.verifier->update(body.data(), header.length);
    if (request.metadata != nullptr)
        *request.metadata = reinterpret_cast<const char*>(body.data());
    return nullptr;
}

const char* RiffReader::readFormatChunk(const ChunkHeader& header)
{
    uint8_t fmt[fmtBodySize];
    if (sawFmt)
        return "duplicate 'fmt' chunk from %s";
    // Checked before the read, which fills a buffer of just this size.
    if (header.length != fmtBodySize)
        return "invalid 'fmt' chunk size from %s";
    if (fread(fmt, 1, sizeof(fmt), file) != sizeof(fmt))
        return "failed to read 'fmt' chunk from %s";
    sawFmt = true;
    if (request.verifier != nullptr)
        request.verifier->update(fmt, sizeof(fmt));
    reportedChannels = Utils::readLittleEndian16(fmt + 2);
    reportedRate = int(Utils::readLittleEndian32(fmt + 4));
    if (request.channels != nullptr)
        *request.channels = reportedChannels;
    if (request.samplingRate != nullptr)
        *request.samplingRate = reportedRate;
    return nullptr;
}

const char* RiffReader::readDataChunk(const ChunkHeader& header)
{
    if (header.length == 0)
        return nullptr;
    const char* failure = nullptr;
    if (request.samples != nullptr) {
        // Several data chunks join in file order; bytes land straight in the samples.
        const size_t total = dataBytes + header.length;
        // Rounds up so an odd byte has room. Chunks of 3 and 5 bytes give 2 values, then 4, with
        // the second chunk starting at byte 3.
        sampleStore.resize((total + 1) / 2);
        // Taken after the resize, which may have moved the samples.
        uint8_t* at = reinterpret_cast<uint8_t*>(sampleStore.data()) + dataBytes;
        if (fread(at, 1, header.length, file) != header.length) {
            failure = "failed to read 'data' chunk from %s";
        } else if (request.verifier != nullptr) {
            request.verifier->update(at, header.length);
        }
    } else if (request.verifier != nullptr) {
        // Verifying only: the samples pass through the digest without being kept.
        if (!feedBody(file, header.length, request.verifier))
            failure = "failed to read 'data' chunk from %s";
    } else if (fseek(file, long(header.length), SEEK_CUR) != 0) {
        failure = "failed to read 'data' chunk from %s";
    }
    dataBytes += header.length;
    return failure;
}

const char* RiffReader::passOtherChunk(const ChunkHeader& header)
{
    // Without a digest to feed, the body can be skipped unread.
    if (request.verifier == nullptr) {
        if (fseek(file, long(header.length), SEEK_CUR) != 0)
            return "corruption detected in '%s'";
        return nullptr;
    }
    if (header.length != 0 && !feedBody(file, header.length, request.verifier)) {
        // Logged here because the message needs the chunk's id; the empty string tells readChunks
        // to stop without a second log line.
        char otherId[5] = {};
        std::memcpy(otherId, header.id, 4);
        getLogger()->e(TAG, "failed to read chunk %c%c%c%c from '%s'", otherId[0], otherId[1], otherId[2], otherId[3],
                       name);
        return "";
    }
    return nullptr;
}

bool RiffReader::checkSignature()
{
    if (!sawSig) {
        getLogger()->e(TAG, "cannot verify '%s' as it has no signature", name);
        return false;
    }
    const size_t hexLength = signatureText.size();
    // Two hex digits make one byte, so an odd count cannot be a whole signature.
    if (hexLength == 0 || (hexLength & 1) != 0) {
        getLogger()->e(TAG, "'%s' has an invalid signature data length", name);
        return false;
    }
    std::vector<uint8_t> signatureBytes(hexLength / 2);
    size_t decoded = Utils::hexDecode(signatureText.c_str(), signatureBytes.data(), signatureBytes.size());
    // Text that does not decode in full is refused before the verifier is asked. An update that
    // failed earlier also shows here, since MyVerifier then answers false.
    if (decoded != hexLength / 2 || !request.verifier->verify(signatureBytes.data(), hexLength / 2)) {
        getLogger()->e(TAG, "'%s' failed signature verification!", name);
        return false;
    }
    return true;
}

} // namespace

bool readRiff(const std::string& path, const ReadRequest& request)
{
    const char* name = path.c_str();
    FILE* file = openForRead(path);
    if (file == nullptr) {
        getLogger()->e(TAG, "cannot open '%s' for read", name);
        return false;
    }
    RiffReader reader(file, name, request);
    const bool ok = reader.read();
    fclose(file);

    // Made up only on request and only after a successful read. If the file cannot be queried any
    // more, the metadata stays as it was and the read still succeeds.
    if (ok && request.metadata != nullptr && !reader.sawJson && request.synthesizeMetadata) {
        struct stat st;
        if (::stat(name, &st) == 0 && S_ISREG(st.st_mode)) {
            const int64_t modifiedMs = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
            *request.metadata = synthesizeMetadata(path, reader.reportedChannels, reader.reportedRate,
                                                   reader.dataBytes / 2, modifiedMs);
        }
    }
    return ok;
}

// Takes the modification time as the end of the recording and counts back by its duration. 32000
// samples in 2 channels at 16000 Hz last 1000 ms, so a file modified at 5000 started at 4000.
std::string synthesizeMetadata(const std::string& path, int channels, int samplingRate, size_t sampleCount,
                               int64_t modifiedMs)
{
    double durationMs = 0.0;
    // A zero or negative channel count or rate leaves the duration at 0 instead of dividing by it.
    if (channels > 0 && samplingRate > 0)
        durationMs = double(sampleCount) / double(channels) / double(samplingRate) * 1000.0;
    int64_t started = modifiedMs - int64_t(durationMs);
    // A duration longer than the time since the epoch would give a negative start.
    if (started < 0)
        started = 0;

    char ms[64];
    // One decimal, as in 1000.0, and with a point whatever the locale, as JSON requires. The last
    // byte of the buffer is kept back for the terminator.
    auto result = std::to_chars(ms, ms + sizeof(ms) - 1, durationMs, std::chars_format::fixed, 1);
    *result.ptr = '\0';

    // Members keep this order on purpose (readers of older recordings saw it so); the text is
    // never cut, so a long path still gives valid JSON.
    std::string text;
    text.reserve(256 + 2 * path.size());
    text += "{\"ostrelEvent\":{\"id\":";
    text += jsonString(Utils::fileNameWithoutExtension(path));
    text += ",\"groupId\":";
    text += jsonString(Utils::parentDirectoryName(path));
    text += ",\"type\":1,\"direction\":4,\"started\":";
    text += std::to_string(started);
    text += ",\"ended\":";
    text += std::to_string(modifiedMs);
    text += ",\"inProgress\":false,\"audio\":{\"ms\":";
    text += ms;
    text += ",\"samples\":";
    text += std::to_string(sampleCount);
    text += "},\"uri\":";
    text += jsonString("file://" + path);
    text += "}}";
    return text;
}

} // namespace RiffUtils
